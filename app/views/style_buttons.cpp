// Button styles and the two themes.
#include <algorithm>

#include "app/views/style.h"
#include "app/views/style_colors.h"

namespace dc::ui {

gui::ThemeRef main_theme() {
  // Built on the first call and shared by later ones, so callers get a reference to the same theme
  // object each time.
  static const gui::ThemeRef theme = std::make_shared<const gui::Theme>(
      "Lumora Stream", gui::Palette{gui::Color::hex(0x141211), gui::Color::hex(0xf2efec), gui::Color::hex(0xfb7b28),
                                    gui::Color::hex(0x2fb67c), gui::Color::hex(0xf2a93b), gui::Color::hex(0xf0414a)});
  return theme;
}

gui::ThemeRef splash_theme() {
  // Differs from the main theme's palette in its first colour alone, which is transparent here.
  static const gui::ThemeRef theme = std::make_shared<const gui::Theme>(
      "Splash", gui::Palette{gui::Color::transparent(), gui::Color::hex(0xf2efec), gui::Color::hex(0xfb7b28),
                             gui::Color::hex(0x2fb67c), gui::Color::hex(0xf2a93b), gui::Color::hex(0xf0414a)});
  return theme;
}

gui::ThemeRef theme(bool startup_state_held, gui::WindowId startup_window, gui::WindowId window) {
  // Both conditions must hold: once the start-up state is gone, the same window id gets the main
  // theme.
  return startup_state_held && window == startup_window ? splash_theme() : main_theme();
}

}  // namespace dc::ui

namespace dc::style {
namespace {

using gui::ButtonLook;
using gui::ButtonStatus;
using gui::Theme;
using namespace colors;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
// Pressed counts as hovered, so styles that decide by hov alone look the same in both states.
bool hov(ButtonStatus s) { return s == ButtonStatus::Hovered || s == ButtonStatus::Pressed; }

// Adds d to r, g and b, each clamped to 0..1; alpha kept.
Color shifted(Color c, float d) { return {clamp01(c.r + d), clamp01(c.g + d), clamp01(c.b + d), c.a}; }

// Lightening can clamp a channel: the accent's red is about 0.984, so adding 0.08 stops at 1 while
// green and blue still rise in full, which shifts the hue a little.
Color primary_background(ButtonStatus s) {
  switch (s) {
    case ButtonStatus::Active: return kAccent;
    case ButtonStatus::Hovered: return shifted(kAccent, 0.08f);
    case ButtonStatus::Pressed: return shifted(kAccent, -0.06f);
    case ButtonStatus::Disabled: return kAccent.with_alpha(0.35f);
  }
  // Reached just for a status value outside the enumerators; it keeps every path returning a
  // colour.
  return kAccent;
}

ButtonLook primary_look(ButtonStatus s, float radius) {
  ButtonLook l;
  l.background = primary_background(s);
  l.text = s == ButtonStatus::Disabled ? kOnAccent.with_alpha(0.6f) : kOnAccent;
  l.border.radius = radius;
  return l;
}

// An empty background means that the look carries none, which differs from a transparent colour in
// the type but not in what the eye sees.
ButtonLook look(std::optional<Color> background, Color text, Color border, float width, float radius) {
  ButtonLook l;
  l.background = background;
  l.text = text;
  l.border = {border, width, radius};
  return l;
}

// Mixes the three colour channels and keeps the alpha of a. morph_button relies on this, since it
// works out each alpha by a formula of its own.
Color rgb_mix(Color a, Color b, float t) {
  const Color m = gui::mix(a, b, t);
  return {m.r, m.g, m.b, a.a};
}

}  // namespace

ButtonStyle primary_button() {
  return [](const Theme&, ButtonStatus s) { return primary_look(s, 10); };
}

ButtonStyle primary_button_small() {
  return [](const Theme&, ButtonStatus s) { return primary_look(s, 6); };
}

ButtonStyle tone_button(Color tone) {
  // The tone is captured by value, because the style runs later, when the widget is drawn, and the
  // argument is gone by then.
  return [tone](const Theme&, ButtonStatus s) {
    Color bg = tone;
    if (s == ButtonStatus::Hovered) bg = shifted(tone, 0.08f);
    if (s == ButtonStatus::Pressed) bg = shifted(tone, -0.06f);
    if (s == ButtonStatus::Disabled) bg = tone.with_alpha(0.35f);
    // The dark text goes with the accent colour just on an exact match; a tone that is merely
    // close to it gets white text.
    const bool is_accent = tone == kAccent;
    Color text = is_accent ? kOnAccent : Color::white();
    if (s == ButtonStatus::Disabled) text.a = 0.6f;
    return look(bg, text, Color::transparent(), 0, 8);
  };
}

ButtonStyle pill_button(bool primary) {
  return [primary](const Theme&, ButtonStatus s) {
    // The primary pill keeps the accent border while its background darkens on hover. Disabled has
    // no look of its own in either variant.
    if (primary) return look(hov(s) ? kPillHover : kAccent, hex(0x0f0e0d), kAccent, 1, 8);
    return look(hov(s) ? std::optional<Color>(Color::white(0.06f)) : std::nullopt, hex(0xf2ede8), hex(0x2a2623), 1, 8);
  };
}

// Blends between a secondary look (u = 0) and the primary look (u = 1), and between disabled (v =
// 0) and enabled (v = 1), so that a button can change role without a jump. Border and background
// scale with o, the text with o and k together.
ButtonStyle morph_button(Color a, Color b, float u, float v, float o, float k) {
  return [=](const Theme&, ButtonStatus status) {
    const float uu = clamp01(u), vv = clamp01(v);
    // The disabled look comes from v and not from the status; otherwise it would jump as soon as
    // the widget is disabled, in the middle of the fade.
    const ButtonStatus s = status == ButtonStatus::Disabled ? ButtonStatus::Active : status;
    const Color p_active = primary_background(ButtonStatus::Active), p_s = primary_background(s);
    const Color s_active = Color::transparent();
    const Color s_s = hov(s) ? hex(0x2b2522) : Color::transparent();
    // At v = 0 both backgrounds are the resting ones, so hover has no effect on colour while
    // disabled, and it grows in with v.
    const Color p2 = rgb_mix(p_active, p_s, vv), s2 = rgb_mix(s_active, s_s, vv);
    ButtonLook l;
    Color bg = rgb_mix(s2, p2, uu);
    // The alpha runs from 0.35 * u when disabled to full primary alpha when enabled. At u = 1 that
    // is 0.35 and 1, the same as primary_background; at u = 0 and rest it is 0 at both ends.
    bg.a = gui::mix({0, 0, 0, 0.35f * uu}, {0, 0, 0, s_s.a + (1 - s_s.a) * uu}, vv).a * o;
    l.background = bg;
    Color text = rgb_mix(a, kOnAccent, uu);
    // Disabled text goes from 0.5 as secondary to 0.6 as primary, the latter matching
    // primary_look. Enabled text goes from the alpha of a to 1.
    text.a = gui::mix({0, 0, 0, 0.5f + 0.1f * uu}, {0, 0, 0, a.a + (1 - a.a) * uu}, vv).a * o * k;
    l.text = text;
    Color border = rgb_mix(b, p2, uu);
    // The border starts from its own alpha as secondary and ends at 0.35 or 1 as primary, where it
    // has the background's colour and alpha and melts into it.
    border.a = gui::mix({0, 0, 0, b.a + (0.35f - b.a) * uu}, {0, 0, 0, b.a + (1 - b.a) * uu}, vv).a * o;
    l.border = {border, 1, 9};
    return l;
  };
}

ButtonStyle secondary_button() {
  return [](const Theme&, ButtonStatus s) {
    return look(hov(s) ? kSecondaryHover : hex(0x2b2522), kText, Color::transparent(), 0, 6);
  };
}

ButtonStyle select_card(float mix) {
  // The mix is clamped once at capture, so both the hover and the rest blend stay between their
  // two end colours.
  return [m = clamp01(mix)](const Theme&, ButtonStatus s) {
    const Color bg = hov(s) ? gui::mix(hex(0x2b2522), kSelectHoverTo, m) : gui::mix(hex(0x141211), kSelectRestTo, m);
    return look(bg, Color::black(), gui::mix(hex(0x24201e), kSelectBorderTo, m), 1, 7);
  };
}

ButtonStyle icon_button() {
  return [](const Theme&, ButtonStatus s) {
    return look(hov(s) ? std::optional<Color>(hex(0x2b2522)) : std::nullopt, Color::black(), hex(0x2a2623), 1, 9);
  };
}

ButtonStyle outline_button_large() {
  return [](const Theme&, ButtonStatus s) {
    return look(hov(s) ? std::optional<Color>(hex(0x2a2623)) : std::nullopt, kText, hex(0x2f2a27), 1, 10);
  };
}

ButtonStyle ghost_button() {
  return [](const Theme&, ButtonStatus s) {
    return look(hov(s) ? std::optional<Color>(hex(0x2a2623)) : std::nullopt, kText, hex(0x2a2623), 1, 8);
  };
}

ButtonStyle danger_button() {
  return [](const Theme&, ButtonStatus s) {
    // Disabled changes the text alone; background and border keep their resting look.
    const Color text = s == ButtonStatus::Disabled ? hex(0xf6a39a, 0.6f) : hex(0xf6a39a);
    return look(hov(s) ? kDangerHover : kDangerRest, text, kDangerBorder, 1, 8);
  };
}

ButtonStyle outline_button(Color text, Color border) {
  return [=](const Theme&, ButtonStatus s) {
    return look(hov(s) ? std::optional<Color>(hex(0x2b2522)) : std::nullopt,
                s == ButtonStatus::Disabled ? text.with_alpha(0.5f) : text, border, 1, 9);
  };
}

ButtonStyle quiet_button() {
  return [](const Theme&, ButtonStatus s) {
    if (hov(s)) return look(hex(0x2b2522), kText, Color::transparent(), 0, 7);
    return look(std::nullopt, s == ButtonStatus::Disabled ? kMuted2.with_alpha(0.4f) : kMuted2, Color::transparent(), 0, 7);
  };
}

// The hover fill is for rows that can be pressed and are less than half highlighted. It weakens as
// the highlight nears: fade 0.3 gives alpha 0.7, and from 0.5 on there is none.
ButtonStyle list_row_button(float fade, bool interactive) {
  return [=](const Theme&, ButtonStatus s) {
    const bool fill = hov(s) && interactive && fade < 0.5f;
    return look(fill ? hex(0x1c1a18, 1 - fade) : Color::transparent(), kText, Color::transparent(), 0, 9);
  };
}

ButtonStyle option_button(float mix, bool selected) {
  return [=](const Theme&, ButtonStatus s) {
    // A selected option ignores hover, so its text and border follow the mix alone.
    const bool lit = hov(s) && !selected;
    Color text = gui::mix(lit ? kText : kMuted2, kText, clamp01(mix));
    text.a = 1;
    // The outline disappears as the option becomes selected: mix 0.25 leaves alpha 0.75, mix 1
    // none.
    const Color border = (lit ? hex(0x3a3431) : hex(0x2a2623)).with_alpha(1 - mix);
    return look(std::nullopt, text, border, 1, 8);
  };
}

// Has no background, so the chip that kind_switch stacks beneath the labels shows through. Hover
// gives the full text colour whatever the mix.
ButtonStyle segment_button(float mix) {
  return [m = clamp01(mix)](const Theme&, ButtonStatus s) {
    return look(std::nullopt, hov(s) ? kText : gui::mix(kMuted, kText, m), Color::transparent(), 0, 0);
  };
}

ButtonStyle bare_button() {
  return [](const Theme&, ButtonStatus) { return look(std::nullopt, kText, Color::transparent(), 0, 0); };
}

ButtonStyle dismiss_button() {
  return [](const Theme&, ButtonStatus s) {
    return look(std::nullopt, hov(s) ? kText : kMuted, Color::transparent(), 0, 0);
  };
}

ButtonStyle muted_link_button() {
  return [](const Theme&, ButtonStatus s) {
    // Hover is tested before Disabled, so the dimmed colour applies when the status is exactly
    // Disabled.
    const Color text = hov(s) ? kText : s == ButtonStatus::Disabled ? kMuted.with_alpha(0.4f) : kMuted;
    return look(std::nullopt, text, Color::transparent(), 0, 0);
  };
}

ButtonStyle accent_link_button() {
  return [](const Theme&, ButtonStatus s) {
    const Color text = hov(s) ? kText : s == ButtonStatus::Disabled ? kMuted.with_alpha(0.4f) : kAccent;
    return look(std::nullopt, text, Color::transparent(), 0, 0);
  };
}

ButtonStyle fading_link_button(float fade) {
  // Fades by alpha and keeps the hover colour: at fade 1 the text is invisible, but the button
  // still takes its space.
  return [fade](const Theme&, ButtonStatus s) {
    return look(std::nullopt, (hov(s) ? kText : kMuted).with_alpha(1 - fade), Color::transparent(), 0, 0);
  };
}

}  // namespace dc::style
