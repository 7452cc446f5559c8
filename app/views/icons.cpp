/*
 * Supplies the icons and pictures the views draw, each built inside a function-local static on its
 * first call and then handed out by reference. Line icons start as bare path elements, which
 * icon_document wraps into a 24-unit SVG. All but the check mark then go through svg_icon, which
 * resizes by replacing text, so the search strings and the wrapper must agree. The glows are
 * computed pixel by pixel, while the logo and mascot are copied from stored bytes.
 */
#include "app/views/icons.h"

#include <charconv>
#include <cmath>
#include <algorithm>

#include "app/views/assets.h"

namespace dc::ui {
namespace {

// Must match the attributes written by icon_document character for character. If the two differ,
// svg_icon_text finds nothing to replace and returns the document unchanged.
constexpr std::string_view kSizeRun = R"(width="16" height="16" viewBox="0 0 24 24")";
constexpr std::string_view kSizeOnly = R"(width="16" height="16")";

// Channel value → 8 bits, halves away from zero.
std::uint8_t to8(float c) { return std::uint8_t(std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f)); }

struct Rgb {
  float r, g, b;
};
Rgb lerp(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Fills the buffer row by row from the top left, with alpha fixed at 255. Because colour is a
// plain function pointer, a lambda passed here cannot capture anything.
gui::ImageHandle compute(int w, int h, Rgb (*colour)(int x, int y)) {
  std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * 4);
  std::size_t i = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = colour(x, y);
      px[i++] = to8(c.r);
      px[i++] = to8(c.g);
      px[i++] = to8(c.b);
      px[i++] = 255;
    }
  return gui::ImageHandle::from_rgba(w, h, std::move(px));
}

gui::ImageHandle stored(std::span<const std::uint8_t> bytes, int w, int h) {
  const std::size_t want = std::size_t(w) * std::size_t(h) * 4;
  return gui::ImageHandle::from_rgba(w, h, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::min(want, bytes.size())));
}

}  // namespace

const std::string_view kGearElements =
    R"(<circle cx="12" cy="12" r="3"/><path d="M9.76 3.91L10.05 2.04Q10.18 1.15 11.08 1.04A11 11 0 0 1 12.92 1.04Q13.82 1.15 13.95 2.04L14.24 3.91A8.4 8.4 0 0 1 16.14 4.69L17.66 3.58Q18.39 3.04 19.1 3.6A11 11 0 0 1 20.4 4.9Q20.96 5.61 20.42 6.34L19.31 7.86A8.4 8.4 0 0 1 20.09 9.76L21.96 10.05Q22.85 10.18 22.96 11.08A11 11 0 0 1 22.96 12.92Q22.85 13.82 21.96 13.95L20.09 14.24A8.4 8.4 0 0 1 19.31 16.14L20.42 17.66Q20.96 18.39 20.4 19.1A11 11 0 0 1 19.1 20.4Q18.39 20.96 17.66 20.42L16.14 19.31A8.4 8.4 0 0 1 14.24 20.09L13.95 21.96Q13.82 22.85 12.92 22.96A11 11 0 0 1 11.08 22.96Q10.18 22.85 10.05 21.96L9.76 20.09A8.4 8.4 0 0 1 7.86 19.31L6.34 20.42Q5.61 20.96 4.9 20.4A11 11 0 0 1 3.6 19.1Q3.04 18.39 3.58 17.66L4.69 16.14A8.4 8.4 0 0 1 3.91 14.24L2.04 13.95Q1.15 13.82 1.04 12.92A11 11 0 0 1 1.04 11.08Q1.15 10.18 2.04 10.05L3.91 9.76A8.4 8.4 0 0 1 4.69 7.86L3.58 6.34Q3.04 5.61 3.6 4.9A11 11 0 0 1 4.9 3.6Q5.61 3.04 6.34 3.58L7.86 4.69A8.4 8.4 0 0 1 9.76 3.91Z"/>)";

// to_chars ignores the locale, so the decimal separator is a point, as SVG needs: -13.5 becomes
// "-13.5" and 24 becomes "24".
std::string short_float(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::string icon_document(std::string_view elements, std::string_view stroke_width) {
  std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width=")";
  s += stroke_width;
  s += R"(" stroke-linecap="round" stroke-linejoin="round">)";
  s += elements;
  s += "</svg>";
  return s;
}

std::string svg_icon_text(std::string_view svg, float box) {
  // The view box grows in step with box, so the glyph keeps its 16-pixel scale, and the origin
  // moves back by half the growth to keep it centred. Box 28 gives v = 42 and o = -9, hence "-9 -9
  // 42 42"; box 16 gives "0 0 24 24".
  const float v = box * 24.0f * 0.0625f;
  const float o = (24.0f - v) * 0.5f;
  const std::string b = short_float(box), os = short_float(o), vs = short_float(v);
  const std::string replacement =
      "width=\"" + b + "\" height=\"" + b + "\" viewBox=\"" + os + " " + os + " " + vs + " " + vs + "\"";
  std::string out(svg);
  if (const auto at = out.find(kSizeRun); at != std::string::npos) out.replace(at, kSizeRun.size(), replacement);
  return out;
}

gui::SvgHandle svg_icon(std::string_view svg, float box) { return gui::SvgHandle::from_text(svg_icon_text(svg, box)); }

const gui::SvgHandle& icon_sound_off() {
  static const gui::SvgHandle h =
      svg_icon(icon_document(R"(<path d="M4 9h4l5-4v14l-5-4H4z" fill="#000"/><path d="M16 9l5 6M21 9l-5 6"/>)"), 16);
  return h;
}

const gui::SvgHandle& icon_sound_on() {
  static const gui::SvgHandle h = svg_icon(
      icon_document(
          R"(<path d="M4 9h4l5-4v14l-5-4H4z" fill="#000"/><path d="M16.5 9a4 4 0 0 1 0 6"/><path d="M19 6.5a7.5 7.5 0 0 1 0 11"/>)"),
      16);
  return h;
}

const gui::SvgHandle& icon_refresh() {
  static const gui::SvgHandle h =
      svg_icon(icon_document(R"(<path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 4v5h-5"/>)"), 28);
  return h;
}

const gui::SvgHandle& icon_open_external() {
  static const gui::SvgHandle h = svg_icon(icon_document(R"(<path d="M14 4h6v6M20 4l-9 9M18 14v6H4V6h6"/>)", "2.2"), 16);
  return h;
}

const gui::SvgHandle& icon_back() {
  static const gui::SvgHandle h = svg_icon(icon_document(R"(<path d="M15 18l-6-6 6-6"/>)"), 34);
  return h;
}

const gui::SvgHandle& icon_settings() {
  static const gui::SvgHandle h = svg_icon(icon_document(kGearElements), 30);
  return h;
}

const gui::SvgHandle& icon_check() {
  // Not rewritten by svg_icon: drawn 34 pixels tall on its own 24-unit view box.
  static const gui::SvgHandle h = [] {
    std::string s = icon_document(R"(<path d="M5 12.5l4.5 4.5L19 7.5"/>)", "2.4");
    // This match leaves the view box alone, so the tick itself is enlarged by 34/24, where
    // svg_icon would only have added margin around it.
    if (const auto at = s.find(kSizeOnly); at != std::string::npos)
      s.replace(at, kSizeOnly.size(), R"(width="34" height="34")");
    return gui::SvgHandle::from_text(s);
  }();
  return h;
}

const gui::ImageHandle& startup_glow() {
  static const gui::ImageHandle h = compute(280, 190, [](int x, int y) {
    // Distance from the pixel's centre to (140, 79.8), divided by the distance from that point to
    // the picture's bottom corners, so d stays below 1.
    const float d = std::hypot(float(x) + 0.5f - 140.0f, float(y) + 0.5f - 79.8f) / 178.16858f;
    const Rgb s0{0.319803f, 0.154117f, 0.0229412f}, s1{0.0996078f, 0.0658824f, 0.0431373f},
        s2{0.0588235f, 0.054902f, 0.0509804f};
    if (d >= 0.72f) return s2;
    // The two ramps meet at s1: d = 0.19 lies halfway from s0 to s1, and d = 0.55 halfway from s1
    // to s2.
    if (d <= 0.38f) return lerp(s0, s1, std::clamp(d / 0.38f, 0.0f, 1.0f));
    return lerp(s1, s2, std::clamp((d - 0.38f) / 0.34f, 0.0f, 1.0f));
  });
  return h;
}

const gui::ImageHandle& round_glow() {
  static const gui::ImageHandle h = compute(256, 256, [](int x, int y) {
    const float d = std::hypot(float(x) + 0.5f - 128.0f, float(y) + 0.5f - 128.0f) / 128.0f;
    if (d >= 0.71f) return Rgb{0.0588235f, 0.054902f, 0.0509804f};
    const float t = std::clamp(d / 0.71f, 0.0f, 1.0f);
    // Each channel ends on the flat colour returned above, so no ring shows at the edge: red at t
    // = 1 is 0.3435 - 0.2847 = 0.0588.
    return Rgb{0.34352943f - 0.2847059f * t, 0.16313726f - 0.1082353f * t, 0.020392155f + 0.030588238f * t};
  });
  return h;
}

const Logo& logo() {
  static const Logo l{stored(assets::logo_rgba(), assets::kLogoWidth, assets::kLogoHeight), 0.725f};
  return l;
}

const gui::ImageHandle& mascot_head() {
  static const gui::ImageHandle h = stored(assets::mascot_head_rgba(), assets::kMascotSize, assets::kMascotSize);
  return h;
}

}  // namespace dc::ui
