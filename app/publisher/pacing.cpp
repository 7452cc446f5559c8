/*
 * Decides which captured frames go on and how large they may be. `PaceStep` is called once per
 * arriving frame: it counts the frame or asks the preview slot, picks up a changed rate from the
 * shared cell, and leaves the time decision to its `FramePacer`. `fit_resolution` is independent
 * of that and only computes sizes.
 */
#include "app/publisher/pacing.h"

#include "app/preview/preview.h"

#include <algorithm>
#include <cmath>

namespace dc::publisher {

FrameRateCell make_frame_rate_cell(uint32_t fps) {
  return std::make_shared<std::atomic<uint32_t>>(fps == 0 ? 1 : fps);
}

namespace {
// At 60 fps this is (2,000,000,000 + 60) / 120 = 16,666,667 ns; adding `fps` before the division
// does the rounding.
std::chrono::nanoseconds interval_for(uint32_t fps) {
  if (fps == 0) fps = 1;
  // 1 s / fps rounded to the nearest nanosecond.
  const uint64_t ns = (2'000'000'000ull + fps) / (2ull * fps);
  return std::chrono::nanoseconds(ns);
}
uint32_t read_rate(const FrameRateCell& cell) {
  uint32_t v = cell ? cell->load(std::memory_order_relaxed) : 1;
  return v == 0 ? 1 : v;
}
}  // namespace

FramePacer::FramePacer(uint32_t fps) : interval_(interval_for(fps)) {}

bool FramePacer::admit(time_point now) {
  if (!next_) {
    next_ = now + interval_;
    return true;
  }
  if (now < *next_) return false;
  // Advancing from the due time rather than from `now` keeps the average rate despite jitter. With
  // a 20 ms interval and 100 ms due, a frame at 105 passes and the next is due at 120. One at 150
  // is past 140, so the schedule restarts at 170 instead of letting a burst through.
  const time_point a = *next_ + interval_;
  const time_point b = *next_ + 2 * interval_;
  next_ = b < now ? now + interval_ : a;
  return true;
}

PaceStep::PaceStep(FrameRateCell rate, const Clock& clock)
    : pacer_(read_rate(rate)), rate_(read_rate(rate)), cell_(std::move(rate)), clock_(&clock) {}

PaceStep PaceStep::for_publication(FrameRateCell rate, std::shared_ptr<FrameCounters> counters, const Clock& clock) {
  PaceStep s(std::move(rate), clock);
  s.counters_ = std::move(counters);
  return s;
}

PaceStep PaceStep::for_preview(FrameRateCell rate, std::shared_ptr<preview::PreviewSlot> slot, const Clock& clock) {
  PaceStep s(std::move(rate), clock);
  s.slot_ = std::move(slot);
  return s;
}

bool PaceStep::operator()() {
  if (counters_) counters_->captured.fetch_add(1, std::memory_order_relaxed);
  if (slot_ && !slot_->wanted()) return false;
  const uint32_t fps = read_rate(cell_);
  if (fps != rate_) {
    // A new pacer has no due time, so the first frame after a rate change passes at once.
    pacer_ = FramePacer(fps);
    rate_ = fps;
  }
  return pacer_.admit(clock_->now());
}

bool pace(PaceStep& step) { return step(); }

bool pace(PaceStep&& step) {
  PaceStep owned = std::move(step);
  return owned();
}

std::pair<uint32_t, uint32_t> fit_resolution(uint32_t w, uint32_t h, uint32_t a, uint32_t b) {
  if (w == 0 || h == 0 || a == 0 || b == 0) return {w, h};
  const uint32_t lo = std::max(a, b), sh = std::min(a, b);
  // The bound turns with the frame: 1440x2560 in a 1280x720 bound is limited to 720x1280, a scale
  // of 0.5.
  const uint32_t wl = w >= h ? lo : sh;
  const uint32_t hl = w >= h ? sh : lo;
  if (w <= wl && h <= hl) return {w, h};
  double scale = static_cast<double>(wl) / w;
  const double second = static_cast<double>(hl) / h;
  if (!std::isnan(second)) scale = std::min(scale, second);
  auto side = [scale](uint32_t v) {
    double f = std::floor(static_cast<double>(v) * scale);
    f = std::clamp(f, 0.0, 4294967295.0);
    // Clearing the lowest bit makes each scaled side even, and no side falls below 2.
    uint32_t r = static_cast<uint32_t>(f) & ~1u;
    return r < 3 ? 2u : r;
  };
  return {side(w), side(h)};
}

}  // namespace dc::publisher
