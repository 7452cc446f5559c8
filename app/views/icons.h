// Icons (small SVG documents compiled in) and the built-in raster images: two computed glows, the
// logo and the mascot head. Each is made once, on first use, by whichever thread asks first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/images.h"

namespace dc::ui {

// The document rewritten so that its 16-pixel glyph is drawn centred in a square of box pixels.
std::string svg_icon_text(std::string_view svg, float box);
gui::SvgHandle svg_icon(std::string_view svg, float box);
// The shortest decimal form that reads back as the same 32-bit float.
std::string short_float(float v);

struct Logo {
  gui::ImageHandle image;
  float aspect;  // height / width
};

const gui::SvgHandle& icon_sound_off();
const gui::SvgHandle& icon_sound_on();
const gui::SvgHandle& icon_refresh();
const gui::SvgHandle& icon_open_external();
const gui::SvgHandle& icon_back();
const gui::SvgHandle& icon_settings();
const gui::SvgHandle& icon_check();
const gui::ImageHandle& startup_glow();
const gui::ImageHandle& round_glow();
const Logo& logo();
const gui::ImageHandle& mascot_head();

// The documents as compiled in (before any rewriting).
std::string icon_document(std::string_view elements, std::string_view stroke_width = "2");
extern const std::string_view kGearElements;

// A process-wide value made on first use; reads like the handle it stands for.
template <class T, const T& (*Make)()>
struct Lazy {
  const T& get() const { return Make(); }
  operator const T&() const { return Make(); }
  const T& operator*() const { return Make(); }
  const T* operator->() const { return &Make(); }
};

inline constexpr Lazy<gui::SvgHandle, &icon_sound_off> ICON_SOUND_OFF{};
inline constexpr Lazy<gui::SvgHandle, &icon_sound_on> ICON_SOUND_ON{};
inline constexpr Lazy<gui::SvgHandle, &icon_refresh> ICON_REFRESH{};
inline constexpr Lazy<gui::SvgHandle, &icon_open_external> ICON_OPEN_EXTERNAL{};
inline constexpr Lazy<gui::SvgHandle, &icon_back> ICON_BACK{};
inline constexpr Lazy<gui::SvgHandle, &icon_settings> ICON_SETTINGS{};
inline constexpr Lazy<gui::SvgHandle, &icon_check> ICON_CHECK{};
inline constexpr Lazy<gui::ImageHandle, &startup_glow> STARTUP_GLOW{};
inline constexpr Lazy<gui::ImageHandle, &round_glow> ROUND_GLOW{};
inline constexpr Lazy<Logo, &logo> LOGO{};
inline constexpr Lazy<gui::ImageHandle, &mascot_head> MASCOT_HEAD{};

}  // namespace dc::ui
