/*
 * Derives from the application state which timers, frame ticks and event sources should be
 * running, and turns their firings into messages. `subscription` fills a fixed array of slots
 * without starting anything; the caller compares it slot by slot with the previous one, so each
 * source must keep its own index. `message_at` converts a timer or frame tick into its message,
 * and `on_event` does the same for window events. `animating` decides whether animation frames are
 * needed at all.
 */
#include "app/control/subscriptions.h"

#include "app/backend/config.h"
#include "app/control/post_step.h"

namespace dc::control {

// The timer tick is examined first, then the frame; a subscription naming neither falls through to
// `AnimationFrame`.
Message Subscription::message_at(Instant now) const {
  switch (tick) {
    case Tick::Live: return msg::LiveTick{};
    case Tick::Preview: return msg::PreviewTick{};
    case Tick::Login: return msg::LoginTick{};
    case Tick::None: break;
  }
  switch (frame) {
    case Frame::Startup: return msg::StartupFrame{now};
    case Frame::Vignette: return msg::VignetteFrame{now};
    case Frame::Animation:
    case Frame::None: break;
  }
  return msg::AnimationFrame{};
}

Duration preview_period(std::uint32_t fps) {
  // The guard also keeps 0 out of the division. Whole-number division shortens the period: 30 fps
  // gives 33 ms, 60 fps gives 16 ms.
  if (fps < 2) return std::chrono::seconds(1);
  return milliseconds(1000 / fps);
}

bool animating(const App& app, Instant now) {
  if (app.phase == BroadcastPhase::Live && app.live) {
    const auto& live = *app.live;
    if (live.change_panel.running(now)) return true;
    // A card marked as leaving counts as moving for as long as it stays in the list; otherwise it
    // counts for 480 ms after appearing.
    for (const auto& c : live.request_cards)
      if (c.leaving || now - c.appeared < milliseconds(480)) return true;
    for (const auto& r : live.viewer_rows)
      if (r.prompt.running(now) || r.leaving || now - r.appeared < milliseconds(360)) return true;
    if (now - live.pause_button.changed < kCaptionGlide || now - live.end_button.changed < kCaptionGlide) return true;
  }
  if (app.kind_switch.running(now) || app.sound_switch.running(now) || app.gpu_switch.running(now) ||
      app.quality_marker.running(now) || app.selection_highlight.transition.running(now))
    return true;
  if (app.selection_highlight.change_at && now - *app.selection_highlight.change_at < milliseconds(160)) return true;
  const auto& t = app.list_transition;
  // The length depends on the rows shown, so a transition stops asking for frames once its time is
  // up, even if its phase has not reached `Done`.
  if (t.phase != ListTransition::Phase::Done && now - t.began < list_transition_length(shown_rows(app))) return true;
  if (app.screen_fade && now - app.screen_fade->at < kScreenFade) return true;
  if (app.ready_since && now - *app.ready_since < milliseconds(880)) return true;
  return false;
}

Subscriptions subscription(const App& app) {
  const Instant now = app.now();
  const bool live = app.phase == BroadcastPhase::Live && app.live.has_value();
  Subscriptions s;
  s[0] = Subscription{Subscription::Kind::CloseRequests};
  s[1] = Subscription{Subscription::Kind::WindowEvents};
  if (live) s[2] = Subscription::timer(Subscription::Tick::Live, std::chrono::seconds(1));
  // Preview ticks need a focused main window, plus either a live broadcast or, outside the live
  // phase, an existing capture.
  bool preview = app.main_window_focused && (live || (app.phase != BroadcastPhase::Live && app.preview_capture));
  if (preview) {
    std::uint32_t fps = live ? app.live->quality.fps : app.selected_quality.fps;
    s[3] = Subscription::timer(Subscription::Tick::Preview, preview_period(fps));
  }
  // Setting `ending` empties this slot, so the event stream stops while the broadcast is still
  // being shut down. The ids take part in the comparison, so a different stream replaces the
  // subscription.
  if (live && !app.live->ending) {
    Subscription stream{Subscription::Kind::EventStream};
    stream.api_base = app.backend ? app.backend->api_base : std::string();
    stream.stream_id = app.live->stream.stream_id;
    stream.host_key = app.live->stream.host_key;
    s[4] = std::move(stream);
  }
  if (app.update_status) s[5] = Subscription::frames(Subscription::Frame::Startup);
  if (app.vignette) s[6] = Subscription::frames(Subscription::Frame::Vignette);
  if (app.login) s[7] = Subscription::timer(Subscription::Tick::Login, milliseconds(80));
  if (animating(app, now)) s[8] = Subscription::frames(Subscription::Frame::Animation);
  return s;
}

std::optional<Message> on_event(const WindowEvent& event, WindowId window) {
  switch (event.kind) {
    case WindowEvent::Kind::Moved: return msg::WindowMovedOrResized{window, Moved{event.a, event.b}};
    case WindowEvent::Kind::Resized: return msg::WindowMovedOrResized{window, Resized{event.a, event.b}};
    case WindowEvent::Kind::Focused: return msg::FocusChanged{true, window};
    case WindowEvent::Kind::Unfocused: return msg::FocusChanged{false, window};
    case WindowEvent::Kind::Other: break;
  }
  return std::nullopt;
}

}  // namespace dc::control
