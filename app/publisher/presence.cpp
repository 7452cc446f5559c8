// Keeping the room's tracks in step with the direct-connection manager's `someone_on_server`.
#include "app/p2p/direct_connections.h"
#include "app/publisher/live.h"
#include "base/log.h"

namespace dc::publisher {

namespace {
constexpr const char* kTarget = "app::publisher";
// How often the follower looks for the manager's notification.
constexpr auto kPresencePoll = std::chrono::milliseconds(50);
}  // namespace

awaitable<PublishStatus> apply_server_presence(Shared pub) {
  // 1.
  if (!pub->direct) co_return std::nullopt;
  // 2.
  auto operation = co_await pub->operation_lock.lock();
  // 3. A publication being stopped is left alone.
  {
    std::lock_guard lock(pub->captures_lock);
    if (!pub->captures.producer) co_return std::nullopt;
  }
  // 4.
  const bool someone = pub->direct->someone_on_server.load();
  // 5.
  auto audio = co_await pub->audio_lock.lock();
  if (someone) {
    // 6.1 The video from what its path kept for publishing again.
    auto args = pub->video_publish_args.get();
    if (args && !pub->video_track->get()) {
      auto failed = co_await publish_video_track(args->options, pub, args->source);
      if (failed) co_return failed;
    }
    // 6.2 The audio on the record's source.
    if (pub->audio_track && !pub->audio_track->publication) {
      auto published = co_await publish_audio_track(pub->room, pub->audio_track->native_source);
      if (!published) co_return published.error();
      pub->audio_track->publication = published.value();
    }
    co_return std::nullopt;
  }
  // 7.1
  if (pub->video_track->get()) {
    co_await unpublish_video(pub);
    log::info(kTarget, "trilha de vídeo retirada do LiveKit (ninguém no servidor)");
  }
  // 7.2
  if (pub->audio_track && pub->audio_track->publication) {
    auto publication = std::move(pub->audio_track->publication);
    pub->audio_track->publication.reset();
    auto status = co_await pub->room->local_participant().unpublish_track(publication->sid);
    if (status) log::warn(kTarget, "ao tirar a trilha de áudio: {}", *status);
    log::info(kTarget, "trilha de áudio retirada do LiveKit (ninguém no servidor)");
  }
  // 8.
  co_return std::nullopt;
}

awaitable<void> follow_server_presence(std::shared_ptr<p2p::DirectConnections> direct, std::weak_ptr<PublicationState> weak,
                                       AbortFlag aborted) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // 1. The manager's wake-up keeps one raise that nobody waited for.
    while (!direct->presence_changed.wait_for(std::chrono::milliseconds(0))) {
      if (aborted->load()) co_return;
      timer.expires_after(kPresencePoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (aborted->load()) co_return;
    // 2.
    if (direct->closed.load()) co_return;
    // 3.
    auto pub = weak.lock();
    if (!pub) co_return;
    // 4.
    auto failed = co_await apply_server_presence(pub);
    if (failed) log::warn(kTarget, "conexão direta: {}", failed->display());
    // 5.
  }
}

}  // namespace dc::publisher
