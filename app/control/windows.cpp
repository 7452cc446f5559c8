// Window handlers: close requests, geometry, the start-up window and the update check.
#include "app/control/update.h"

#include <cmath>

namespace dc::control {
namespace {

// The preview stop is placed ahead of the exit in the chain.
Command exit_after_preview_stop(App& app) { return Command::chain({stop_preview(app), Command::exit()}); }

// Closing any window other than the main one, or closing before a main window exists, exits the
// program. For the main window the geometry is saved first and the broadcast phase then decides.
Command on_close_requested(App& app, WindowId window) {
  if (!app.main_window || window != *app.main_window) return exit_after_preview_stop(app);
  save_window_geometry(app);
  switch (app.phase) {
    case BroadcastPhase::Idle: return exit_after_preview_stop(app);
    // A start in progress is not interrupted; the wish to close is only noted in
    // close_after_start.
    case BroadcastPhase::Starting: app.close_after_start = true; return {};
    case BroadcastPhase::Live:
      // A repeated close request while the broadcast is already ending does nothing, so the end is
      // not started twice.
      if (app.live && !app.live->ending) return end_broadcast(app, true);
      return {};
  }
  return {};
}

// Records the start-up window's frame times and opens the main window once ready_for_main_window
// agrees. An empty update_status means the start-up window is finished, so late frames are
// ignored.
Command on_startup_frame(App& app, Instant at) {
  if (!app.update_status) return {};
  if (!app.startup_first_frame) app.startup_first_frame = at;
  app.startup_last_frame = at;
  if (!ready_for_main_window(app) || app.main_window) return {};
  WindowId id = next_window_id();
  // The id is stored before the window is opened, so the next start-up frame sees main_window set
  // and does not open a second one.
  app.main_window = id;
  WindowSettings settings = main_window_settings(app.window_geometry, app.ports.displays.get());
  settings.icon = app.window_icon;
  // The message made here leads to handle_window_group, which clears update_status and closes the
  // start-up window.
  action::OpenWindow open{id, std::move(settings), []() -> std::optional<Message> { return msg::CloseStartupWindow{}; }};
  return Action{std::move(open)};
}

}  // namespace

void track_window_geometry(App& app, bool maximized, const WindowChange& change) {
  if (!app.window_geometry) app.window_geometry = settings::WindowGeometry{1180, 740, std::nullopt, std::nullopt, false};
  auto& g = *app.window_geometry;
  g.maximized = maximized;
  // While maximized only the flag changes, so the size and position of the normal window survive
  // for the next start.
  if (maximized) return;
  if (auto* moved = std::get_if<Moved>(&change)) {
    // A move with either coordinate at or below -30000 is dropped whole: (-32000, 100) changes
    // neither x nor y.
    if (moved->x > -30000 && moved->y > -30000) {
      g.x = moved->x;
      g.y = moved->y;
    }
  } else if (auto* size = std::get_if<Resized>(&change)) {
    if (size->width >= 1 && size->height >= 1) {
      g.width = size->width;
      g.height = size->height;
    }
  }
}

// The window's top 32 units as a pixel rectangle, used to test whether a saved position is on a
// monitor. With x 100, y 50, width 1180 and scale 1.5 it gives left 150, top 75, right 1920,
// bottom 123. A scale below 1 counts as 1.
PixelRect title_strip(float x, float y, float width, double scale) {
  const double s = std::max(scale, 1.0);
  auto px = [](double v) -> std::int32_t {
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // half away from zero
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined.
    if (r >= 2147483647.0) return 2147483647;
    if (r <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(r);
  };
  return PixelRect{px(double(x) * s), px(double(y) * s), px((double(x) + width) * s), px((double(y) + 32) * s)};
}

// The updater is captured by value, so the task does not refer back to app. The callback holds ctx
// by reference and is therefore only valid while the task runs.
Command start_updater(const App& app) {
  auto updater = app.ports.updater;
  if (!updater) return {};
  return Command{Task{"start_updater", [updater](TaskContext& ctx) {
                        updater->run([&ctx](UpdateStatus s) { ctx.send(msg::UpdaterProgress{std::move(s)}); });
                      }}};
}

// Starts from the defaults and takes over saved values only where they are usable. Size and
// position are judged separately, so a bad position does not discard a good size.
WindowSettings main_window_settings(const std::optional<settings::WindowGeometry>& geometry,
                                    const Displays* displays) {
  WindowSettings s;
  s.width = 1180;
  s.height = 740;
  s.min_width = 960;
  s.min_height = 600;
  if (!geometry) return s;
  if (std::isfinite(geometry->width) && std::isfinite(geometry->height)) {
    // Raises a small saved size to the minimum: 800 × 700 becomes 960 × 700.
    s.width = std::max(geometry->width, 960.f);
    s.height = std::max(geometry->height, 600.f);
  }
  if (geometry->x && geometry->y && std::isfinite(*geometry->x) && std::isfinite(*geometry->y)) {
    // Without display information the saved position is accepted unchecked. With it, a title strip
    // that touches no monitor leaves x and y unset.
    bool on_monitor = true;
    if (displays)
      on_monitor = displays->monitor_at(title_strip(*geometry->x, *geometry->y, geometry->width, displays->system_scale()));
    if (on_monitor) {
      s.x = geometry->x;
      s.y = geometry->y;
    }
  }
  s.maximized = geometry->maximized;
  return s;
}

void save_window_geometry(App& app) {
  if (!app.window_geometry) return;
  // Skips the write when the stored geometry is already the same.
  if (app.settings.window && *app.settings.window == *app.window_geometry) return;
  app.settings.window = app.window_geometry;
  save_settings(app);
}

bool ready_for_main_window(const App& app) {
  if (!app.startup_first_frame || !app.startup_last_frame) return false;
  // Held at zero or more in case the last time lies before the first.
  Duration elapsed = std::max(Duration::zero(), *app.startup_last_frame - *app.startup_first_frame);
  if (elapsed < milliseconds(1600)) return false;
  if (!app.update_status || app.update_status->kind != UpdateStatus::Kind::UpToDate) return false;
  // The source list is waited for up to six seconds. Listed after 2 s, the window may open at 2 s;
  // not listed at all, it opens at 6 s, provided the update status is UpToDate.
  return app.sources_listed_once || elapsed >= std::chrono::seconds(6);
}

std::optional<Command> handle_window_group(App& app, Message& message) {
  if (auto* m = std::get_if<msg::CloseRequested>(&message)) return on_close_requested(app, m->window);
  if (std::holds_alternative<msg::CloseStartupWindow>(message)) {
    // Remembered before the reset, so a second CloseStartupWindow does not ask to close the window
    // again.
    bool had = app.update_status.has_value();
    app.update_status.reset();
    if (!had) return Command{};
    return Command{Action{action::CloseWindow{app.startup_window}}};
  }
  if (auto* m = std::get_if<msg::WindowMovedOrResized>(&message)) {
    if (!app.main_window || m->window != *app.main_window) return Command{};
    // Copied because the query's answer comes after this message is gone. The change travels with
    // the maximized flag into WindowGeometryChanged, where track_window_geometry applies both
    // together.
    WindowChange change = m->change;
    return Command{Action{action::QueryMaximized{m->window, [change](bool maximized) -> Message {
                                                   return msg::WindowGeometryChanged{maximized, change};
                                                 }}}};
  }
  if (auto* m = std::get_if<msg::WindowGeometryChanged>(&message)) {
    track_window_geometry(app, m->maximized, m->change);
    return Command{};
  }
  if (auto* m = std::get_if<msg::StartupFrame>(&message)) return on_startup_frame(app, m->at);
  if (auto* m = std::get_if<msg::UpdaterProgress>(&message)) {
    // Progress does not bring back a status that was already cleared, yet ReadyToInstall below
    // exits in either case.
    if (app.update_status) app.update_status = m->item;
    if (m->item.kind == UpdateStatus::Kind::ReadyToInstall) return exit_after_preview_stop(app);
    return Command{};
  }
  if (std::holds_alternative<msg::RetryUpdate>(message)) {
    if (app.update_status) app.update_status = UpdateStatus{};
    return start_updater(app);
  }
  if (std::holds_alternative<msg::CloseApp>(message)) return exit_after_preview_stop(app);
  return std::nullopt;
}

}  // namespace dc::control
