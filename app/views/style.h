// The application's look: the two themes and every named style of buttons, containers, texts and icons.
// Styles are pure functions of the widget status and of the parameters captured when the view builds
// the widget; none reads the theme it is handed.
#pragma once

#include "gui/look.h"
#include "gui/window.h"

namespace dc::ui {

// "Lumora Stream": the theme of every window except the start-up window while it shows the start-up.
gui::ThemeRef main_theme();
// "Splash": the start-up window's transparent theme.
gui::ThemeRef splash_theme();
// The theme of one window: "Splash" only for the start-up window while the application still holds
// its start-up state (the update status), "Lumora Stream" for every other case.
gui::ThemeRef theme(bool startup_state_held, gui::WindowId startup_window, gui::WindowId window);

}  // namespace dc::ui

namespace dc::style {

using gui::ButtonStyle;
using gui::Color;
using gui::ContainerStyle;
using gui::SvgStyle;
using gui::TextStyle;

// Buttons.
ButtonStyle primary_button();
ButtonStyle primary_button_small();
ButtonStyle tone_button(Color tone);
ButtonStyle pill_button(bool primary);
// Secondary text colour a, secondary border colour b, primary mix u, enabled mix v, opacity o, text opacity k.
ButtonStyle morph_button(Color a, Color b, float u, float v, float o, float k);
ButtonStyle secondary_button();
ButtonStyle select_card(float mix);
ButtonStyle icon_button();
ButtonStyle outline_button_large();
ButtonStyle ghost_button();
ButtonStyle danger_button();
ButtonStyle outline_button(Color text, Color border);
ButtonStyle quiet_button();
ButtonStyle list_row_button(float fade, bool interactive);
ButtonStyle option_button(float mix, bool selected);
ButtonStyle segment_button(float mix);
ButtonStyle bare_button();
ButtonStyle dismiss_button();
ButtonStyle muted_link_button();
ButtonStyle accent_link_button();
ButtonStyle fading_link_button(float fade);

// Containers.
ContainerStyle window_fill();
ContainerStyle deep_fill();
ContainerStyle divider_fill();
ContainerStyle fill(Color colour);
ContainerStyle scrim(float opacity);
ContainerStyle framed_panel();
ContainerStyle label_chip();
ContainerStyle inset_panel();
ContainerStyle card();
ContainerStyle small_card();
ContainerStyle round_card();
ContainerStyle splash_frame();
ContainerStyle preview_card();
ContainerStyle tinted_frame(Color colour);
ContainerStyle filled_frame(Color fill, Color border);
ContainerStyle tint(Color colour);
ContainerStyle tinted_box(Color tone);
ContainerStyle rounded_fill(Color colour);
ContainerStyle fill_r9(Color colour);
ContainerStyle disc(Color colour);
ContainerStyle pill_fill(Color colour);
ContainerStyle dot(Color colour, float size);
ContainerStyle avatar_disc(float size);
ContainerStyle dim_overlay(float radius);
ContainerStyle scrim_rounded(float radius);
ContainerStyle glass_circle();
ContainerStyle light_bar();
ContainerStyle highlight();
ContainerStyle soft_pill();
ContainerStyle chip();
ContainerStyle selection_card(float mix);
ContainerStyle accent_frame(float opacity);
ContainerStyle selected_option();
ContainerStyle option_outline();
ContainerStyle accent_fill_r4();
ContainerStyle accent_bar();
ContainerStyle progress_track();

// Texts and SVG icons.
TextStyle accent_text();
SvgStyle icon_tint(Color idle, Color hovered);

}  // namespace dc::style
