// Frame pacing: lets through at most the publication's (or the preview's) frame rate.
#pragma once

#include "app/publisher/frame_counters.h"
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace dc::preview {
class PreviewSlot;
}

namespace dc::publisher {

// Shared frame rate; 0 reads as 1.
using FrameRateCell = std::shared_ptr<std::atomic<uint32_t>>;
FrameRateCell make_frame_rate_cell(uint32_t fps);

class FramePacer {
 public:
  using time_point = Clock::time_point;

  explicit FramePacer(uint32_t fps);
  // Whether a frame arriving at `now` may pass.
  bool admit(time_point now);

  std::chrono::nanoseconds interval() const { return interval_; }
  std::optional<time_point> next() const { return next_; }

 private:
  std::chrono::nanoseconds interval_;
  std::optional<time_point> next_;
};

// The frame-wanted step of one capture session: counts (publication form) or checks the preview's
// wanted flag (preview form), follows the rate cell and paces.
class PaceStep {
 public:
  static PaceStep for_publication(FrameRateCell rate, std::shared_ptr<FrameCounters> counters,
                                  const Clock& clock = Clock::system());
  static PaceStep for_preview(FrameRateCell rate, std::shared_ptr<preview::PreviewSlot> slot,
                              const Clock& clock = Clock::system());

  bool operator()();

  const FramePacer& pacer() const { return pacer_; }
  uint32_t rate() const { return rate_; }

 private:
  PaceStep(FrameRateCell rate, const Clock& clock);

  FramePacer pacer_;
  uint32_t rate_;
  FrameRateCell cell_;
  std::shared_ptr<FrameCounters> counters_;
  std::shared_ptr<preview::PreviewSlot> slot_;
  const Clock* clock_;
};

// Paces one frame, keeping the step.
bool pace(PaceStep& step);
// Paces one frame and releases the step with its shared handles.
bool pace(PaceStep&& step);

// Fits a size into a bound (the longer bound side limits the longer frame side); never enlarges.
std::pair<uint32_t, uint32_t> fit_resolution(uint32_t w, uint32_t h, uint32_t a, uint32_t b);

}  // namespace dc::publisher
