// Switching the source of a running publication: the producer of the frames and the sound capture.
#include "app/publisher/live.h"
#include "base/log.h"

namespace dc::publisher {

namespace {

constexpr const char* kTarget = "app::publisher";

// A screen or window capture behind the publication's pacer, started on the blocking pool.
awaitable<PublishResult<VideoProducer>> open_capture(Shared pub, FrameQueueSender sender, capture::CaptureTarget target) {
  // The job gets its own copies of the counters, the rate and the GPU frames, so the pool thread
  // never reads the publication itself.
  auto open = [sender = std::move(sender), target, counters = pub->frame_counters, fps = pub->fps,
               gpu_frames = pub->gpu_frames]() mutable -> PublishResult<VideoProducer> {
    auto step = PaceStep::for_publication(fps, counters);
    auto sink = [sender = std::move(sender), counters](capture::CapturedFrame frame) mutable {
      offer_frame(std::move(frame), sender, *counters);
    };
    auto started = capture::start_video_with_gpu(target, std::move(step), std::move(gpu_frames), std::move(sink));
    // A refusal by the capture comes back as a value, while an exception is turned into the same
    // kind of error further down, so callers have one result to check.
    if (!started) return PublishError::video_capture(started.error().display());
    return VideoProducer(std::move(started.value()));
  };
  std::string failure;
  try {
    co_return co_await blocking(std::move(open));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return PublishError::video_capture(failure);
}

// Drops whatever it is given on the blocking pool (captures join their threads); failures are ignored.
template <class T>
awaitable<void> drop_on_pool(T value) {
  // The explicit reset makes the destructor run on the pool thread. Without it the value would die
  // wherever the lambda is finally destroyed.
  auto drop = [v = std::move(value)]() mutable { v.reset(); };
  try {
    co_await blocking(std::move(drop));
  } catch (...) {
  }
}

bool audio_runs(PublicationState& pub) {
  std::lock_guard lock(pub.captures_lock);
  return pub.captures.audio && !pub.captures.audio->is_finished();
}

// Decides whether the sound part can be skipped. A capture that has ended counts as changed, so
// asking again for the same source restarts it: process 40 to process 40 is unchanged while
// running and a switch once finished. Going from no sound to no sound needs no running capture.
bool sound_unchanged(const capture::AudioSource& current, const capture::AudioSource& requested, bool running) {
  using Kind = capture::AudioSource::Kind;
  if (current.kind != requested.kind) return false;
  switch (requested.kind) {
    case Kind::None:
      return true;
    case Kind::System:
      return running;
    case Kind::Process:
      return running && current.pid == requested.pid;
  }
  return false;
}

// 4. The video part.
awaitable<PublishStatus> switch_video(Shared pub, capture::CaptureTarget current, capture::CaptureTarget target) {
  bool runs;
  {
    std::lock_guard lock(pub->captures_lock);
    runs = producer_runs(pub->captures.producer);
  }
  // The same target is skipped only while its producer runs. An ended or paused producer goes on
  // to a fresh capture, which is how the watchdog restarts a source by passing the current target.
  if (target == current && runs) co_return std::nullopt;
  // 4.1
  std::optional<FrameQueueSender> sender;
  {
    std::lock_guard lock(pub->frame_sender_lock);
    sender = pub->frame_sender;
  }
  if (!sender) co_return PublishError::video_capture("a transmissão foi encerrada");
  // 4.2
  auto started = co_await open_capture(pub, std::move(*sender), target);
  sender.reset();
  // The old producer has not been touched yet, so a target that cannot be opened leaves the
  // present picture going.
  if (!started) co_return started.error();
  // 4.3 In place of the old producer, unless a stop came meanwhile.
  std::optional<VideoProducer> old;
  bool stopped = false;
  {
    // The stop flag is checked and the producer installed under one hold of this lock, so the
    // answer cannot go stale in between. The captures lock is taken inside it; keep that order.
    std::lock_guard install(pub->install_lock);
    if (pub->stopped) {
      // The new capture is the one to discard here. It is only set aside, because awaiting its
      // drop must wait until the locks are released.
      old = std::move(started.value());
      stopped = true;
    } else {
      std::lock_guard lock(pub->captures_lock);
      old = std::move(pub->captures.producer);
      pub->captures.producer = std::move(started.value());
    }
  }
  if (stopped) {
    co_await drop_on_pool(std::move(old));
    co_return PublishError::video_capture("a transmissão foi encerrada");
  }
  // 4.4
  {
    // Recorded only once the new producer is in place, so a failed switch still reports the old
    // target.
    std::lock_guard lock(pub->sources.mu);
    pub->sources.value.first = target;
  }
  // 4.5
  co_await drop_on_pool(std::move(old));
  // 4.6
  log::info(kTarget, "fonte de vídeo trocada");
  co_return std::nullopt;
}

// 5. The sound part.
awaitable<PublishStatus> switch_sound(Shared pub, capture::AudioSource current, capture::AudioSource requested) {
  if (sound_unchanged(current, requested, audio_runs(*pub))) co_return std::nullopt;
  // 5.1
  std::optional<capture::AudioCapture> old;
  {
    std::lock_guard lock(pub->captures_lock);
    old = std::move(pub->captures.audio);
    // Moving from an optional leaves it engaged with a moved-from value; the reset is what makes
    // the publication show no capture.
    pub->captures.audio.reset();
  }
  // The old capture is gone before a new one is started, so the two do not run side by side.
  co_await drop_on_pool(std::move(old));
  // 5.2
  auto guard = co_await pub->audio_lock.lock();
  // 5.3
  {
    // Until the new capture runs, the recorded sound is none. If a later step fails, it stays so,
    // and a repeated request for the same source is tried again instead of being taken as
    // unchanged.
    std::lock_guard lock(pub->sources.mu);
    pub->sources.value.second = capture::AudioSource::none();
  }
  // 5.4 No sound: the record and its track go.
  if (requested.kind == capture::AudioSource::Kind::None) {
    std::optional<PublishedAudio> record = std::move(pub->audio_track);
    pub->audio_track.reset();
    if (!record) co_return std::nullopt;
    // The identifier is copied out first, because the record and its publication are destroyed
    // before the track is withdrawn.
    std::string sid;
    if (record->publication) sid = record->publication->sid;
    record.reset();
    if (!sid.empty()) {
      // A failed withdrawal is only logged: the sound has already stopped and the local record is
      // gone, so the switch still counts as done.
      auto status = co_await pub->room->local_participant().unpublish_track(sid);
      if (status) log::warn(kTarget, "ao tirar a trilha de áudio: {}", *status);
    }
    log::info(kTarget, "trilha de áudio retirada");
    co_return std::nullopt;
  }
  // 5.5 A sound: the record (made when missing) and a new capture on its feed.
  if (!pub->audio_track) {
    auto failed = co_await publish_audio(pub);
    if (failed) co_return failed;
  }
  std::optional<AudioFeed> feed;
  if (pub->audio_track) feed = pub->audio_track->feed;
  auto failed = co_await start_audio_capture(requested, std::move(feed), pub);
  if (failed) co_return failed;
  {
    std::lock_guard lock(pub->sources.mu);
    pub->sources.value.second = requested;
  }
  log::info(kTarget, "fonte de áudio trocada");
  co_return std::nullopt;
}

}  // namespace

// Only a live capture or test pattern counts as running. A missing or paused producer does not,
// and a test pattern without a stop flag is treated as stopped.
bool producer_runs(const std::optional<VideoProducer>& producer) {
  if (!producer) return false;
  if (auto* c = std::get_if<capture::VideoCapture>(&*producer)) return !c->is_finished();
  if (auto* t = std::get_if<test_pattern::TestPattern>(&*producer)) return t->stop_flag() && !t->stop_flag()->load();
  return false;
}

// Not simply the opposite of running: a missing or paused producer is neither running nor ended,
// which keeps the watchdog from restarting a paused broadcast.
bool producer_ended(const std::optional<VideoProducer>& producer) {
  if (!producer || std::holds_alternative<PausedProducer>(*producer)) return false;
  return !producer_runs(producer);
}

// The caller must hold the operation lock. A video failure leaves the sound as it was, but a sound
// failure does not undo a video switch already made.
awaitable<PublishStatus> switch_source_locked(Shared pub, capture::CaptureTarget target, capture::AudioSource audio) {
  // 3.
  const auto current = pub->sources.get();
  // 4.
  auto failed = co_await switch_video(pub, current.first, target);
  if (failed) co_return failed;
  // 5.
  co_return co_await switch_sound(pub, current.second, audio);
}

awaitable<PublishStatus> switch_source(Shared pub, capture::CaptureTarget target, capture::AudioSource audio) {
  // 1.
  auto guard = co_await pub->operation_lock.lock();
  // 2.
  bool was_paused;
  {
    std::lock_guard lock(pub->captures_lock);
    // Must be read before the switch, which replaces the paused producer with a real capture and
    // so erases the evidence.
    was_paused = pub->captures.producer && std::holds_alternative<PausedProducer>(*pub->captures.producer);
  }
  // 3.–5.
  auto failed = co_await switch_source_locked(pub, target, audio);
  if (failed) co_return failed;
  // 6.
  if (was_paused) co_await mark_pause(pub, std::nullopt);
  // 7.
  co_return std::nullopt;
}

}  // namespace dc::publisher
