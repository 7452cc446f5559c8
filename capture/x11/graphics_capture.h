// The X11 capture session: a capture item (monitor or window), frame-arrived and closed callbacks, a
// capture thread with its message loop that follows XDamage reports, and a separate frame-delivery
// thread that asks the handler whether a frame is wanted before it grabs one. Pixels are read with
// XShm from the root (a monitor) or the window's Composite pixmap into one reused shared-memory image.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "gfx/d3d11.h"

namespace dc::capture::x11 {

struct CaptureItem {
  bool is_monitor = true;
  uint32_t monitor = 0;  // RandR monitor id (its name atom)
  uint64_t window = 0;
};

struct CaptureSettings {
  CaptureItem item;
  std::optional<bool> cursor_capture;  // unset: the default (cursor drawn)
  std::optional<bool> border_required; // unset: the default (no border is ever drawn here)
};

// An arrived frame: the grabbed image itself (`pixels`, BGRX rows whose padding byte is undefined) or
// a BGRA surface, and the content size it was captured at.
struct ArrivedFrame {
  std::shared_ptr<gfx::Texture2D> surface;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<int64_t> system_relative_time;  // 100 ns units on the monotonic clock
  const uint8_t* pixels = nullptr;  // valid during the call only
  uint32_t pixels_stride = 0;
  bool admitted = false;  // the handler's frame_wanted already said yes (asked before the grab)
};

// What the session calls back; calls are serialised by the session's lock.
class CaptureHandler {
 public:
  virtual ~CaptureHandler() = default;
  // Asked before each grab; false skips the grab and the changes wait for the next period.
  virtual bool frame_wanted() { return true; }
  // An error text ends the capture.
  virtual std::optional<std::string> on_frame_arrived(const ArrivedFrame& frame, gfx::DeviceContext& context) = 0;
  virtual std::optional<std::string> on_closed() = 0;
};

// The handler with the lock the session takes for each call.
struct SharedHandler {
  std::mutex mutex;
  std::unique_ptr<CaptureHandler> handler;
};

// Counters of one session.
struct CaptureStats {
  uint64_t arrived = 0;        // frames grabbed on the delivery thread
  uint64_t size_drops = 0;     // frames dropped because the content size changed
  uint64_t handled = 0;        // frames handed to the handler
  uint64_t handler_ns = 0;     // time spent in the handler
};

// The capture thread's message queue; a posted quit ends its loop.
class MessageQueue {
 public:
  bool post(std::function<void()> fn);
  void post_quit();
  // Runs posted messages until quit; `idle` runs when `wake_at` passes and returns the next wake time.
  void run(const std::function<std::chrono::steady_clock::time_point()>& idle);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> messages_;
  bool quit_ = false;
  bool closed_ = false;
};

// Running session: its halt flag, the shared handler and the capture thread.
class CaptureControl {
 public:
  CaptureControl() = default;
  CaptureControl(CaptureControl&&) = default;
  CaptureControl& operator=(CaptureControl&&) = default;
  ~CaptureControl();

  std::shared_ptr<std::atomic<bool>> halt() const { return halt_; }
  std::shared_ptr<SharedHandler> handler() const { return handler_; }
  CaptureStats stats() const;
  bool has_thread() const { return thread_.joinable(); }
  // The capture thread has ended.
  bool thread_finished() const;
  // Sets the halt flag, posts quit and joins; the capture's result (an error text) or nothing. A second
  // stop, or a stop of an empty control, does nothing and returns nothing.
  std::optional<std::string> stop();

  struct State;  // shared with the capture thread

 private:
  friend std::variant<CaptureControl, std::string> start_capture(
      CaptureSettings, std::function<std::unique_ptr<CaptureHandler>(std::shared_ptr<gfx::Device>,
                                                                     gfx::DeviceContext&)>);
  std::shared_ptr<std::atomic<bool>> halt_;
  std::shared_ptr<SharedHandler> handler_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool joined_ = false;
};

using HandlerFactory =
    std::function<std::unique_ptr<CaptureHandler>(std::shared_ptr<gfx::Device>, gfx::DeviceContext&)>;

// Starts a session on its own capture thread and waits until it runs: the control, or the
// description of the failure.
std::variant<CaptureControl, std::string> start_capture(CaptureSettings settings, HandlerFactory make_handler);

}  // namespace dc::capture::x11
