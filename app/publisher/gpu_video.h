// The GPU path's video thread: encodes every frame with the hardware encoder and fans the units out.
#pragma once

#include "app/preview/preview.h"
#include "app/publisher/frame_counters.h"
#include "app/publisher/video_io.h"
#include "base/clock.h"

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace dc::publisher {

struct GpuThreadSettings {
  std::optional<uint32_t> min_qp;
  std::optional<uint32_t> max_qp;
  size_t encoder_index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;
};

// What the GPU video thread sends when it gives up on the hardware encoder.
struct GpuFailure {
  HandOver handoff;
  std::string reason;
};

struct GpuVideoStart {
  FrameQueueReceiver frames;
  std::optional<CapturedFrame> pending;
  std::shared_ptr<EncodedVideoSource> source;
  std::shared_ptr<FrameCounters> counters;
  GpuThreadSettings settings;
  std::promise<GpuFailure> fall_back;
  Flag stop;
  preview::SharedSlot preview;
  std::shared_ptr<LastFrameSlot> last_frame;
  Flag zero_copy;
  Flag video_published;
  std::shared_ptr<DirectLink> direct;
  // The hardware encoder unless given.
  std::shared_ptr<GpuEncoderFactory> encoders;
  const Clock* clock = &Clock::system();
  // How long a wait for the next frame lasts before the last one is encoded again (real time).
  std::chrono::milliseconds queue_wait{500};
  // ENCODER_FAIL_AFTER's value; read from the environment when the thread starts unless given.
  std::optional<std::optional<std::string>> fail_after_text;
};

// The tuning read when the thread starts.
struct GpuTuning {
  uint32_t headroom = 88;
  std::optional<std::chrono::milliseconds> wobble;
  std::chrono::milliseconds guard{1000};
  bool zero_copy = true;
  std::optional<uint64_t> fail_after;
};
GpuTuning read_gpu_tuning(const std::optional<std::optional<std::string>>& fail_after_text);
// Decimal u64 with an optional leading "+"; nothing for anything else.
std::optional<uint64_t> parse_fail_after(std::string_view text);

// Rate-control arithmetic, 64-bit and clamped to u32.
uint32_t scale_rate(uint64_t rate, uint64_t num, uint64_t den);
// The new target from the ceiling and the candidates (room target, direct hint).
uint32_t choose_target(uint32_t ceiling, std::optional<uint64_t> room, std::optional<uint64_t> hint);
// Whether a new target is applied: beyond 5 % of the current one, or reaching the ceiling.
bool should_apply(uint32_t current, uint32_t next, uint32_t ceiling);

// The thread body: the hand-over bundle after a stop request, nothing after a closed queue or a give-up.
std::optional<HandOver> gpu_video_thread(GpuVideoStart start);

// Starts "video-gpu"; the join handle gives the thread's result.
std::thread start_gpu_video_thread(GpuVideoStart start, std::promise<std::optional<HandOver>> result);

}  // namespace dc::publisher
