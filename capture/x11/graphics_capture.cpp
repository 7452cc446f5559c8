#include "base/log.h"  // before the X11 headers, whose macros clash with its names
#include "capture/x11/graphics_capture.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/runtime.h"
#include "base/webrtc_log.h"
#include "capture/x11/display.h"
#include "capture/x11/windows.h"
#include "modules/desktop_capture/desktop_and_cursor_composer.h"
#include "modules/desktop_capture/desktop_capture_options.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/desktop_frame.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace dc::capture::x11 {

namespace {

constexpr const char* kTarget = "capture::x11";
constexpr auto kLivenessInterval = std::chrono::milliseconds(250);

bool has_damage(Display* display) {
  int event = 0, error = 0;
  return XDamageQueryExtension(display, &event, &error) && XFixesQueryExtension(display, &event, &error);
}

// One row of BGRX pixels copied with alpha set to 255 (X leaves the padding byte undefined).
void copy_row_opaque(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 16 <= width; x += 16) {
    const auto* s = reinterpret_cast<const __m128i*>(src + size_t(x) * 4);
    auto* d = reinterpret_cast<__m128i*>(dst + size_t(x) * 4);
    __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1), c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, _mm_or_si128(a, alpha));
    _mm_storeu_si128(d + 1, _mm_or_si128(b, alpha));
    _mm_storeu_si128(d + 2, _mm_or_si128(c, alpha));
    _mm_storeu_si128(d + 3, _mm_or_si128(e, alpha));
  }
#endif
  for (; x < width; ++x) {
    uint32_t px;
    std::memcpy(&px, src + size_t(x) * 4, 4);
    px |= 0xFF000000u;
    std::memcpy(dst + size_t(x) * 4, &px, 4);
  }
}

int64_t monotonic_ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// One buffer: the surface frames are written into, busy while a frame holds it.
class FramePool {
 public:
  FramePool(std::shared_ptr<gfx::Device> device) : device_(std::move(device)) {}

  std::optional<std::string> create(uint32_t w, uint32_t h) {
    gfx::Texture2DDesc desc;
    desc.width = std::max(1u, w);
    desc.height = std::max(1u, h);
    desc.format = gfx::Format::B8G8R8A8Unorm;
    desc.usage = gfx::Usage::Default;
    desc.bind_flags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
    auto t = device_->create_texture_2d(desc);
    if (!t.ok()) return "CreateTexture2D (pool de quadros): " + t.error().describe();
    std::lock_guard lock(mutex_);
    surface_ = t.value();
    width_ = w;
    height_ = h;
    return std::nullopt;
  }
  bool busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
  }
  // Marks the buffer busy and hands out the surface when the size matches.
  std::shared_ptr<gfx::Texture2D> acquire(uint32_t w, uint32_t h) {
    std::lock_guard lock(mutex_);
    busy_ = true;
    return (w == width_ && h == height_) ? surface_ : nullptr;
  }
  void release() {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  bool same_size(uint32_t w, uint32_t h) const {
    std::lock_guard lock(mutex_);
    return w == width_ && h == height_;
  }

 private:
  std::shared_ptr<gfx::Device> device_;
  mutable std::mutex mutex_;
  std::shared_ptr<gfx::Texture2D> surface_;
  uint32_t width_ = 0, height_ = 0;
  bool busy_ = false;
};

}  // namespace

// ---- MessageQueue ----

bool MessageQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  messages_.push_back(std::move(fn));
  cv_.notify_all();
  return true;
}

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
      message();
      continue;
    }
    if (std::chrono::steady_clock::now() >= wake) wake = idle();
  }
}

// ---- the session ----

struct CaptureControl::State {
  MessageQueue queue;
  std::mutex result_mutex;
  std::optional<std::string> result;
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> arrived{0}, size_drops{0}, handled{0}, handler_ns{0};

  void store_error(std::string text) {
    std::lock_guard lock(result_mutex);
    if (!result) result = std::move(text);
  }
};

namespace {

class Session : public webrtc::DesktopCapturer::Callback {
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

    auto device = gfx::Device::create_default();
    if (!device.ok()) return "D3D11CreateDevice: " + device.error().describe();
    device_ = device.value();

    auto size = item_size();
    if (!size) {
      return settings_.item.is_monitor ? "o monitor " + std::to_string(settings_.item.monitor) + " não existe"
                                       : "a janela " + std::to_string(settings_.item.window) + " não existe";
    }
    handler_->handler = make_handler(device_, device_->immediate_context());
    pool_.emplace(device_);
    if (auto e = pool_->create(size->first, size->second)) return e;

    auto options = webrtc::DesktopCaptureOptions::CreateDefault();
    if (!options.x_display()) return "não foi possível abrir o display X para a captura";
    // A screen with XDamage (and XFixes to read its regions) reports what was drawn; a block-by-block
    // comparison of whole frames on top of it costs more than it saves. Windows, and screens without
    // damage reports, are compared.
    options.set_use_update_notifications(true);
    options.set_detect_updated_region(!settings_.item.is_monitor || !has_damage(display_->get()));
    if (settings_.item.is_monitor) {
      capturer_ = webrtc::DesktopCapturer::CreateScreenCapturer(options);
    } else {
      capturer_ = webrtc::DesktopCapturer::CreateWindowCapturer(options);
    }
    if (!capturer_) return "não foi possível criar o capturador X11";
    webrtc::DesktopCapturer::SourceId source = settings_.item.is_monitor
                                                   ? static_cast<webrtc::DesktopCapturer::SourceId>(settings_.item.monitor)
                                                   : static_cast<webrtc::DesktopCapturer::SourceId>(settings_.item.window);
    if (!capturer_->SelectSource(source)) return "o capturador X11 recusou a fonte";
    if (settings_.cursor_capture.value_or(true)) {
      capturer_ = std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(capturer_), options);
    }
    capturer_->Start(this);
    period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / refresh_rate(*display_)));
    return std::nullopt;
  }

  void run() {
    delivery_ = std::thread([this] { deliver_loop(); });
    auto next_check = std::chrono::steady_clock::now() + kLivenessInterval;
    state_->queue.run([&] {
      auto now = std::chrono::steady_clock::now();
      if (!halt_->load(std::memory_order_relaxed)) {
        if (now >= next_check) {
          next_check = now + kLivenessInterval;
          if (!item_size()) {
            closed();
            return now + period_;
          }
        }
        if (!pool_->busy()) {
          grab_started_ = monotonic_ticks();  // the frame's time: when the screen was read
          capturer_->CaptureFrame();
        }
      }
      return now + period_;
    });
    stop_delivery();
  }

  // After a lost connection: nothing may touch the display again. The capturer is parked, never
  // destroyed (its own connection is dead too); the list keeps it reachable for leak checkers.
  void abandon() {
    stop_delivery();
    if (capturer_) {
      static auto* parked = new std::vector<webrtc::DesktopCapturer*>;
      static std::mutex parked_mutex;
      std::lock_guard lock(parked_mutex);
      parked->push_back(capturer_.release());
    }
    if (display_) display_->abandon();
  }

  void finish() {
    // A server that went away unnoticed throws ConnectionLost here, and the capturer is parked.
    if (display_ && display_->get()) XSync(display_->get(), False);
    capturer_.reset();
    display_.reset();
  }

  void OnCaptureResult(webrtc::DesktopCapturer::Result result, std::unique_ptr<webrtc::DesktopFrame> frame) override {
    using R = webrtc::DesktopCapturer::Result;
    if (halt_->load(std::memory_order_relaxed)) return;
    if (result == R::ERROR_PERMANENT) {
      closed();
      return;
    }
    if (result != R::SUCCESS || !frame) {
      if (!settings_.item.is_monitor && !is_window(*display_, settings_.item.window)) closed();
      return;
    }
    bool forced = force_next_.exchange(false);
    if (frame->updated_region().is_empty() && !forced) return;
    auto w = static_cast<uint32_t>(frame->size().width());
    auto h = static_cast<uint32_t>(frame->size().height());
    ArrivedFrame arrived;
    arrived.width = w;
    arrived.height = h;
    arrived.system_relative_time = grab_started_;
    arrived.surface = pool_->acquire(w, h);
    if (arrived.surface) {
      uint8_t* dst = arrived.surface->discard_subresource_data(0);  // every row is written below
      uint32_t pitch = arrived.surface->row_pitch();
      for (uint32_t y = 0; y < h; ++y) copy_row_opaque(frame->data() + size_t(y) * frame->stride(), dst + size_t(y) * pitch, w);
    }
    {
      std::lock_guard lock(delivery_mutex_);
      pending_ = std::move(arrived);
    }
    delivery_cv_.notify_all();
  }

 private:
  std::optional<std::pair<uint32_t, uint32_t>> item_size() {
    if (settings_.item.is_monitor) {
      auto monitors = enum_monitors(*display_, nullptr);
      if (!monitors) return std::nullopt;
      for (const auto& m : *monitors) {
        if (static_cast<uint32_t>(m.name_atom) == settings_.item.monitor) return std::pair{m.width, m.height};
      }
      return std::nullopt;
    }
    auto rect = window_rect(*display_, settings_.item.window);
    if (!rect) return std::nullopt;
    return std::pair{rect->width, rect->height};
  }

  void closed() {
    if (halt_->exchange(true)) return;
    {
      std::lock_guard lock(handler_->mutex);
      if (handler_->handler) {
        if (auto e = handler_->handler->on_closed()) state_->store_error(*e);
      }
    }
    state_->queue.post_quit();
  }

  void deliver_loop() {
    dc::set_thread_name("capture-frames");
    for (;;) {
      ArrivedFrame frame;
      {
        std::unique_lock lock(delivery_mutex_);
        delivery_cv_.wait(lock, [&] { return stop_delivery_ || pending_.has_value(); });
        if (stop_delivery_) return;
        frame = std::move(*pending_);
        pending_.reset();
      }
      state_->arrived++;
      if (!halt_->load(std::memory_order_relaxed)) {
        if (!frame.surface) {
          state_->size_drops++;
          // The content size changed: a new pool of the new size, and this frame is dropped.
          if (auto e = pool_->create(frame.width, frame.height)) {
            state_->store_error(*e);
            halt_->store(true);
            state_->queue.post_quit();
          }
          force_next_ = true;
        } else {
          std::optional<std::string> error;
          {
            std::lock_guard lock(handler_->mutex);
            auto t0 = std::chrono::steady_clock::now();
            error = handler_->handler->on_frame_arrived(frame, device_->immediate_context());
            state_->handler_ns += static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
            state_->handled++;
          }
          if (error) {
            state_->store_error(*error);
            halt_->store(true);
            state_->queue.post_quit();
          }
        }
      }
      frame.surface.reset();
      pool_->release();
    }
  }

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
  std::optional<XDisplay> display_;
  std::shared_ptr<gfx::Device> device_;
  std::optional<FramePool> pool_;
  std::unique_ptr<webrtc::DesktopCapturer> capturer_;
  std::chrono::steady_clock::duration period_ = std::chrono::milliseconds(16);
  std::atomic<bool> force_next_{false};
  int64_t grab_started_ = 0;  // capture thread only; OnCaptureResult runs inside CaptureFrame

  std::thread delivery_;
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  std::optional<ArrivedFrame> pending_;
  bool stop_delivery_ = false;
};

}  // namespace

CaptureControl::~CaptureControl() {
  if (thread_.joinable()) stop();
}

CaptureStats CaptureControl::stats() const {
  if (!state_) return {};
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

std::variant<CaptureControl, std::string> start_capture(CaptureSettings settings, HandlerFactory make_handler) {
  log::route_webrtc_log();  // the capturers below are libwebrtc's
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
    state->queue.close();
    state->finished = true;
  });

  try {
    halt_future.get();
    handler_future.get();
  } catch (const std::future_error&) {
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
