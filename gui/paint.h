// Drawing helpers shared by the widgets.
#pragma once

#include <QPainter>
#include <QPainterPath>

#include <optional>

#include "gui/look.h"

namespace dc::gui {

// The rectangle moved to whole device pixels (when the painter only scales and translates).
QRectF snap_to_pixels(const QPainter& p, const QRectF& r);
// The same for a rectangle in the coordinates that `t` maps to window pixels.
QRectF snap_to_pixels(const QTransform& t, const QRectF& r);

// The outline of a rectangle with one radius for all corners (clamped to half the shorter side).
QPainterPath rounded_rect(const QRectF& r, float radius);

// A soft shadow as rings of falling alpha around the box moved by the shadow's offset, drawn directly.
void draw_shadow_rings(QPainter& p, const QRectF& r, float radius, const Shadow& shadow);

// A box: shadow, background, then the border drawn inside the bounds. The shadow comes from a kept picture
// where the painter allows (whole pixels, no scaling, full opacity), so a large box redrawn often stays cheap.
void draw_box(QPainter& p, QRectF r, const std::optional<Color>& background, const Border& border,
              const Shadow& shadow, bool snap);

}  // namespace dc::gui
