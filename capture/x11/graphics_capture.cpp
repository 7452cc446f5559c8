/*
 * Runs one capture session on two threads that hold separate X connections. The capture thread
 * reads X events, the pointer and the item's position, marks a new picture as pending and ticks
 * the delivery thread, which does the grabbing and calls the handler. The two meet in a few
 * atomics, the locked area and the tick counter. The order is set_up, run, then finish, with
 * abandon taking over once an exception escapes. start_capture returns only after set_up has
 * succeeded or failed, and stopping needs both the halt flag and a posted quit, because only the
 * quit ends the loop.
 */
#include "base/log.h"  // before the X11 headers, whose macros clash with its names
#include "capture/x11/graphics_capture.h"

#include "base/runtime.h"
#include "base/webrtc_log.h"
#include "capture/x11/display.h"
#include "capture/x11/screen_grab.h"
#include "capture/x11/windows.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace dc::capture::x11 {

namespace {

constexpr const char* kTarget = "capture::x11";
// Looking the item up is kept to this interval instead of every period, so a vanished window or a
// moved monitor is noticed up to about a quarter of a second late.
constexpr auto kLivenessInterval = std::chrono::milliseconds(250);
constexpr int kCursorMargin = 64;  // pointer images are at most this far from the hot spot here

// The division truncates: 1,234,567 ns becomes 12,345 ticks.
int64_t monotonic_ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

struct Area {
  int x = 0, y = 0;
  uint32_t width = 0, height = 0;
  // The bounds are half-open and signed: with x = 0, width 1920 and margin 64, px from -64 to 1983
  // is near and 1984 is not.
  bool near(int px, int py, int margin) const {
    return px >= x - margin && py >= y - margin && px < x + int(width) + margin && py < y + int(height) + margin;
  }
};

}  // namespace

// ---- MessageQueue ----

bool MessageQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // After close() a message is refused and not kept, so the caller learns that no loop will run
  // it.
  if (closed_) return false;
  messages_.push_back(std::move(fn));
  cv_.notify_all();
  return true;
}

// Quit overtakes messages still queued, since run() tests it first. The flag is never reset, so a
// later run() returns at once.
void MessageQueue::post_quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  cv_.notify_all();
}

void MessageQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  messages_.clear();
}

// The first wake time is now, so idle gets its first call as soon as no message waits. Waiting
// messages go before idle, one per pass.
void MessageQueue::run(const std::function<std::chrono::steady_clock::time_point()>& idle) {
  auto wake = std::chrono::steady_clock::now();
  for (;;) {
    std::function<void()> message;
    {
      std::unique_lock lock(mutex_);
      cv_.wait_until(lock, wake, [&] { return quit_ || !messages_.empty(); });
      if (quit_) return;
      if (!messages_.empty()) {
        message = std::move(messages_.front());
        messages_.pop_front();
      }
    }
    if (message) {
      // Called with the mutex released, so a message may itself post or quit without deadlock.
      message();
      continue;
    }
    // An empty function taken from the queue also ends up here, before its time, so the clock is
    // read again before idle runs.
    if (std::chrono::steady_clock::now() >= wake) wake = idle();
  }
}

// ---- the session ----

struct CaptureControl::State {
  // The control and the capture thread each hold a shared_ptr to this state, so the counters and
  // the result outlive whichever side ends first.
  MessageQueue queue;
  std::mutex result_mutex;
  std::optional<std::string> result;
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> arrived{0}, size_drops{0}, handled{0}, handler_ns{0};

  // The first error wins: a later failure during teardown must not hide the one that caused it.
  // Both threads may call this.
  void store_error(std::string text) {
    std::lock_guard lock(result_mutex);
    if (!result) result = std::move(text);
  }
};

namespace {

class Session {
 public:
  Session(CaptureSettings settings, std::shared_ptr<CaptureControl::State> state,
          std::shared_ptr<std::atomic<bool>> halt, std::shared_ptr<SharedHandler> handler)
      : settings_(settings), state_(std::move(state)), halt_(std::move(halt)), handler_(std::move(handler)) {}

  // Set-up up to the point where the starter is answered; a failure text otherwise.
  std::optional<std::string> set_up(const HandlerFactory& make_handler) {
    std::string error;
    auto display = XDisplay::open(&error);
    if (!display) return error;
    display_.emplace(std::move(*display));
    Display* d = display_->get();

    auto device = gfx::Device::create_default();
    if (!device.ok()) return "D3D11CreateDevice: " + device.error().describe();
    device_ = device.value();

    auto area = item_area();
    if (!area) {
      return settings_.item.is_monitor ? "o monitor " + std::to_string(settings_.item.monitor) + " não existe"
                                       : "a janela " + std::to_string(settings_.item.window) + " não existe";
    }
    // Written without area_mutex_ because the delivery thread does not exist until run().
    area_ = *area;
    frame_width_ = area->width;
    frame_height_ = area->height;
    // Made only once the device and the item exist, and on the capture thread, not on the
    // caller's.
    handler_->handler = make_handler(device_, device_->immediate_context());

    // Pixels are read on a connection of the delivery thread's own.
    auto grab_display = XDisplay::open(&error);
    if (!grab_display) return error;
    auto grab = ScreenGrab::open(std::move(*grab_display), settings_.item.is_monitor ? 0 : settings_.item.window,
                                 &error);
    if (!grab) return error;
    grab_.emplace(std::move(*grab));

    // Changes come from XDamage (with XFixes to read the damaged region); without it every period grabs.
    int err = 0;
    // A monitor has no drawable of its own, so the whole root is watched and damaged() picks out
    // the changes that touch the monitor.
    const ::Window watched = settings_.item.is_monitor ? display_->root() : settings_.item.window;
    if (XDamageQueryExtension(d, &damage_event_, &err) && XFixesQueryExtension(d, &fixes_event_, &err)) {
      trapped(d, [&] {
        // With this report level an event comes only when the damage goes from empty to non-empty,
        // so damaged() has to empty it before another can arrive.
        damage_ = XDamageCreate(d, watched, XDamageReportNonEmpty);
        region_ = XFixesCreateRegion(d, nullptr, 0);
      });
    } else {
      // -1 rules out cursor events, and damage_ staying 0 is what makes run() ask for a frame each
      // period.
      fixes_event_ = -1;
      log::debug(kTarget, "servidor X sem DAMAGE: um quadro a cada período");
    }
    cursor_ = settings_.cursor_capture.value_or(true);
    if (cursor_ && fixes_event_ >= 0) {
      trapped(d, [&] { XFixesSelectCursorInput(d, display_->root(), XFixesDisplayCursorNotifyMask); });
    }
    if (!settings_.item.is_monitor) {
      // StructureNotifyMask brings the configure, map and unmap events that follow_changes() turns
      // into a renewed window pixmap.
      trapped(d, [&] { XSelectInput(d, settings_.item.window, StructureNotifyMask); });
    }
    // A rate of 60 gives a period of about 16.7 ms.
    period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / refresh_rate(*display_)));
    pending_ = true;  // the first frame shows the picture as it is
    return std::nullopt;
  }

  void run() {
    delivery_ = std::thread([this] { deliver_loop(); });
    auto next_check = std::chrono::steady_clock::now() + kLivenessInterval;
    state_->queue.run([&] {
      auto now = std::chrono::steady_clock::now();
      // Once halted, the callback only goes on returning wake times; the loop itself still waits
      // for the quit.
      if (!halt_->load(std::memory_order_relaxed)) {
        if (now >= next_check) {
          next_check = now + kLivenessInterval;
          auto area = item_area();
          if (!area) {
            closed();
            return now + period_;
          }
          std::lock_guard lock(area_mutex_);
          if (settings_.item.is_monitor && (area->x != area_.x || area->y != area_.y || area->width != area_.width ||
                                            area->height != area_.height))
            pending_ = true;  // a monitor that moved or changed size shows another part of the root
          area_ = *area;
        }
        follow_changes();
        // Changes the handler declined stay pending, so they produce a tick again in each
        // following period until a frame is taken.
        if (pending_.load() || damage_ == 0) {
          if (damage_ == 0) pending_ = true;
          {
            std::lock_guard lock(delivery_mutex_);
            ++ticks_;
          }
          delivery_cv_.notify_all();
        }
      }
      return now + period_;
    });
    // The delivery thread is joined before run() returns, so finish() can destroy grab_ with
    // nobody else using it. If the loop throws instead, abandon() does the join.
    stop_delivery();
  }

  // After a lost connection: nothing may touch the display again.
  void abandon() {
    // Joining comes first because the delivery thread may be in the middle of a grab on grab_.
    stop_delivery();
    if (grab_) grab_->abandon();
    if (display_) display_->abandon();
  }

  // Also runs after a failed set_up(), so the display, the damage and the region may each be
  // absent.
  void finish() {
    // A server that went away unnoticed throws ConnectionLost here.
    if (display_ && display_->get()) {
      Display* d = display_->get();
      trapped(d, [&] {
        if (damage_) XDamageDestroy(d, damage_);
        if (region_) XFixesDestroyRegion(d, region_);
      });
      damage_ = 0;
      region_ = 0;
      XSync(d, False);
    }
    grab_.reset();
    display_.reset();
  }

 private:
  // Gives root coordinates, or nullopt when the item is gone. A failed monitor listing counts as
  // gone too, and during run() that closes the session.
  std::optional<Area> item_area() {
    if (settings_.item.is_monitor) {
      auto monitors = enum_monitors(*display_, nullptr);
      if (!monitors) return std::nullopt;
      for (const auto& m : *monitors) {
        if (static_cast<uint32_t>(m.name_atom) == settings_.item.monitor) return Area{m.x, m.y, m.width, m.height};
      }
      return std::nullopt;
    }
    auto rect = window_rect(*display_, settings_.item.window);
    if (!rect) return std::nullopt;
    return Area{rect->x, rect->y, rect->width, rect->height};
  }

  // Reads the X events of one period: damage inside the item, a window that changed, the pointer.
  void follow_changes() {
    Display* d = display_->get();
    // XPending reports what is there without blocking, so the period's events are drained and the
    // loop keeps its pace.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (damage_ && e.type == damage_event_ + XDamageNotify) {
        damaged();
      } else if (fixes_event_ >= 0 && e.type == fixes_event_ + XFixesCursorNotify) {
        // A new pointer shape matters only if the pointer was near the item at the last query.
        if (cursor_ && pointer_near_) pending_ = true;
      } else if (e.type == ConfigureNotify || e.type == MapNotify || e.type == UnmapNotify) {
        if (!settings_.item.is_monitor) {
          // A resize or a remap gives the window a new backing pixmap, so the delivery thread must
          // name it again before the next grab.
          window_changed_ = true;
          pending_ = true;
        }
      }
    }
    if (!cursor_) return;
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False means the pointer is on another screen; the last known position is then kept.
    if (!XQueryPointer(d, display_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
    Area area;
    {
      std::lock_guard lock(area_mutex_);
      area = area_;
    }
    bool near = area.near(rx, ry, kCursorMargin);
    // The old nearness counts as well, so a pointer that leaves gets one more frame that no longer
    // shows it. With an area from 0 to 1920, a move from 1980 to 1990 goes from near to far and
    // still sets pending_. The first query only records a position.
    if (pointer_known_ && (rx != pointer_x_ || ry != pointer_y_) && (near || pointer_near_)) pending_ = true;
    pointer_known_ = true;
    pointer_x_ = rx;
    pointer_y_ = ry;
    pointer_near_ = near;
  }

  void damaged() {
    Display* d = display_->get();
    // Moves all accumulated damage into region_ and empties it. Window captures don't read the
    // region but still need this step, or no further event would come.
    XDamageSubtract(d, damage_, 0, region_);
    if (!settings_.item.is_monitor) {
      pending_ = true;
      return;
    }
    Area area;
    {
      std::lock_guard lock(area_mutex_);
      area = area_;
    }
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, region_, &count);
    for (int i = 0; i < count; ++i) {
      const auto& r = rects[i];
      // Half-open overlap test: for a monitor at x = 1920, a rectangle at 1900 with width 20 ends
      // at 1920 and does not count.
      if (r.x < area.x + int(area.width) && r.x + int(r.width) > area.x && r.y < area.y + int(area.height) &&
          r.y + int(r.height) > area.y) {
        pending_ = true;
        break;
      }
    }
    if (rects) XFree(rects);
  }

  void closed() {
    // The exchange lets on_closed() run at most once, and not at all when a stop or a failure has
    // already set the flag.
    if (halt_->exchange(true)) return;
    {
      std::lock_guard lock(handler_->mutex);
      if (handler_->handler) {
        if (auto e = handler_->handler->on_closed()) state_->store_error(*e);
      }
    }
    state_->queue.post_quit();
  }

  // The error is stored before the quit is posted, so it is in place by the time stop() has joined
  // and reads it.
  void fail(std::string text) {
    state_->store_error(std::move(text));
    halt_->store(true);
    state_->queue.post_quit();
  }

  // An exception leaving a thread function would end the process, so failures are caught here and
  // handed to the capture thread through fail().
  void deliver_loop() {
    dc::set_thread_name("capture-frames");
    uint64_t seen = 0;
    try {
      for (;;) {
        {
          std::unique_lock lock(delivery_mutex_);
          // Comparing counters merges ticks missed during a slow frame: with seen at 5 and ticks_
          // at 8, one pass follows and seen becomes 8.
          delivery_cv_.wait(lock, [&] { return stop_delivery_ || ticks_ != seen; });
          if (stop_delivery_) return;
          seen = ticks_;
        }
        // A tick may be left over from a change that the previous pass already took.
        if (halt_->load(std::memory_order_relaxed) || !pending_.load()) continue;
        deliver_one();
      }
    } catch (const ConnectionLost& e) {
      grab_->abandon();
      fail(e.what());
    } catch (const std::exception& e) {
      fail(std::string("falha inesperada: ") + e.what());
    }
  }

  // One frame: asked for, grabbed, handed to the handler with the shared-memory image itself.
  void deliver_one() {
    // Held from the size check through the handler call, so on_closed() waits for a frame in
    // progress and cannot overlap it.
    std::lock_guard lock(handler_->mutex);
    if (window_changed_.exchange(false)) grab_->window_changed();
    Area area;
    {
      std::lock_guard area_lock(area_mutex_);
      area = area_;
    }
    auto size = grab_->next_size(area.width, area.height);
    if (!size) {
      pending_ = false;  // nothing to read until the window shows again
      return;
    }
    // pending_ is left set here, so a change from 800x600 to 1024x768 costs one dropped frame and
    // the next tick grabs at the new size.
    if (size->first != frame_width_ || size->second != frame_height_) {
      // The content size changed: this frame is dropped and the next ones have the new size.
      state_->arrived++;
      state_->size_drops++;
      frame_width_ = size->first;
      frame_height_ = size->second;
      return;
    }
    if (!handler_->handler->frame_wanted()) return;  // the changes stay pending
    // Cleared before the grab: damage that arrives while pixels are being read sets it again and
    // gets a frame of its own.
    pending_ = false;
    const int64_t grabbed_at = monotonic_ticks();  // the frame's time: when the screen was read
    auto image = grab_->grab(area.x, area.y, area.width, area.height);
    if (!image) return;
    state_->arrived++;
    if (image->width != frame_width_ || image->height != frame_height_) {
      state_->size_drops++;  // resized between the two looks: dropped as well
      frame_width_ = image->width;
      frame_height_ = image->height;
      pending_ = true;
      return;
    }
    if (cursor_) grab_->draw_cursor(*image, area.x, area.y);
    ArrivedFrame frame;
    frame.width = image->width;
    frame.height = image->height;
    frame.system_relative_time = grabbed_at;
    frame.pixels = image->data;
    frame.pixels_stride = image->stride;
    frame.admitted = true;
    auto t0 = std::chrono::steady_clock::now();
    auto error = handler_->handler->on_frame_arrived(frame, device_->immediate_context());
    // Covers the handler call alone, not the grab or the cursor, so handler_ns divided by handled
    // is the mean handler time.
    state_->handler_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    state_->handled++;
    if (error) fail(*error);
  }

  // May run twice, or before the thread was started; joinable() makes those calls harmless. The
  // flag is set under the mutex so that the waiting thread cannot miss it between its test and its
  // sleep.
  void stop_delivery() {
    {
      std::lock_guard lock(delivery_mutex_);
      stop_delivery_ = true;
    }
    delivery_cv_.notify_all();
    if (delivery_.joinable()) delivery_.join();
  }

  CaptureSettings settings_;
  std::shared_ptr<CaptureControl::State> state_;
  std::shared_ptr<std::atomic<bool>> halt_;
  std::shared_ptr<SharedHandler> handler_;
  std::optional<XDisplay> display_;  // the capture thread's connection: events, damage, pointer
  std::shared_ptr<gfx::Device> device_;
  std::chrono::steady_clock::duration period_ = std::chrono::milliseconds(16);
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = 0;
  int fixes_event_ = -1;
  bool cursor_ = true;
  bool pointer_known_ = false, pointer_near_ = false;
  int pointer_x_ = 0, pointer_y_ = 0;

  // Guards area_, which the capture thread refreshes while the delivery thread copies it for each
  // frame.
  std::mutex area_mutex_;
  Area area_;  // the item's place on the root and its size

  // Set by the capture thread, taken by the delivery thread.
  std::atomic<bool> pending_{false};
  std::atomic<bool> window_changed_{false};

  // Delivery thread only (after set-up).
  std::optional<ScreenGrab> grab_;
  uint32_t frame_width_ = 0, frame_height_ = 0;

  std::thread delivery_;
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  uint64_t ticks_ = 0;
  bool stop_delivery_ = false;
};

}  // namespace

// A moved-from or already stopped control has no joinable thread and is skipped. The result of a
// stop made here is discarded.
CaptureControl::~CaptureControl() {
  if (thread_.joinable()) stop();
}

CaptureStats CaptureControl::stats() const {
  if (!state_) return {};
  // Each counter is loaded separately, so values read during a capture may not belong to the same
  // frame.
  return CaptureStats{state_->arrived.load(), state_->size_drops.load(), state_->handled.load(),
                      state_->handler_ns.load()};
}

bool CaptureControl::thread_finished() const { return !state_ || state_->finished.load(); }

std::optional<std::string> CaptureControl::stop() {
  // An empty (moved-from) control has nothing to stop; a stopped one has already given its result.
  if (!state_ || joined_) return std::nullopt;
  if (halt_) halt_->store(true, std::memory_order_relaxed);
  if (!thread_.joinable()) return "a captura não tem thread";
  state_->queue.post_quit();
  thread_.join();
  joined_ = true;
  std::lock_guard lock(state_->result_mutex);
  return state_->result;
}

// The promises carry the answer from the capture thread. If set_up() fails they are destroyed
// unset along with the thread's function, which makes get() throw future_error and wakes the
// caller without a separate failure signal.
std::variant<CaptureControl, std::string> start_capture(CaptureSettings settings, HandlerFactory make_handler) {
  log::route_webrtc_log();  // the X error traps are libwebrtc's
  auto state = std::make_shared<CaptureControl::State>();
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto handler = std::make_shared<SharedHandler>();
  std::promise<std::shared_ptr<std::atomic<bool>>> halt_promise;
  std::promise<std::shared_ptr<SharedHandler>> handler_promise;
  auto halt_future = halt_promise.get_future();
  auto handler_future = handler_promise.get_future();

  std::thread thread([settings, make_handler = std::move(make_handler), state, halt, handler,
                      halt_promise = std::move(halt_promise), handler_promise = std::move(handler_promise)]() mutable {
    dc::set_thread_name("capture-video");
    Session session(settings, state, halt, handler);
    try {
      if (auto error = session.set_up(make_handler)) {
        state->store_error(*error);
      } else {
        halt_promise.set_value(halt);
        handler_promise.set_value(handler);
        session.run();
      }
      // Inside the try because finish() can itself find the connection lost, in which case
      // abandon() drops it.
      session.finish();
    } catch (const ConnectionLost& e) {
      state->store_error(e.what());
      session.abandon();
      halt->store(true);
    } catch (const std::exception& e) {
      state->store_error(std::string("falha inesperada: ") + e.what());
      session.abandon();
      halt->store(true);
    }
    // The queue closes before finished is set, so whoever sees finished also finds post() refusing
    // messages.
    state->queue.close();
    state->finished = true;
  });

  try {
    halt_future.get();
    handler_future.get();
  } catch (const std::future_error&) {
    // The join is needed before the thread object is destroyed, and it also guarantees that the
    // error text has been stored.
    thread.join();
    std::lock_guard lock(state->result_mutex);
    return state->result.value_or("a thread de captura terminou sem responder");
  }
  CaptureControl control;
  control.halt_ = halt;
  control.handler_ = handler;
  control.state_ = state;
  control.thread_ = std::move(thread);
  return control;
}

}  // namespace dc::capture::x11
