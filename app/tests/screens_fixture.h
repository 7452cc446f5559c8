// Application states with realistic data for the screens' tests and the offscreen pictures.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/control/state.h"
#include "base/clock.h"
#include "gui/ui.h"

namespace dc::ui::fixture {

// A state on its own fake clock (kept alive with it).
struct Scene {
  std::unique_ptr<FakeClock> clock = std::make_unique<FakeClock>();
  control::App app;
  control::WindowId main_window = 7;
  control::Instant now() const { return clock->now(); }
  // Runs the post-step, lets `settle` pass, runs it again.
  void settle(std::chrono::milliseconds settle = std::chrono::milliseconds(2000));
};

// Signed in, idle, 12 screens and 8 windows (5 with icons), 8 presets, a preview picture, focused.
std::unique_ptr<Scene> idle();
// Live from idle(): 3 pending requests, 5 viewers (4 admitted guests), connected.
std::unique_ptr<Scene> live();
// The start-up window's state.
std::unique_ptr<Scene> startup(control::UpdateStatus status, double seconds);

std::vector<quality::Quality> eight_presets();
control::Image picture(int width, int height, std::uint32_t seed);

// Named states, each ready to draw, with the window it is drawn in and that window's size.
struct Shot {
  std::string name;
  std::function<std::unique_ptr<Scene>()> make;
  bool startup_window = false;
};
std::vector<Shot> shots();

// The view laid out in a window of the given size, sensors answered once (as the window would).
struct Drawn {
  std::unique_ptr<Scene> scene;
  std::unique_ptr<gui::Ui> ui;
  gui::Element root;
};
Drawn draw(std::unique_ptr<Scene> scene, bool startup_window, QSizeF size);
QSizeF window_size(bool startup_window);

}  // namespace dc::ui::fixture

namespace dc::ui::fixture {
// Makes the process's QGuiApplication once (fonts and text measuring need it).
void ensure_qt();
}  // namespace dc::ui::fixture
