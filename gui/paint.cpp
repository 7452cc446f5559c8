#include "gui/paint.h"

#include <algorithm>
#include <cmath>

namespace dc::gui {

QRectF snap_to_pixels(const QPainter& p, const QRectF& r) {
  const QTransform t = p.worldTransform();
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

void draw_box(QPainter& p, QRectF r, const std::optional<Color>& background, const Border& border,
              const Shadow& shadow, bool snap) {
  if (r.isEmpty()) return;
  if (snap) r = snap_to_pixels(p, r);
  p.save();
  p.setPen(Qt::NoPen);
  if (shadow.color.a > 0 && (shadow.blur > 0 || !shadow.offset.isNull())) {
    // A soft shadow as rings of falling alpha around the offset box.
    const QRectF base = r.translated(shadow.offset);
    const int steps = std::max(1, int(std::ceil(shadow.blur / 2)));
    for (int i = steps; i >= 1; --i) {
      const double grow = shadow.blur * (double(i) / steps) / 2;
      Color c = shadow.color;
      c.a = shadow.color.a / float(steps) * 1.2f;
      p.setBrush(c.to_qcolor());
      p.drawPath(rounded_rect(base.adjusted(-grow, -grow, grow, grow), border.radius + float(grow)));
    }
  }
  if (background && background->a > 0) {
    p.setBrush(background->to_qcolor());
    p.drawPath(rounded_rect(r, border.radius));
  }
  if (border.width > 0 && border.color.a > 0) {
    const double bw = std::min<double>(border.width, std::min(r.width(), r.height()) / 2);
    QPainterPath ring = rounded_rect(r, border.radius);
    ring.addPath(rounded_rect(r.adjusted(bw, bw, -bw, -bw), std::max(0.0f, border.radius - float(bw))));
    ring.setFillRule(Qt::OddEvenFill);
    p.setBrush(border.color.to_qcolor());
    p.drawPath(ring);
  }
  p.restore();
}

}  // namespace dc::gui
