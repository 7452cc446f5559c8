// Send-pacing model: fills with the bits of each access unit and drains at the target rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace dc::encoder {

struct LeakyBucket {
  using Instant = Clock::time_point;

  LeakyBucket(double rate_bps, std::chrono::nanoseconds window) : rate(rate_bps), window(window) {}

  // Drains, then tells whether another frame may be encoded.
  bool admit(Instant now, bool force);
  // Drains and adds the bits of `bytes`; returns the level after draining, before adding.
  double add(Instant now, uint64_t bytes);

  std::optional<Instant> last;
  double rate;        // bit/s
  double level = 0;   // bits
  std::chrono::nanoseconds window;

 private:
  void drain(Instant now);
};

}  // namespace dc::encoder
