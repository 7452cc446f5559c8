// Subscriptions as values: the shell keeps running the ones that stay, stops the ones that vanish and starts
// the ones that appear, comparing each slot after every update.
#pragma once

#include "app/control/messages.h"
#include "app/control/state.h"

#include <array>
#include <optional>
#include <string>

namespace dc::control {

struct Subscription {
  enum class Kind {
    None,
    CloseRequests,  // every window's close requests → CloseRequested
    WindowEvents,   // moved, resized, focused → on_event
    Timer,          // `period` → `tick`
    EventStream,    // the backend's event stream of a live broadcast → StreamEventReceived
    FrameTicks,     // about every 16 ms, not tied to painting → `frame` with the instant
  };
  enum class Tick { None, Live, Preview, Login };
  enum class Frame { None, Startup, Vignette, Animation };

  Kind kind = Kind::None;
  Tick tick = Tick::None;
  Frame frame = Frame::None;
  Duration period{};
  std::string api_base, stream_id, host_key;  // EventStream

  bool operator==(const Subscription&) const = default;
  bool empty() const { return kind == Kind::None; }

  static Subscription timer(Tick t, Duration period) { return {Kind::Timer, t, Frame::None, period, {}, {}, {}}; }
  static Subscription frames(Frame f) { return {Kind::FrameTicks, Tick::None, f, {}, {}, {}, {}}; }
  // The message a tick or a frame becomes.
  Message message_at(Instant now) const;
};

using Subscriptions = std::array<Subscription, 9>;

// The nine subscriptions, in a fixed order; those that do not apply are empty.
Subscriptions subscription(const App& app);

// The preview timer's period for a frame rate: 1 s below 2 fps, else 1000 / fps whole milliseconds.
Duration preview_period(std::uint32_t fps);

// True while an eased transition, a fade or a row animation still moves.
bool animating(const App& app, Instant now);

// A window event as the shell sees it.
struct WindowEvent {
  enum class Kind { Moved, Resized, Focused, Unfocused, Other };
  Kind kind = Kind::Other;
  float a = 0, b = 0;  // x and y, or width and height
};
// Only window events become messages: moves, resizes and focus changes.
std::optional<Message> on_event(const WindowEvent& event, WindowId window);

}  // namespace dc::control
