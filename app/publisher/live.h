// Changes to a running publication and the tasks that watch it: source switch, pause and resume, server
// presence, the source watchdog and changing the video settings.
//
// Every operation here takes `operation_lock` for its whole run (the watchdog's restart and the presence step
// included), so they and the GPU fall-back run one at a time. Blocking work goes to the blocking pool.
#pragma once

#include "app/publisher/publisher.h"
#include "app/quality.h"
#include "base/clock.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace dc::publisher {

// ---- producers

// A capture whose thread still runs, or a test pattern not yet told to stop. Paused and absent never run.
bool producer_runs(const std::optional<VideoProducer>& producer);
// A capture or test pattern that ended by itself. Paused and absent never count as ended.
bool producer_ended(const std::optional<VideoProducer>& producer);

// ---- source switch

// Puts another screen or window and sound on the air; a paused publication runs again (and its pause marks
// are cleared) once both parts succeeded.
awaitable<PublishStatus> switch_source(Shared pub, capture::CaptureTarget target, capture::AudioSource audio);
// The video and sound work of the switch; the caller holds `operation_lock`.
awaitable<PublishStatus> switch_source_locked(Shared pub, capture::CaptureTarget target, capture::AudioSource audio);

// ---- pause

// Pauses for the reason, or resumes with none.
awaitable<PublishStatus> set_paused(Shared pub, std::optional<PauseReason> reason);
// Announces the pause state to the direct viewers and as the room attribute "paused" ("host", "source" or "").
awaitable<void> mark_pause(Shared pub, std::optional<PauseReason> reason);

// The size of the frames the video thread receives: that of the last frame it kept; 0x0 before any.
std::pair<uint32_t, uint32_t> capture_size(const PublicationState& pub);
// The still image's size: the capture size, else the encoded size, else 1280x720.
std::pair<uint32_t, uint32_t> still_size(const PublicationState& pub);
// The still image from the last frame, or the blank image (each side below 3 raised to 2). Blocking.
capture::CapturedFrame make_still(const std::optional<capture::CapturedFrame>& last, uint32_t width, uint32_t height);
// Offers the frame to the channel for at most `patience`; false when it did not get in.
bool send_within(FrameQueueSender& sender, capture::CapturedFrame frame, std::chrono::milliseconds patience);

// "Não foi possível pausar: {}" / "Não foi possível continuar: {}", or nothing on success.
awaitable<std::optional<std::string>> pause_task(Publication publication, bool pause);

// ---- server presence

// Takes both tracks out of the room while nobody watches through the server, and puts them back.
awaitable<PublishStatus> apply_server_presence(Shared pub);
// Runs the step at every presence notification of the manager, until it closes or the publication goes.
awaitable<void> follow_server_presence(std::shared_ptr<p2p::DirectConnections> direct, std::weak_ptr<PublicationState> weak,
                                       AbortFlag aborted);

// ---- source watchdog

struct WatchdogOptions {
  std::chrono::milliseconds period{300};
  std::chrono::seconds window{10};
  size_t limit = 3;
};

// The instants at which the watchdog found the producer ended, oldest first.
class RecentEnds {
 public:
  RecentEnds(Clock::duration window, size_t limit) : window_(window), limit_(limit) {}
  // Forgets ends `window` old or older, then records `now` unless `limit` ends remain; false when they do.
  bool note(Clock::time_point now);
  size_t size() const { return ends_.size(); }

 private:
  Clock::duration window_;
  size_t limit_;
  std::vector<Clock::time_point> ends_;
};
// Starts an ended producer again on the same source; pauses with `Source` when that fails or keeps happening.
awaitable<void> watch_source(std::weak_ptr<PublicationState> weak, AbortFlag aborted, WatchdogOptions options = {});

// ---- video settings

// Rebuilds the video path for another preset or path, without leaving the room.
awaitable<PublishStatus> reconfigure_video(Shared pub, quality::Quality preset, std::optional<uint64_t> encoder_index,
                                           VideoPath requested);

// ---- tasks

// The load monitor, the source watchdog and, with a manager, the presence follower.
void start_live_tasks(const Shared& pub);

}  // namespace dc::publisher
