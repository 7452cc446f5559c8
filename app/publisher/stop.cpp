// Stopping a publication, and the room watcher that runs until then.
#include "app/publisher/publisher.h"
#include "base/log.h"

namespace dc::publisher {

namespace {
constexpr const char* kTarget = "app::publisher";
}

// Repeated and simultaneous calls work because the producer, sender, audio record, thread and
// tasks are moved out under their locks: one caller gets the resource, the other finds it empty
// and passes on.
awaitable<void> stop(Publication publication) {
  auto pub = publication.state();
  // Nothing is installed from here on.
  {
    std::lock_guard install(pub->install_lock);
    pub->stopped = true;
  }
  // 1. The producer and the sound capture.
  Captures taken;
  {
    std::lock_guard lock(pub->captures_lock);
    taken.producer = std::move(pub->captures.producer);
    taken.audio = std::move(pub->captures.audio);
    // Moving from an optional does not empty it. Without the resets, reconfigure_video would still
    // see a producer and take the publication for a running one.
    pub->captures.producer.reset();
    pub->captures.audio.reset();
  }
  // 2. The publication's own sender of the frame channel.
  {
    // Declared outside the inner block so that the sender is destroyed after the lock is released,
    // yet before the join in step 5, which needs it gone.
    std::optional<FrameQueueSender> sender;
    {
      std::lock_guard lock(pub->frame_sender_lock);
      sender = std::move(pub->frame_sender);
      pub->frame_sender.reset();
    }
  }
  // 3. The audio track record.
  {
    auto guard = co_await pub->audio_lock.lock();
    std::optional<PublishedAudio> audio = std::move(pub->audio_track);
    pub->audio_track.reset();
  }
  // 4. The video thread.
  std::optional<VideoThread> thread;
  {
    std::lock_guard lock(pub->video_thread_lock);
    thread = std::move(pub->video_thread);
    pub->video_thread.reset();
  }
  // 5. Stop the captures, then join the video thread (it ends once the channel has no sender left).
  auto work = [taken = std::move(taken), thread = std::move(thread)]() mutable {
    // The captures go first because their sinks hold the remaining senders of the frame channel.
    // Joining before that would wait on a thread whose channel is still open.
    taken.producer.reset();
    taken.audio.reset();
    if (thread) (void)thread->join();
  };
  // A failure here must not keep the tasks from being aborted or the room from being closed.
  try {
    co_await blocking(std::move(work));
  } catch (...) {
  }
  // 6. The tasks.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(pub->tasks_lock);
    // Swapped out so that aborting and destroying the tasks happens without holding the lock.
    tasks.swap(pub->tasks);
  }
  for (const auto& t : tasks) t.abort();
  tasks.clear();
  // 7. The room.
  if (pub->room) {
    auto status = co_await pub->room->close();
    // An error while leaving is just logged, as everything else has already been released.
    if (status) log::debug(kTarget, "ao sair da sala: {}", *status);
  }
  // 8.
  log::info(kTarget, "publicação encerrada");
}

awaitable<void> watch_room(livekit::RoomEvents events, std::shared_ptr<Guarded<std::optional<std::string>>> reason,
                           std::shared_ptr<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>> video_track,
                           Flag connected, AbortFlag aborted) {
  for (;;) {
    // The timeout lets the loop look at the abort flag at least every half second in a quiet room.
    // An event that arrives together with an abort is dropped.
    auto event = co_await events.next_for(std::chrono::milliseconds(500));
    if (aborted->load()) co_return;
    if (!event) continue;
    if (auto* joined = std::get_if<livekit::ParticipantConnected>(&*event)) {
      log::info(kTarget, "convidado entrou: {}", joined->participant.name);
    } else if (auto* left = std::get_if<livekit::ParticipantDisconnected>(&*event)) {
      log::info(kTarget, "convidado saiu: {}", left->participant.name);
    } else if (auto* again = std::get_if<livekit::LocalTrackRepublished>(&*event)) {
      std::lock_guard lock(video_track->mu);
      // The sid check skips republished tracks other than the current video, the audio track for
      // instance. Comparing and replacing under one lock keeps a track published meanwhile from
      // being overwritten.
      if (video_track->value && video_track->value->sid == again->old_sid) {
        log::info(kTarget, "trilha de vídeo republicada depois da reconexão");
        video_track->value = again->publication;
      }
    } else if (auto* gone = std::get_if<livekit::Disconnected>(&*event)) {
      const std::string name(livekit::reason_name(gone->reason));
      log::warn(kTarget, "desconectado do LiveKit: {}", name);
      // The reason is written before the flag drops, so whoever sees the final disconnection can
      // already read why.
      reason->set(name);
      connected->store(false);
      co_return;  // the stream ends after a disconnection
    } else if (std::holds_alternative<livekit::Reconnecting>(*event)) {
      log::warn(kTarget, "reconectando ao LiveKit");
      // No reason is set here: the flag alone marks a break that may still heal, and Reconnected
      // raises it again.
      connected->store(false);
    } else if (std::holds_alternative<livekit::Reconnected>(*event)) {
      log::info(kTarget, "reconectado ao LiveKit");
      connected->store(true);
    }
  }
}

}  // namespace dc::publisher
