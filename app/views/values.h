// Pure values the screens draw: sizes, clocks, texts, tile colours, animation curves. No widgets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/control/state.h"
#include "gui/look.h"

namespace dc::ui {

using control::Instant;

// Seconds from a to b (negative when b is earlier).
double seconds_between(Instant a, Instant b);
// x²·(3 − 2x).
double smoothstep(double x);

// The box a w × h frame takes in W × H keeping its aspect: floor of each side, 0 × 0 when any is not positive.
struct FitBox {
  float width = 0, height = 0;
  bool operator==(const FitBox&) const = default;
};
FitBox preview_fit_box(float avail_w, float avail_h, float frame_w, float frame_h);

// "HH:MM:SS" of whole seconds, hours not wrapped.
std::string live_clock(std::int64_t seconds);
// The link with one leading "https://", then one "http://" removed, cut to max characters.
std::string invite_link_text(std::string_view url, std::size_t max_chars);
// The sign-in address: every leading "https://", then every leading "http://" removed, cut to 48.
std::string login_address_text(std::string_view url);
// "1 pedido", "{n} pedidos".
std::string requests_badge(std::size_t n);
// "{:.0} quadros/s descartados", or none below 1 frame a second.
std::optional<std::string> dropped_frames_text(float rate);

// Start-up screen.
struct StartupValues {
  double t = 0;
  float logo_opacity = 0;
  float bob = 0;  // 0..6
};
StartupValues startup_values(const control::App& app);
struct BarSegment {
  float offset = 0, width = 0;
  bool operator==(const BarSegment&) const = default;
};
BarSegment progress_bar(const control::UpdateStatus& status, double t);
std::string update_status_text(const control::UpdateStatus& status);
float vignette_opacity(const control::VignettePlayback& playback);

// Sign-in screens.
struct ScreenDraw {
  control::Screen screen = control::Screen::SignedOut;
  float opacity = 1;
  float offset = 0;
};
ScreenDraw login_screen_draw(const control::App& app, Instant now);
float waiting_dot_alpha(double t);
struct BadgeValues {
  float scale = 1, opacity = 1, uncovered = 34;
};
BadgeValues ready_badge(std::optional<double> t);

// Main window.
bool vignette_holds(const control::App& app);
std::string placeholder_text(const control::App& app);
bool start_enabled(const control::App& app);
struct StatusBadge {
  std::string word;
  gui::Color tone, dot, text;
  bool pulsing = false;
};
StatusBadge status_badge(const control::LiveBroadcast& live, double seconds_live);
float live_dot_alpha(double t);
gui::Color settings_icon_colour(double panel, bool hovered);

// Source picker.
gui::Color tile_colour(std::string_view name);
std::string tile_letter(std::string_view name, std::string_view title);
float selection_pop(double since_change_s);
int kind_switch_weight(double k);

// Quality options: the bottom layer's weights for a marker at column x.
struct MarkerWeights {
  float left_px = 0;
  int left = 0, marker = 1000, right = 0;
  float right_px = 0;
  bool operator==(const MarkerWeights&) const = default;
};
MarkerWeights marker_weights(double column);
float option_mix(const control::App& app, const quality::Quality& preset, Instant now);

// Live panel items.
struct ItemMotion {
  float presence = 1, scale = 1, opacity = 1, offset = 0;
  bool collapsed = false;
};
ItemMotion card_motion(double since_appeared, std::optional<double> since_leaving);
ItemMotion row_motion(double since_appeared, std::optional<double> since_leaving);
std::string removal_question(std::string_view name);

// Change panel.
struct ChangeState {
  bool busy = false, in_progress = false, same_source = true, changed = false, paused = false;
  std::string caption;
  bool enabled = false;
  bool flicker_hint = false;
};
ChangeState change_state(const control::App& app, const control::LiveBroadcast& live);

}  // namespace dc::ui
