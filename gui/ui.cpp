/*
 * Turns an element tree into a layout, input targets and pixels, and turns pointer input into
 * messages. An update lays the tree out and collects targets, sensors and covers from it; input
 * calls search those lists, and painting visits the same tree again with the stored layout. What
 * must outlive a tree, such as scroll offsets, the pressed button and the areas under the cursor,
 * sits in the shared state under paths and keys, not widget pointers. Input only changes that
 * state and returns messages, so a new scroll offset reaches the targets at the next update.
 */
#include "gui/ui.h"

#include <algorithm>
#include <cmath>

#include <QRegion>

#include "gui/paint.h"

namespace dc::gui {

// The clip is tested in window coordinates, the rectangle in the target's own, reached through the
// inverse transform. A transform without an inverse, such as a scale of 0, is never hit.
bool Target::contains(QPointF p) const {
  if (!clip.contains(p)) return false;
  bool invertible = false;
  const QTransform inv = transform.inverted(&invertible);
  return invertible && rect.contains(inv.map(p));
}

void Ui::update(Element root, QSizeF viewport) {
  root_ = std::move(root);
  viewport_ = viewport;
  layout_ = layout_element(*root_, Limits{{0, 0}, viewport});
  collect();
}

// Targets and sensors point into the current tree, so the lists are rebuilt whenever the root is
// replaced. They are emptied before the root check, leaving nothing to hit when there is no tree.
void Ui::collect() {
  targets_.clear();
  sensors_.clear();
  live_images_.clear();
  covers_.clear();
  if (!root_) return;
  Cx cx{Cx::Pass::Collect, *theme_, state_};
  // Drawing starts from the same root path; hover and covers are matched by comparing paths from
  // the two passes.
  cx.path = "0";
  cx.clip = QRectF(QPointF(), viewport_);
  cx.text_color = theme_->palette.text;
  cx.targets = &targets_;
  cx.sensors = &sensors_;
  cx.live_images = &live_images_;
  cx.covers = &covers_;
  (*root_)->visit(cx, layout_);
}

// Later targets lie above earlier ones, hence the backward walk. The pointer returned lasts until
// the next collect.
const Target* Ui::hit(QPointF p) const {
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it)
    if (it->takes_press && it->contains(p)) return &*it;
  return nullptr;
}

// Compares the areas under the cursor with those of the previous call. Overlapping areas all count
// as inside, not just the topmost, and messages follow the order of the targets.
std::vector<Message> Ui::area_transitions() {
  std::vector<Message> out;
  std::set<std::string> now;
  for (const auto& t : targets_)
    if (t.kind == Target::Kind::MouseArea && state_.cursor && t.contains(*state_.cursor)) now.insert(t.path);
  for (const auto& t : targets_) {
    if (t.kind != Target::Kind::MouseArea) continue;
    const auto* area = static_cast<const MouseArea*>(t.widget);
    const bool was = state_.inside_areas.count(t.path) > 0, is = now.count(t.path) > 0;
    if (is && !was && area->enter) out.push_back(*area->enter);
    if (was && !is && area->exit) out.push_back(*area->exit);
  }
  state_.inside_areas = std::move(now);
  return out;
}

std::vector<Message> Ui::pointer_moved(QPointF p) {
  state_.cursor = p;
  if (state_.dragging) {
    for (const auto& t : targets_) {
      if (t.kind != Target::Kind::Scroller || t.key != *state_.dragging) continue;
      bool ok = false;
      const QPointF local = t.transform.inverted(&ok).map(p);
      const float track = t.viewport - float(t.rect.height());
      const float max_offset = t.content - t.viewport;
      // Guards the divisions below: a thumb filling its track or content that fits leaves nothing
      // to drag.
      if (ok && track > 0 && max_offset > 0) {
        // The scroller keeps the point where it was grabbed under the pointer.
        const float current = state_.scroll[t.key];
        // The thumb's rectangle already includes the current offset, so that share is taken off to
        // find the track's top. With viewport 100, content 300 and a thumb of 50, track is 50 and
        // max_offset 200; a thumb top 40 below the track's top gives offset 160.
        const float track_top = float(t.rect.top()) - track * current / max_offset;
        const float top = float(local.y()) - state_.drag_grab;
        state_.scroll[t.key] = std::clamp((top - track_top) / track * max_offset, 0.0f, max_offset);
      }
      break;
    }
  }
  return area_transitions();
}

// Without a cursor no area counts as inside, so those entered before send their exit messages.
std::vector<Message> Ui::pointer_left() {
  state_.cursor.reset();
  return area_transitions();
}

std::vector<Message> Ui::pressed(QPointF p) {
  state_.cursor = p;
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    const Target& t = *it;
    if (!t.contains(p)) continue;
    if (t.kind == Target::Kind::Scroller) {
      bool ok = false;
      const QPointF local = t.transform.inverted(&ok).map(p);
      state_.dragging = t.key;
      state_.drag_grab = ok ? float(local.y() - t.rect.top()) : 0.0f;
      return {};
    }
    if (!t.takes_press) continue;
    if (t.kind == Target::Kind::Button) {
      // The message waits for the release. A button without one still ends the search, so nothing
      // beneath it gets the press.
      if (static_cast<const Button*>(t.widget)->message) state_.pressed = t.path;
      return {};
    }
    const auto* area = static_cast<const MouseArea*>(t.widget);
    if (area->press) return {*area->press};
    return {};
  }
  return {};
}

std::vector<Message> Ui::released(QPointF p) {
  state_.cursor = p;
  std::vector<Message> out;
  state_.dragging.reset();
  const Target* t = hit(p);
  if (state_.pressed) {
    // Compared by path because an update between press and release may have replaced the widget.
    // Releasing elsewhere drops the press without a message.
    if (t && t->kind == Target::Kind::Button && t->path == *state_.pressed) {
      const auto* b = static_cast<const Button*>(t->widget);
      if (b->message) out.push_back(*b->message);
    }
    state_.pressed.reset();
  } else if (t && t->kind == Target::Kind::MouseArea) {
    const auto* area = static_cast<const MouseArea*>(t->widget);
    if (area->release) out.push_back(*area->release);
  }
  return out;
}

std::vector<Message> Ui::wheel(QPointF p, float dy) {
  state_.cursor = p;
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    // Content that fits is passed over, so a list around it can scroll instead. One already at its
    // end still takes the wheel.
    if (it->kind != Target::Kind::Scroll || !it->contains(p) || it->content <= it->viewport) continue;
    float& off = state_.scroll[it->key];
    off = std::clamp(off + dy, 0.0f, it->content - it->viewport);
    break;
  }
  return {};
}

// Reports a size when its key is new or the size differs from the last one seen, so repeated calls
// with an unchanged layout return nothing.
std::vector<Message> Ui::take_sensor_messages() {
  std::vector<Message> out;
  for (const auto& r : sensors_) {
    auto it = state_.sensed.find(r.key);
    if (it != state_.sensed.end() && it->second == r.size) continue;
    state_.sensed[r.key] = r.size;
    if (r.sensor->on_size) out.push_back(r.sensor->on_size(r.size));
  }
  return out;
}

namespace {

// For Top, an anchor centred at x 120 with top 50, a gap of 5 and a 60 by 20 box give position 90,
// 25.
QRectF place_overlay(const Overlay& o, QSizeF size, QSizeF viewport, std::optional<QPointF> cursor) {
  const QRectF a = o.anchor;
  QPointF pos;
  switch (o.position) {
    case TooltipPosition::Top: pos = {a.center().x() - size.width() / 2, a.top() - o.gap - size.height()}; break;
    case TooltipPosition::Bottom: pos = {a.center().x() - size.width() / 2, a.bottom() + o.gap}; break;
    case TooltipPosition::Left: pos = {a.left() - o.gap - size.width(), a.center().y() - size.height() / 2}; break;
    case TooltipPosition::Right: pos = {a.right() + o.gap, a.center().y() - size.height() / 2}; break;
    case TooltipPosition::FollowCursor: {
      const QPointF c = cursor.value_or(a.center());
      pos = {c.x() - size.width() / 2, c.y() - o.gap - size.height()};
      break;
    }
  }
  QRectF r(pos, size);
  if (o.snap) {
    // The inner max keeps the clamp's bounds in order when the box is larger than the viewport; it
    // then starts at 0.
    r.moveLeft(std::clamp(r.left(), 0.0, std::max(0.0, viewport.width() - r.width())));
    r.moveTop(std::clamp(r.top(), 0.0, std::max(0.0, viewport.height() - r.height())));
  }
  return r;
}

}  // namespace

void Ui::paint(QPainter& painter, bool clear_background, std::optional<QRectF> area) {
  if (!root_) return;
  const QRectF window(QPointF(), viewport_);
  const QRectF painted = area ? window.intersected(*area) : window;
  if (painted.isEmpty()) return;
  const QRect whole = painted.toAlignedRect();
  // Covers hold only where window pixels are device pixels and the picture is drawn as it is.
  const QTransform device = painter.deviceTransform();
  const bool whole_pixels = device.type() <= QTransform::TxTranslate && device.dx() == std::round(device.dx()) &&
                            device.dy() == std::round(device.dy());
  std::vector<std::pair<QRect, const Cover*>> covered;
  QRegion rest(whole);
  if (whole_pixels && painter.opacity() >= 1 && painter.compositionMode() == QPainter::CompositionMode_SourceOver)
    for (const Cover& c : covers_) {
      const QRect inside = c.rect & whole;
      // A cover is used only if its whole visible part is still unclaimed, so the parts never
      // overlap and no pixel is painted twice.
      if (inside.isEmpty() || (rest & inside) != QRegion(inside)) continue;
      rest -= inside;
      covered.emplace_back(inside, &c);
    }
  if (covered.empty()) {
    paint_part(painter, clear_background, whole, nullptr);
    return;
  }
  // Each part is painted whole on its own; under a cover only the picture and what lies above it.
  for (const QRect& r : rest) paint_part(painter, clear_background, r, nullptr);
  for (const auto& [r, c] : covered) paint_part(painter, clear_background, r, c);
}

void Ui::paint_part(QPainter& painter, bool clear_background, const QRect& part, const Cover* cover) {
  const QRectF window(QPointF(), viewport_);
  painter.save();
  painter.setClipRect(part, Qt::IntersectClip);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  if (clear_background && !cover) {
    painter.save();
    // Source mode replaces the old pixels; a translucent background would otherwise blend with
    // them.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(part, theme_->palette.background.to_qcolor());
    painter.restore();
  }
  std::vector<Overlay> overlays;
  Cx cx{Cx::Pass::Draw, *theme_, state_, &painter};
  cx.path = "0";
  cx.clip = window;
  cx.area = QRectF(part);
  if (cover) cx.hidden_until = cover->path;
  cx.text_color = theme_->palette.text;
  cx.overlays = &overlays;
  if (state_.cursor) {
    if (const Target* t = hit(*state_.cursor)) cx.hovered = t->path;
  }
  (*root_)->visit(cx, layout_);
  // Still set after the visit means the cover's path never came up. The second call has no cover,
  // so it cannot recurse again.
  if (cx.hidden_until) {
    // The picture was not reached: the part is painted in full instead.
    painter.restore();
    paint_part(painter, clear_background, part, nullptr);
    return;
  }

  // Tooltips above everything, in window coordinates; they take no input.
  for (const auto& o : overlays) {
    Container box(o.element);
    box.padding(Padding(o.padding));
    if (o.look) box.style(o.look);
    const Element e = box;
    // Laid out at the origin first, since placement needs the finished size.
    Layout l = layout_element(e, Limits{{0, 0}, viewport_});
    const QRectF r = place_overlay(o, l.bounds.size(), viewport_, state_.cursor);
    l.move_by(r.topLeft());
    Cx ocx{Cx::Pass::Draw, *theme_, state_, &painter};
    ocx.path = "overlay";
    ocx.clip = window;
    ocx.area = QRectF(part);
    ocx.text_color = theme_->palette.text;
    e->visit(ocx, l);
  }
  painter.restore();
}

QImage Ui::render(float scale) {
  // At least one pixel each way, so an empty viewport still yields a valid image; 400 by 300 at
  // scale 1.5 gives 600 by 450.
  QImage out(std::max(1, int(std::lround(viewport_.width() * scale))),
             std::max(1, int(std::lround(viewport_.height() * scale))), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.scale(scale, scale);
  paint(p);
  return out;
}

}  // namespace dc::gui
