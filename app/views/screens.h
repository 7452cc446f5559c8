// The screens of both windows: each a pure function of the application state that returns a widget tree
// whose buttons emit `control::Message` values (wrapped in the toolkit's message type).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "app/control/messages.h"
#include "app/control/state.h"
#include "gui/element.h"

namespace dc::ui {

using control::App;
using control::LiveBroadcast;

// A control message as the toolkit carries it.
inline gui::Message to_gui(control::Message m) { return gui::Message(std::move(m)); }

// What a window shows: the start-up screen, or the main content with the vignette over it.
gui::Element view(const App& app, control::WindowId window);
gui::Element startup_screen(const App& app);
gui::Element vignette_overlay(const control::VignettePlayback& playback);

gui::Element login_view(const App& app);
gui::Element main_view(const App& app);
gui::Element side_panel(gui::Element content);
gui::Element caption_button(const control::CaptionButton& state, gui::Color text, gui::Color border,
                            control::Message message, control::Instant now);

gui::Element preview_panel(const App& app, std::optional<capture::CaptureTarget> target, std::string placeholder,
                           gui::Color border);
gui::Element paused_view(const App& app, const gui::ImageHandle& image, float radius);
// The info text of the preview header: the matching row's title and the picture's size.
std::string preview_info(const App& app, const std::optional<capture::CaptureTarget>& target);
// Replaceable for tests: whether a window is minimized.
extern std::function<bool(capture::WindowHandle)> window_minimized;

gui::Element source_picker(const App& app, bool locked);
gui::Element quality_options(const App& app, const std::vector<quality::Quality>& offered,
                             const quality::Quality& chosen, bool interactive);

struct AnimatedItem {
  float presence = 1, scale = 1, opacity = 1, offset = 0;
  bool collapsed = false;
  float height = 0;
  gui::Element element;
};
gui::Element live_panel(const LiveBroadcast& live, control::Instant now);
AnimatedItem request_card(const control::RequestCard& card, control::Instant now);
AnimatedItem viewer_row(const control::ViewerRow& row, const LiveBroadcast& live, control::Instant now);
gui::Element animated_list(const std::vector<AnimatedItem>& items, float spacing);
gui::Element change_panel(const App& app, const LiveBroadcast& live);

// A picture of the state as the toolkit draws it (cached by the picture's id).
gui::ImageHandle image_handle(const control::Image& image);
// Pictures replaced at their frame rate; each keeps the handle of its newest frame only.
enum class Frames { Preview, Vignette };
gui::ImageHandle frame_handle(const control::Image& frame, Frames which);

}  // namespace dc::ui
