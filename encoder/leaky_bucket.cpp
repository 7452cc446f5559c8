/*
 * Tracks queued bits that drain at a fixed rate; admit() and add() both drain first, so level is
 * current when compared or raised.
 */
#include "encoder/leaky_bucket.h"

#include <algorithm>

namespace dc::encoder {

void LeakyBucket::drain(Instant now) {
  if (last) {
    // A clock that steps back drains nothing.
    double elapsed = now > *last ? std::chrono::duration<double>(now - *last).count() : 0.0;
    level = std::max(0.0, level - elapsed * rate);
  }
  last = now;
}

bool LeakyBucket::admit(Instant now, bool force) {
  drain(now);
  if (force) return true;
  // At 1,000,000 bit/s a 50 ms window allows 50,000 bits.
  return level <= std::chrono::duration<double>(window).count() * rate;
}

double LeakyBucket::add(Instant now, uint64_t bytes) {
  drain(now);
  double drained = level;
  level = drained + static_cast<double>(bytes) * 8.0;
  return drained;
}

}  // namespace dc::encoder
