// The icon of every window: the mascot head, 128 × 128 RGBA.
#pragma once

#include "app/control/types.h"

#include <cstdint>
#include <optional>
#include <span>

namespace dc::ui {

// The pixels as the toolkit accepts them for a window icon; none (and a warning) when it refuses them.
std::optional<control::Image> window_icon(std::span<const std::uint8_t> rgba, int width, int height);
// The built-in mascot head.
std::optional<control::Image> window_icon();

}  // namespace dc::ui
