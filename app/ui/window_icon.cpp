/*
 * Passes raw pixels through the toolkit's icon check and wraps accepted ones as an image with a
 * fresh id; the overload without arguments feeds it the built-in picture.
 */
#include "app/ui/window_icon.h"

#include "app/views/assets.h"
#include "base/log.h"
#include "gui/window.h"

#include <vector>

namespace dc::ui {

std::optional<control::Image> window_icon(std::span<const std::uint8_t> rgba, int width, int height) {
  auto made = gui::icon_from_rgba(width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end()));
  if (auto* error = std::get_if<std::string>(&made)) {
    dc::log::warn("app::ui", "ícone da janela inválido: {}", *error);
    return std::nullopt;
  }
  // The image gets its own shared pixel storage, so it outlives `made`, which ends with this call.
  const auto& handle = std::get<gui::ImageHandle>(made);
  return control::Image{std::make_shared<const std::vector<std::uint8_t>>(handle.pixels()),
                        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), control::next_image_id()};
}

std::optional<control::Image> window_icon() {
  return window_icon(assets::mascot_head_rgba(), assets::kMascotSize, assets::kMascotSize);
}

}  // namespace dc::ui
