// The software path's video thread: converts every frame to I420 for the room's native source.
#pragma once

#include "app/preview/preview.h"
#include "app/publisher/frame_counters.h"
#include "app/publisher/video_io.h"
#include "base/clock.h"

#include <future>
#include <optional>
#include <thread>

namespace dc::publisher {

struct CpuVideoStart {
  FrameQueueReceiver frames;
  std::optional<CapturedFrame> pending;
  std::shared_ptr<NativeVideoSource> source;
  std::shared_ptr<FrameCounters> counters;
  uint32_t width = 0;
  uint32_t height = 0;
  Flag stop;
  preview::SharedSlot preview;
  std::shared_ptr<LastFrameSlot> last_frame;
  Flag zero_copy;
  const Clock* clock = &Clock::system();
};

std::optional<HandOver> cpu_video_thread(CpuVideoStart start);

// Starts "video-convert"; the promise receives the thread's result.
std::thread start_cpu_video_thread(CpuVideoStart start, std::promise<std::optional<HandOver>> result);

}  // namespace dc::publisher
