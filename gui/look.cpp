/*
 * Turns a small palette into the full set of colours a theme carries, and supplies the looks for
 * widgets without a style. The Theme constructor derives all variants once through mix(), so
 * default_button_look() mostly picks finished colours. Blending works directly on the stored sRGB
 * values. A fully transparent background is treated as black wherever a visible colour is needed
 * from it.
 */
#include "gui/look.h"

#include <algorithm>
#include <cmath>

namespace dc::gui {
namespace {

// Clamps before scaling, so an out-of-range channel cannot spill into its neighbours in rgba8().
// An alpha of 0.5 gives 127.5, rounded to 128.
int to8(float c) { return int(std::lround(std::clamp(c, 0.0f, 1.0f) * 255.0f)); }

Variants derive(Color base, Color background, Color text) {
  // Weak leans towards the background, strong towards the text; alpha of the base is kept.
  Color bg = background.a == 0 ? Color::hex(0x000000) : background;
  Color weak = mix(base, bg, 0.4f);
  Color strong = mix(base, text, 0.2f);
  // mix() blended the alpha as well, so the base's own is put back.
  weak.a = base.a;
  strong.a = base.a;
  return {base, weak, strong};
}

}  // namespace

QColor Color::to_qcolor() const {
  return QColor::fromRgbF(std::clamp(r, 0.0f, 1.0f), std::clamp(g, 0.0f, 1.0f), std::clamp(b, 0.0f, 1.0f),
                          std::clamp(a, 0.0f, 1.0f));
}

std::uint32_t Color::rgba8() const {
  return (std::uint32_t(to8(r)) << 24) | (std::uint32_t(to8(g)) << 16) | (std::uint32_t(to8(b)) << 8) |
         std::uint32_t(to8(a));
}

Color mix(Color a, Color b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

Theme::Theme(std::string theme_name, Palette p) : name(std::move(theme_name)), palette(p) {
  Color bg_for_text = palette.background.a == 0 ? Color::hex(0x000000) : palette.background;
  // Both variants lean towards the text, by 8% and 16%, unlike derive(), and take the background's
  // alpha: a transparent background keeps transparent variants.
  extended.background = {palette.background, mix(bg_for_text, palette.text, 0.08f).with_alpha(palette.background.a),
                         mix(bg_for_text, palette.text, 0.16f).with_alpha(palette.background.a)};
  extended.primary = derive(palette.primary, palette.background, palette.text);
  extended.success = derive(palette.success, palette.background, palette.text);
  extended.warning = derive(palette.warning, palette.background, palette.text);
  extended.danger = derive(palette.danger, palette.background, palette.text);
}

ButtonLook default_button_look(const Theme& theme, ButtonStatus status) {
  const auto& p = theme.extended.primary;
  ButtonLook look;
  look.border.radius = 2;
  switch (status) {
    case ButtonStatus::Active: look.background = p.base; break;
    case ButtonStatus::Hovered: look.background = p.strong; break;
    case ButtonStatus::Pressed: look.background = p.weak; break;
    case ButtonStatus::Disabled: look.background = p.base.with_alpha(p.base.a * 0.5f); break;
  }
  // The label takes the window's background colour to stand out from the primary fill; a
  // transparent one would make it invisible, hence black.
  look.text = theme.palette.background.a == 0 ? Color::black() : theme.palette.background;
  if (status == ButtonStatus::Disabled) look.text.a *= 0.5f;
  return look;
}

ContainerLook default_container_look(const Theme&) { return {}; }

}  // namespace dc::gui
