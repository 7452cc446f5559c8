// Eased transitions: a target, the value it started from, when it started and how long it lasts.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace dc::control {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;

// Ease-out cubic of the progress p in [0, 1].
inline double ease_out_cubic(double p) {
  p = std::clamp(p, 0.0, 1.0);
  double q = 1.0 - p;
  return 1.0 - q * q * q;
}

// Linear progress of `elapsed` over `length`, clamped to [0, 1].
inline double progress(Duration elapsed, Duration length) {
  if (length <= Duration::zero()) return 1.0;
  return std::clamp(std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(length), 0.0, 1.0);
}

// A flag or a number moving towards its target; a flag counts as 1.0 (true) or 0.0 (false).
template <class T>
class Eased {
 public:
  Eased(T target, Duration length) : target_(target), start_(as_number(target)), length_(length) {}

  // At rest on `target`.
  static Eased at_rest(T target, Duration length) { return Eased(target, length); }

  T target() const { return target_; }
  Duration length() const { return length_; }
  std::optional<Instant> started() const { return started_; }

  double value(Instant now) const {
    if (!started_) return as_number(target_);
    double e = ease_out_cubic(progress(now - *started_, length_));
    return start_ + (as_number(target_) - start_) * e;
  }
  // True while the transition has not reached its end.
  bool running(Instant now) const { return started_ && now - *started_ < length_; }

  // Freezes the current value as the new start and heads for `target`; the same target changes nothing.
  void retarget(T target, Instant now) {
    if (target == target_) return;
    start_ = value(now);
    target_ = target;
    started_ = now;
  }
  // Starts over from `from` towards `target` at `now`.
  void restart(double from, T target, Instant now) {
    start_ = from;
    target_ = target;
    started_ = now;
  }
  void rest(T target) {
    target_ = target;
    start_ = as_number(target);
    started_.reset();
  }

 private:
  static double as_number(T v) {
    if constexpr (std::is_same_v<T, bool>) return v ? 1.0 : 0.0;
    else return static_cast<double>(v);
  }
  T target_;
  double start_;
  std::optional<Instant> started_;
  Duration length_;
};

using EasedFlag = Eased<bool>;

}  // namespace dc::control
