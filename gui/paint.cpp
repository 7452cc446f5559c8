#include "gui/paint.h"

#include "gui/picture_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>

namespace dc::gui {

QRectF snap_to_pixels(const QPainter& p, const QRectF& r) { return snap_to_pixels(p.worldTransform(), r); }

QRectF snap_to_pixels(const QTransform& t, const QRectF& r) {
  if (t.type() > QTransform::TxScale) return r;
  const QRectF d = t.mapRect(r);
  const QRectF s(QPointF(std::round(d.left()), std::round(d.top())), QPointF(std::round(d.right()), std::round(d.bottom())));
  return t.inverted().mapRect(s);
}

QPainterPath rounded_rect(const QRectF& r, float radius) {
  QPainterPath path;
  const double rr = std::clamp(double(radius), 0.0, std::min(r.width(), r.height()) / 2);
  if (rr <= 0)
    path.addRect(r);
  else
    path.addRoundedRect(r, rr, rr);
  return path;
}

void draw_shadow_rings(QPainter& p, const QRectF& r, float radius, const Shadow& shadow) {
  const QRectF base = r.translated(shadow.offset);
  const int steps = std::max(1, int(std::ceil(shadow.blur / 2)));
  for (int i = steps; i >= 1; --i) {
    const double grow = shadow.blur * (double(i) / steps) / 2;
    Color c = shadow.color;
    c.a = shadow.color.a / float(steps) * 1.2f;
    p.setBrush(c.to_qcolor());
    p.drawPath(rounded_rect(base.adjusted(-grow, -grow, grow, grow), radius + float(grow)));
  }
}

namespace {

// Whether the part lies where the rounded rectangle is a plain one: away from its four corners.
bool inside_flat_part(const QRectF& r, float radius, const QRectF& part) {
  const double rr = std::clamp(double(radius), 0.0, std::min(r.width(), r.height()) / 2);
  return r.adjusted(rr, 0, -rr, 0).contains(part) || r.adjusted(0, rr, 0, -rr).contains(part);
}

// Shadows drawn once into a picture and kept: a box with a large soft shadow (the live preview's card) is
// redrawn at the frame rate, and blending each ring over the whole box every time costs more than the rest
// of the window. Keyed by everything the rings depend on, including the box's position within a pixel.
using ShadowKey = std::tuple<double, double, double, double, float, float, float, float, float, double, double, float, bool>;

PictureCache<ShadowKey>& shadow_cache() {
  static PictureCache<ShadowKey> cache(64, std::size_t(16) << 20);
  return cache;
}

// Draws the shadow from a kept picture when the painter puts it on whole device pixels unscaled, at full
// opacity and blending over; false when it must be drawn directly.
bool draw_kept_shadow(QPainter& p, const QRectF& r, float radius, const Shadow& shadow) {
  const QTransform t = p.worldTransform();
  if (t.type() > QTransform::TxTranslate || p.opacity() < 1.0 ||
      p.compositionMode() != QPainter::CompositionMode_SourceOver)
    return false;
  const double reach = shadow.blur / 2 + 1;
  const QRectF device = t.mapRect(r);
  const QRectF bounds = device.translated(shadow.offset).adjusted(-reach, -reach, reach, reach);
  const QPoint origin(int(std::floor(bounds.left())), int(std::floor(bounds.top())));
  const QSize size(int(std::ceil(bounds.right())) - origin.x(), int(std::ceil(bounds.bottom())) - origin.y());
  if (size.isEmpty() || std::int64_t(size.width()) * size.height() > (std::int64_t(4) << 20)) return false;
  const QRectF local = device.translated(-QPointF(origin));
  const bool smooth = p.testRenderHint(QPainter::Antialiasing);
  const ShadowKey key{local.x(), local.y(), local.width(), local.height(), radius, shadow.color.r,
                             shadow.color.g, shadow.color.b, shadow.color.a, shadow.offset.x(), shadow.offset.y(),
                             shadow.blur, smooth};
  std::optional<QImage> picture = shadow_cache().find(key);
  if (!picture) {
    picture.emplace(size, QImage::Format_ARGB32_Premultiplied);
    picture->fill(Qt::transparent);
    QPainter q(&*picture);
    q.setRenderHint(QPainter::Antialiasing, smooth);
    q.setPen(Qt::NoPen);
    draw_shadow_rings(q, local, radius, shadow);
    q.end();
    shadow_cache().put(key, without_paint_engine(*picture));
  }
  p.save();
  p.resetTransform();
  p.drawImage(origin, *picture);
  p.restore();
  return true;
}

}  // namespace

void draw_box(QPainter& p, QRectF r, const std::optional<Color>& background, const Border& border,
              const Shadow& shadow, bool snap) {
  if (r.isEmpty()) return;
  if (snap) r = snap_to_pixels(p, r);
  p.save();
  p.setPen(Qt::NoPen);
  if (shadow.color.a > 0 && (shadow.blur > 0 || !shadow.offset.isNull()))
    if (!draw_kept_shadow(p, r, border.radius, shadow)) draw_shadow_rings(p, r, border.radius, shadow);
  // Where only a flat middle of the box can change (a live picture's repaint inside a large panel), the
  // rounded outline would be rasterised whole to fill a few rows: a plain rectangle does the same there.
  const QRectF shown = p.hasClipping() ? p.clipBoundingRect().intersected(r) : r;
  const double bw = std::min<double>(border.width, std::min(r.width(), r.height()) / 2);
  const bool has_border = border.width > 0 && border.color.a > 0;
  if (background && background->a > 0 && !shown.isEmpty()) {
    p.setBrush(background->to_qcolor());
    if (inside_flat_part(r, border.radius, shown))
      p.drawRect(shown);
    else
      p.drawPath(rounded_rect(r, border.radius));
  }
  // Not drawn at all when the part lies inside the box's inner edge.
  if (has_border && !shown.isEmpty() &&
      !inside_flat_part(r.adjusted(bw, bw, -bw, -bw), std::max(0.0f, border.radius - float(bw)), shown)) {
    QPainterPath ring = rounded_rect(r, border.radius);
    ring.addPath(rounded_rect(r.adjusted(bw, bw, -bw, -bw), std::max(0.0f, border.radius - float(bw))));
    ring.setFillRule(Qt::OddEvenFill);
    p.setBrush(border.color.to_qcolor());
    p.drawPath(ring);
  }
  p.restore();
}

}  // namespace dc::gui
