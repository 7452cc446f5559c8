// Pausing with a still image and resuming through the source switch; the pause marks in the room and for
// the direct viewers.
#include "app/p2p/direct_connections.h"
#include "app/pause_image/pause_image.h"
#include "app/publisher/live.h"
#include "base/log.h"

#include <algorithm>
#include <map>
#include <thread>

namespace dc::publisher {

namespace {

constexpr const char* kTarget = "app::publisher";
// How long the pause waits for room in the frame channel. Its receiving end may sit with a GPU fall-back
// that waits for `operation_lock`, which the pause holds.
constexpr auto kStillPatience = std::chrono::seconds(1);

}  // namespace

std::pair<uint32_t, uint32_t> capture_size(const PublicationState& pub) {
  if (!pub.last_frame) return {0, 0};
  std::lock_guard lock(pub.last_frame->mu);
  const auto& frame = pub.last_frame->frame;
  return frame ? std::make_pair(frame->width, frame->height) : std::make_pair(0u, 0u);
}

// A missing frame reports 0x0, which falls through to the encoder settings and then to a fixed
// size, so a pause works even before a first frame has been kept.
std::pair<uint32_t, uint32_t> still_size(const PublicationState& pub) {
  // 1. The capture size.
  if (const auto [w, h] = capture_size(pub); w != 0 && h != 0) return {w, h};
  // 2. The encoded size.
  if (auto video = pub.video.get()) return {video->settings.width, video->settings.height};
  // 3.
  return {1280, 720};
}

// The minimum of 2 per side is applied here only for the solid image; with a last frame, the size
// is passed to the renderer unchanged.
capture::CapturedFrame make_still(const std::optional<capture::CapturedFrame>& last, uint32_t width, uint32_t height) {
  if (last) return pause_image::render(*last, width, height);
  width = width < 3 ? 2 : width;
  height = height < 3 ? 2 : height;
  return pause_image::solid(width, height);
}

// `try_send` gives the frame back when it was not taken, so the same frame is offered again every
// 5 ms. At least one attempt is made even with no patience. The sleep blocks the calling thread,
// so this belongs on the blocking pool, not on the executor.
bool send_within(FrameQueueSender& sender, capture::CapturedFrame frame, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::optional<capture::CapturedFrame> pending(std::move(frame));
  for (;;) {
    pending = sender.try_send(std::move(*pending));
    if (!pending) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// No reason gives an empty text, which is how the mark is cleared. A failure to set the room
// attribute is only logged, so it does not turn a completed pause into an error.
awaitable<void> mark_pause(Shared pub, std::optional<PauseReason> reason) {
  // 1.
  const std::string text = reason ? pause_value(*reason) : "";
  // 2.
  if (pub->direct) pub->direct->set_pause(text);
  // 3./4.
  std::map<std::string, std::string> attributes{{"paused", text}};
  auto status = co_await pub->room->local_participant().set_attributes(std::move(attributes));
  if (status) log::warn(kTarget, "não foi possível marcar a pausa na sala: {}", *status);
}

namespace {

awaitable<PublishStatus> pause_for(Shared pub, PauseReason reason) {
  // 1.
  auto guard = co_await pub->operation_lock.lock();
  // 2.
  {
    std::lock_guard lock(pub->captures_lock);
    const auto& producer = pub->captures.producer;
    if (!producer) co_return PublishError::video_capture("a transmissão foi encerrada");
    // Pausing twice succeeds without effect, and the first reason is kept.
    if (std::holds_alternative<PausedProducer>(*producer)) co_return std::nullopt;
    // A pause for an ended source is dropped if a producer is running by the time the lock is
    // obtained.
    if (reason == PauseReason::Source && producer_runs(producer)) co_return std::nullopt;
  }
  // 3.
  std::optional<FrameQueueSender> sender;
  {
    std::lock_guard lock(pub->frame_sender_lock);
    sender = pub->frame_sender;
  }
  if (!sender) co_return PublishError::video_capture("a transmissão foi encerrada");
  // 4./5.
  const auto [width, height] = still_size(*pub);
  // The last frame is copied here so that rendering needs no lock on the shared slot.
  std::optional<capture::CapturedFrame> last = pub->last_frame ? pub->last_frame->copy() : std::nullopt;
  // 6.
  auto render = [last = std::move(last), width, height]() mutable {
    auto still = make_still(last, width, height);
    last.reset();
    return still;
  };
  std::optional<capture::CapturedFrame> still;
  std::string failure;
  // The image is rendered before the captures are touched: if this fails, the error is returned
  // and the broadcast goes on as it was.
  try {
    still.emplace(co_await blocking(std::move(render)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!still) co_return PublishError::video_capture(failure);
  // 7.
  Captures taken;
  {
    // The captures are only moved out under this lock. Dropping them joins their threads, which
    // would otherwise block everyone who needs the lock, so that happens later on the blocking
    // pool.
    std::lock_guard lock(pub->captures_lock);
    taken.producer = std::move(pub->captures.producer);
    // The paused marker goes in within the same locked section, so nobody sees an empty producer,
    // which other code takes to mean a stopped broadcast.
    pub->captures.producer = VideoProducer(PausedProducer{reason});
    taken.audio = std::move(pub->captures.audio);
    // A moved-from optional still holds a value, so it must be reset to read as having no audio
    // capture.
    pub->captures.audio.reset();
  }
  // 8. The captures stop before the still image goes in, so it is the last frame in the channel.
  auto work = [taken = std::move(taken), sender = std::move(*sender), still = std::move(*still)]() mutable {
    taken.producer.reset();
    taken.audio.reset();
    if (!send_within(sender, std::move(still), kStillPatience))
      log::warn(kTarget, "a imagem de pausa não chegou à thread de vídeo");
    // Moving the sender into a local releases it when the work ends, not whenever the closure
    // itself is destroyed.
    FrameQueueSender released = std::move(sender);
  };
  sender.reset();
  still.reset();
  // The state already says paused at this point, so an exception from the work is swallowed and
  // the pause is still logged and marked.
  try {
    co_await blocking(std::move(work));
  } catch (...) {
  }
  // 9.
  if (reason == PauseReason::Host)
    log::info(kTarget, "transmissão pausada pelo host");
  else
    log::info(kTarget, "a fonte transmitida acabou; transmissão pausada");
  // 10.
  co_await mark_pause(pub, reason);
  // 11.
  co_return std::nullopt;
}

}  // namespace

awaitable<PublishStatus> set_paused(Shared pub, std::optional<PauseReason> reason) {
  // `pause_for` takes `operation_lock` itself, so the caller must not already hold it.
  if (reason) co_return co_await pause_for(pub, *reason);
  // Resume: the same sources started again by the switch, which also clears the pause marks.
  const auto [target, audio] = Publication(pub).source();
  co_return co_await switch_source(pub, target, audio);
}

// Returns nothing on success and otherwise a message ready to be shown. A pause requested here
// always carries the `Host` reason.
awaitable<std::optional<std::string>> pause_task(Publication publication, bool pause) {
  std::optional<PauseReason> reason;
  if (pause) reason = PauseReason::Host;
  auto failed = co_await set_paused(publication.state(), reason);
  if (!failed) co_return std::nullopt;
  const std::string shown = failed->display();
  co_return std::string(pause ? "Não foi possível pausar: " : "Não foi possível continuar: ") + shown;
}

}  // namespace dc::publisher
