// Colours, themes and the looks that styles give to buttons, containers, texts and SVG images.
#pragma once

#include <QColor>
#include <QPointF>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dc::gui {

// sRGB with straight alpha, each channel in 0..1 (the floats are used as they stand, never linearised).
struct Color {
  float r = 0, g = 0, b = 0, a = 1;

  // 0xrrggbb with the given alpha.
  static constexpr Color hex(std::uint32_t rgb, float alpha = 1.0f) {
    return {float((rgb >> 16) & 0xff) / 255.0f, float((rgb >> 8) & 0xff) / 255.0f, float(rgb & 0xff) / 255.0f, alpha};
  }
  static constexpr Color transparent() { return {0, 0, 0, 0}; }
  static constexpr Color white(float alpha = 1.0f) { return {1, 1, 1, alpha}; }
  static constexpr Color black(float alpha = 1.0f) { return {0, 0, 0, alpha}; }
  constexpr Color with_alpha(float alpha) const { return {r, g, b, alpha}; }

  QColor to_qcolor() const;
  // 8-bit channels rounded to nearest, for probes and logs: 0xrrggbbaa.
  std::uint32_t rgba8() const;
  bool operator==(const Color&) const = default;
};

// a + (b − a)·t on every channel, alpha included.
Color mix(Color a, Color b, float t);

struct Palette {
  Color background, text, primary, success, warning, danger;
  bool operator==(const Palette&) const = default;
};

// The weak and strong variant of one palette colour, derived when the theme is made.
struct Variants {
  Color base, weak, strong;
};
struct ExtendedPalette {
  Variants background, primary, success, warning, danger;
};

// A named custom theme: the palette and its derived variants.
struct Theme {
  std::string name;
  Palette palette;
  ExtendedPalette extended;

  Theme(std::string name, Palette palette);
};
using ThemeRef = std::shared_ptr<const Theme>;

struct Border {
  Color color = Color::transparent();
  float width = 0;
  float radius = 0;
  bool operator==(const Border&) const = default;
};

struct Shadow {
  Color color = Color::transparent();
  QPointF offset;
  float blur = 0;
  bool operator==(const Shadow&) const = default;
};

enum class ButtonStatus { Active, Hovered, Pressed, Disabled };
enum class SvgStatus { Idle, Hovered };

struct ButtonLook {
  std::optional<Color> background;
  Color text = Color::black();
  Border border;
  Shadow shadow;
  bool snap = true;
  bool operator==(const ButtonLook&) const = default;
};

struct ContainerLook {
  std::optional<Color> text;  // absent: inherited
  std::optional<Color> background;
  Border border;
  Shadow shadow;
  bool snap = true;
  bool operator==(const ContainerLook&) const = default;
};

struct TextLook {
  std::optional<Color> color;
  bool operator==(const TextLook&) const = default;
};

struct SvgLook {
  std::optional<Color> fill;
  bool operator==(const SvgLook&) const = default;
};

// Styles: pure functions of the theme and the widget's status.
using ButtonStyle = std::function<ButtonLook(const Theme&, ButtonStatus)>;
using ContainerStyle = std::function<ContainerLook(const Theme&)>;
using TextStyle = std::function<TextLook(const Theme&)>;
using SvgStyle = std::function<SvgLook(const Theme&, SvgStatus)>;

// The toolkit's own looks, used when a widget has no style.
ButtonLook default_button_look(const Theme&, ButtonStatus);
ContainerLook default_container_look(const Theme&);

}  // namespace dc::gui
