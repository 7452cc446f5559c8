// The audio track "audio-da-tela": its source, the feed channel from the capture and the feeder task.
#include "app/p2p/direct_connections.h"
#include "app/publisher/publisher.h"
#include "base/log.h"
#include "rtc/audio_source.h"
#include "rtc/factory.h"

namespace dc::publisher {

namespace {
constexpr const char* kTarget = "app::publisher";
// Chunks that may wait for the feeder; beyond that audio_sink counts new ones as lost.
constexpr size_t kFeedCapacity = 100;
}  // namespace

// Sound is encoded at 128 kbit/s, with neither silence suppression (dtx) nor redundant packets
// (red). The video encoding is cleared because these options describe an audio track only.
livekit::TrackPublishOptions audio_publish_options() {
  livekit::TrackPublishOptions o;
  o.audio_encoding = livekit::AudioEncoding{128000};
  o.video_encoding.reset();
  o.dtx = false;
  o.red = false;
  o.source = livekit::TrackSource::ScreenShareAudio;
  return o;
}

awaitable<PublishResult<std::shared_ptr<livekit::LocalTrackPublication>>> publish_audio_track(
    std::shared_ptr<livekit::Room> room, std::shared_ptr<rtc::NativeAudioSource> source) {
  std::shared_ptr<livekit::LocalTrack> track = livekit::LocalAudioTrack::create("audio-da-tela", source);
  auto options = audio_publish_options();
  auto published = co_await room->local_participant().publish_track(track, options);
  if (!published) co_return PublishError::publish(published.error());
  log::info(kTarget, "trilha de áudio publicada");
  co_return published.value();
}

// Sets up the path from capture to listeners: a source, an optional room publication, and a feeder
// task that moves chunks from the feed into the source. A failed room publication returns before
// the feed and the feeder exist, so nothing has to be undone.
awaitable<PublishStatus> publish_audio(Shared pub) {
  // 1. One source for the room and the direct viewers.
  std::shared_ptr<rtc::NativeAudioSource> source;
  // Sharing the direct viewers' source lets one feeder serve both audiences.
  if (pub->direct) source = pub->direct->audio_source;
  if (!source) source = rtc::NativeAudioSource::create(*rtc::Factory::get(), rtc::AudioSourceOptions{}, 48000, 2, 100);
  // 2./3. Into the room unless nobody watches there.
  const bool into_room = !(pub->direct && !pub->direct->someone_on_server.load());
  std::shared_ptr<livekit::LocalTrackPublication> publication;
  if (into_room) {
    auto published = co_await publish_audio_track(pub->room, source);
    if (!published) co_return published.error();
    publication = published.value();
  }
  // 4./5. The feed channel and its feeder.
  auto feed = AudioFeed::make(pub->executor, kFeedCapacity);
  // The task holds its own references to channel, source and counters, so it does not depend on
  // the record stored in pub->audio_track.
  auto make = [channel = feed.channel(), source, counters = pub->frame_counters](AbortFlag aborted) {
    return feed_audio(channel, source, counters, std::move(aborted));
  };
  add_task(*pub, Task::spawn(pub->executor, "feed_audio", make));
  // 6. The record; a publication stopped meanwhile keeps none (its feeder was aborted when added).
  {
    std::lock_guard install(pub->install_lock);
    if (pub->stopped) co_return std::nullopt;
  }
  pub->audio_track.reset();
  pub->audio_track.emplace(PublishedAudio{std::move(feed), std::move(publication), std::move(source)});
  co_return std::nullopt;
}

// Runs on the capture side: each chunk counts as offered, and one the feed refuses also counts as
// lost, so audio_lost can be read against audio_offered.
capture::AudioSink audio_sink(AudioFeed feed, std::shared_ptr<FrameCounters> counters) {
  return [feed = std::move(feed), counters = std::move(counters)](capture::AudioChunk chunk) {
    counters->audio_offered.fetch_add(1, std::memory_order_relaxed);
    if (!feed.try_send(std::move(chunk))) counters->audio_lost.fetch_add(1, std::memory_order_relaxed);
  };
}

awaitable<PublishStatus> start_audio_capture(capture::AudioSource source, std::optional<AudioFeed> feed, Shared pub) {
  // 1.
  if (!feed) co_return std::nullopt;
  // 2./3. The capture start blocks.
  auto open = [source, sink = audio_sink(std::move(*feed), pub->frame_counters)]() mutable {
    return capture::start_audio(source, std::move(sink));
  };
  std::optional<capture::Result<std::optional<capture::AudioCapture>>> started;
  std::string failure;
  // Opening can fail in two ways: an exception leaves `started` empty with its text in `failure`,
  // while an ordinary failure arrives as a result that is not ok. Both end as an audio_capture
  // error.
  try {
    started.emplace(co_await blocking(std::move(open)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!started) co_return PublishError::audio_capture(failure);
  if (!started->ok()) co_return PublishError::audio_capture(started->error().display());
  // 4. Into the slot, unless the publication was stopped meanwhile; what leaves the slot is stopped on the pool.
  std::optional<capture::AudioCapture> leftover;
  {
    std::lock_guard install(pub->install_lock);
    if (pub->stopped) {
      leftover = std::move(started->value());
    } else {
      // Taken while install_lock is held; keep this order wherever both are needed, or two threads
      // could deadlock. The stopped check and the store share install_lock, so a stop that sets
      // the flag under it cannot slip in between.
      std::lock_guard lock(pub->captures_lock);
      leftover = std::move(pub->captures.audio);
      pub->captures.audio = std::move(started->value());
    }
  }
  // Holds either the new capture, when the publication was stopped, or the one it replaced. Both
  // locks are released by now, so the wait below blocks no other thread on them.
  if (leftover) {
    auto drop = [l = std::move(leftover)]() mutable { l.reset(); };
    co_await blocking(std::move(drop));
  }
  co_return std::nullopt;
}

// Runs until the channel reports an error or the abort flag is seen after a receive. A failed
// delivery loses that chunk but does not end the loop.
awaitable<void> feed_audio(std::shared_ptr<AudioFeed::Channel> channel, std::shared_ptr<rtc::NativeAudioSource> source,
                           std::shared_ptr<FrameCounters> counters, AbortFlag aborted) {
  uint64_t failures = 0;
  for (;;) {
    auto [ec, chunk] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || aborted->load()) co_return;
    // The 48000 and 2 match the source publish_audio creates; change them together.
    auto status = co_await source->async_capture_frame(chunk, 48000, 2, 480);
    // An empty status means success; a filled one carries the error.
    if (!status) continue;
    ++failures;
    counters->audio_lost.fetch_add(1, std::memory_order_relaxed);
    // True only for powers of two, so failures 1, 2, 4, 8 and so on are logged: 1000 failures in a
    // row give 10 warnings, not 1000.
    if ((failures & (failures - 1)) == 0)
      log::warn(kTarget, "falha ao entregar áudio ao LiveKit ({}x): {}", failures, *status);
  }
}

}  // namespace dc::publisher
