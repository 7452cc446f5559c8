// Drawing helpers shared by the widgets.
#pragma once

#include <QPainter>
#include <QPainterPath>

#include <optional>

#include "gui/look.h"

namespace dc::gui {

// The rectangle moved to whole device pixels (when the painter only scales and translates).
QRectF snap_to_pixels(const QPainter& p, const QRectF& r);

// The outline of a rectangle with one radius for all corners (clamped to half the shorter side).
QPainterPath rounded_rect(const QRectF& r, float radius);

// A box: shadow, background, then the border drawn inside the bounds.
void draw_box(QPainter& p, QRectF r, const std::optional<Color>& background, const Border& border,
              const Shadow& shadow, bool snap);

}  // namespace dc::gui
