// Synthetic video source that stands in for a screen capture: a drawn desktop in one of six modes.
#pragma once

#include "base/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace dc::capture {
struct CapturedFrame;
}

namespace dc::test_pattern {

inline constexpr uint32_t kWidth = 1920;
inline constexpr uint32_t kHeight = 1080;
inline constexpr std::chrono::nanoseconds kTick{16'667'000};

// 64-bit xorshift (13, 7, 17); a number is the state shifted right by 16, cut to 32 bits.
class Rng {
 public:
  explicit Rng(uint64_t seed) : x_(seed) {}
  uint32_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return static_cast<uint32_t>(x_ >> 16);
  }
  uint64_t state() const { return x_; }

 private:
  uint64_t x_;
};

// A BGRA image with packed rows.
struct Image {
  Image() = default;
  Image(uint32_t w, uint32_t h) : width(w), height(h), px(4ull * w * h) {}
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> px;
  // Fills rows y0..y1-1, columns x0..x1-1 (clipped) with #RRGGBB.
  void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t rgb);
  uint32_t rgb_at(uint32_t x, uint32_t y) const;
};

void draw_window(Image& img, Rng& rng, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t title_rgb);
std::vector<int64_t> draw_text_line(Image& img, Rng& rng, int64_t x, int64_t t, int64_t limit);
Image make_photo(Rng& rng);
std::vector<Image> make_photos();
Image make_tall_page(Rng& rng);

// Frame-size table of mode 5.
inline constexpr std::pair<uint32_t, uint32_t> kSizes[6] = {{1920, 1080}, {1366, 768}, {1157, 643},
                                                            {801, 601},   {1279, 719}, {640, 360}};

struct PatternFrame {
  std::vector<uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t timestamp_us = 0;
};

// The generator's state and its drawing, driven by explicit instants (the thread supplies the clock).
class Generator {
 public:
  using time_point = Clock::time_point;
  // Draws the images, then reads the start instant from `clock`.
  Generator(uint8_t mode, const Clock& clock);

  // The frame sent at once after the start.
  PatternFrame first_frame();
  // Moves the tick deadline on and returns the instant at which the next tick runs.
  time_point next_tick(time_point now);
  // One tick at `now`; a frame when one is due.
  std::optional<PatternFrame> tick(time_point now);

  uint8_t mode() const { return mode_; }
  time_point start() const { return start_; }
  uint64_t ticks() const { return n_; }
  int64_t cursor_x() const { return x_; }
  const Image& image() const { return img_; }

 private:
  PatternFrame send(std::optional<std::pair<uint32_t, uint32_t>> size, time_point now);
  bool typing(time_point now);
  bool blink(time_point now);
  void draw_cursor(uint32_t rgb);

  uint8_t mode_;
  Image img_;
  Image page_;
  std::vector<Image> photos_;
  Rng scene_{0x9E3779B97F4A7C15ull};
  Rng typing_{42};
  time_point start_, deadline_, last_blink_, last_type_;
  uint64_t n_ = 0;
  int64_t x_ = 76;
  bool visible_ = false;
  std::pair<uint32_t, uint32_t> last_size_{kWidth, kHeight};
};

using FrameSink = std::function<void(capture::CapturedFrame)>;

// A running test pattern; dropping it sets the stop flag and joins the thread.
class TestPattern {
 public:
  TestPattern(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  TestPattern(TestPattern&&) noexcept = default;
  TestPattern& operator=(TestPattern&& o) noexcept {
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~TestPattern() { stop(); }

  void stop() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts the thread "padrao-de-teste"; the error text when it cannot be created.
std::variant<TestPattern, std::string> start(uint8_t mode, FrameSink sink);
// The thread body.
void run(uint8_t mode, FrameSink sink, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace dc::test_pattern
