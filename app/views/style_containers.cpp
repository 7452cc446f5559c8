// Container, text and SVG styles.
#include <algorithm>

#include "app/views/style.h"
#include "app/views/style_colors.h"

namespace dc::style {
namespace {

using gui::ContainerLook;
using gui::Theme;
using namespace colors;

// Builds the look once and captures it by value, so the returned style gives the same answer on
// each call and can outlive its arguments. With the defaults there is no border and no rounding.
ContainerStyle box(std::optional<Color> background, Color border = Color::transparent(), float width = 0,
                   float radius = 0) {
  ContainerLook l;
  l.background = background;
  l.border = {border, width, radius};
  return [l](const Theme&) { return l; };
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

ContainerStyle window_fill() { return box(hex(0x141211)); }
ContainerStyle deep_fill() { return box(hex(0x0f0e0d)); }
ContainerStyle divider_fill() { return box(hex(0x1f1c1a)); }
// Has square corners, so stacked over a rounded shape it covers the corners as well; list_entry
// uses it that way for its fading cover.
ContainerStyle fill(Color colour) { return box(colour); }
ContainerStyle scrim(float opacity) { return box(hex(0x0f0e0d, opacity)); }
ContainerStyle framed_panel() { return box(hex(0x141211), hex(0x2a2623), 1, 9); }
ContainerStyle label_chip() { return box(hex(0x141211), hex(0x24201e), 1, 7); }
ContainerStyle inset_panel() { return box(hex(0x0f0e0d), hex(0x24201e), 1, 9); }
ContainerStyle card() { return box(hex(0x1c1a18), hex(0x2a2623), 1, 10); }
ContainerStyle small_card() { return box(hex(0x1c1a18), hex(0x2a2623), 1, 7); }
ContainerStyle round_card() { return box(hex(0x1c1a18), hex(0x2a2623), 1, 18); }
// Has no background, so whatever lies behind the frame shows through.
ContainerStyle splash_frame() { return box(std::nullopt, hex(0x2a2623), 1, 16); }

ContainerStyle preview_card() {
  // Filled in by hand because box has no parameter for a shadow.
  ContainerLook l;
  l.background = hex(0x181614);
  l.border = {hex(0x2f2a27), 1, 6};
  l.shadow = {Color::black(0.45f), QPointF(0, 10), 30};
  return [l](const Theme&) { return l; };
}
ContainerStyle tinted_frame(Color colour) { return box(hex(0x141211), colour, 1, 10); }
ContainerStyle filled_frame(Color fill_colour, Color border) { return box(fill_colour, border, 1, 10); }
ContainerStyle tint(Color colour) { return box(colour.with_alpha(0.14f), Color::transparent(), 0, 8); }
// One tone gives both parts: a faint fill at alpha 0.14 and a clearer border at 0.5, so the box
// keeps its outline on a dark surface.
ContainerStyle tinted_box(Color tone) { return box(tone.with_alpha(0.14f), tone.with_alpha(0.5f), 1, 8); }
ContainerStyle rounded_fill(Color colour) { return box(colour, Color::transparent(), 0, 10); }
ContainerStyle fill_r9(Color colour) { return box(colour, Color::transparent(), 0, 9); }
// A radius of 36 makes a full circle of a box 72 wide and high; another size needs another radius.
ContainerStyle disc(Color colour) { return box(colour, Color::transparent(), 0, 36); }
ContainerStyle pill_fill(Color colour) { return box(colour, Color::transparent(), 0, 999); }
// Half the size as radius turns a square of that size into a circle: size 8 gives radius 4. The
// caller must set the same size on the container, as the style does not.
ContainerStyle dot(Color colour, float size) { return box(colour, Color::transparent(), 0, size / 2); }
ContainerStyle avatar_disc(float size) { return box(hex(0x2b2522), Color::transparent(), 0, size / 2); }
ContainerStyle dim_overlay(float radius) { return box(hex(0x0f0e0d, 0.45f), Color::transparent(), 0, radius); }
ContainerStyle scrim_rounded(float radius) { return box(hex(0x0a0908, 0.72f), Color::transparent(), 0, radius); }
ContainerStyle glass_circle() { return box(Color::white(0.08f), Color::transparent(), 0, 24); }
ContainerStyle light_bar() { return box(kText, Color::transparent(), 0, 1.5f); }
// The fill is the light text colour, so the content needs a dark colour of its own, as the refresh
// tooltip sets.
ContainerStyle highlight() { return box(kText, Color::transparent(), 0, 7); }
ContainerStyle soft_pill() { return box(hex(0x2b2522), Color::transparent(), 0, 16); }
ContainerStyle chip() { return box(hex(0x2b2522), Color::transparent(), 0, 7); }

// The border alone shows the selection, going from grey at 0 to the accent at 1. Its width stays
// 2, so the cell does not change size.
ContainerStyle selection_card(float mix) {
  return box(hex(0x1c1a18), gui::mix(hex(0x3a3431), kAccent, clamp01(mix)), 2, 5);
}

// Fill and border share the opacity and so fade as one. The value is not clamped here: the caller
// passes it in 0..1.
ContainerStyle accent_frame(float opacity) {
  return box(kAccentFrame.with_alpha(opacity), kAccent.with_alpha(opacity), 1, 9);
}

ContainerStyle selected_option() { return box(kSelectedOption, kAccent, 1, 8); }
// The thin counterpart of selected_option, with the same radius and border width, so that swapping
// the two does not shift the outline.
ContainerStyle option_outline() { return box(std::nullopt, hex(0x2a2623, 0.6f), 1, 8); }
ContainerStyle accent_fill_r4() { return box(kAccent, Color::transparent(), 0, 4); }
ContainerStyle accent_bar() { return box(kAccent, Color::transparent(), 0, 2); }
ContainerStyle progress_track() { return box(Color::white(0.1f), Color::transparent(), 0, 2); }

TextStyle accent_text() {
  return [](const Theme&) { return gui::TextLook{hex(0xff964b)}; };
}

SvgStyle icon_tint(Color idle, Color hovered) {
  // Passing the same colour twice turns the hover reaction off, which the header of the source
  // picker does while refreshing or locked.
  return [=](const Theme&, gui::SvgStatus s) { return gui::SvgLook{s == gui::SvgStatus::Hovered ? hovered : idle}; };
}

}  // namespace dc::style
