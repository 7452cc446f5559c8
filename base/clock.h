// Injectable clock for code that counts time.
#pragma once

#include <atomic>
#include <chrono>

namespace dc {

// Gives time through an interface, so that code can run on the steady clock or on one moved by
// hand. Clock::system() returns one shared instance, created on first use.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  static const Clock& system();
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

inline const Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point{duration{now_.load()}}; }
  void advance(duration d) { now_ += d.count(); }

 private:
  // Holds the raw tick count in an atomic, so one thread may advance the clock while others read
  // it.
  std::atomic<duration::rep> now_;
};

}  // namespace dc
