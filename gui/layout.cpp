// Layout rules of every widget.
#include <algorithm>
#include <cmath>

#include "gui/text_shape.h"
#include "gui/ui.h"

namespace dc::gui {
namespace {

// The lower bound wins when the two cross: clampf(5, 10, 3) gives 10. std::clamp is undefined for
// such bounds.
float clampf(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

// The offset turns negative when the item is larger than its space: 60 centred in 40 starts at
// -10, so it sticks out equally on both sides.
float aligned(Align a, float space, float size) {
  switch (a) {
    case Align::Start: return 0;
    case Align::Center: return (space - size) / 2;
    case Align::End: return space - size;
  }
  return 0;
}

float main_of(Axis axis, QSizeF s) { return float(axis == Axis::Horizontal ? s.width() : s.height()); }
float cross_of(Axis axis, QSizeF s) { return float(axis == Axis::Horizontal ? s.height() : s.width()); }
// Inverse of main_of and cross_of: it lets Flex compute in main and cross lengths and convert back
// to width and height in one place.
QSizeF pack(Axis axis, float main, float cross) {
  return axis == Axis::Horizontal ? QSizeF(main, cross) : QSizeF(cross, main);
}

// The natural size of an image of size `image` fitted into `bounds`.
QSizeF fit_size(ContentFit fit, QSizeF image, QSizeF bounds) {
  // Guards the divisions below against a zero width or height.
  if (image.isEmpty()) return image;
  const double sx = bounds.width() / image.width(), sy = bounds.height() / image.height();
  // An image of 200 × 100 in bounds of 100 × 100 has sx 0.5 and sy 1: Contain and ScaleDown give
  // 100 × 50, Cover gives 200 × 100. ScaleDown differs from Contain for small images, which it
  // leaves at their own size.
  switch (fit) {
    case ContentFit::Contain: return image * std::min(sx, sy);
    case ContentFit::Cover: return image * std::max(sx, sy);
    case ContentFit::Fill: return bounds;
    case ContentFit::None: return image;
    case ContentFit::ScaleDown: return image * std::min(1.0, std::min(sx, sy));
  }
  return image;
}

// Resolves the box first, then cuts each Shrink axis down to the fitted picture so that no empty
// band remains. With a natural size of 200 × 100, a width fixed at 50 and a Shrink height, the raw
// box is 50 × 100, the fitted picture 50 × 25, and the result 50 × 25. The second step can reduce
// an axis but not enlarge it.
QSizeF picture_layout_size(const Limits& limits, Length w, Length h, QSizeF natural, ContentFit fit) {
  const QSizeF raw = limits.resolve(w, h, natural);
  const QSizeF full = fit_size(fit, natural, raw);
  return {w.kind == Length::Kind::Shrink ? std::min(raw.width(), full.width()) : raw.width(),
          h.kind == Length::Kind::Shrink ? std::min(raw.height(), full.height()) : raw.height()};
}

}  // namespace

// The share of free space a child claims in Flex; 0 means it is measured as a child that does not
// fill. A negative portion counts as 0, so the sum of shares cannot be cancelled out.
int Length::fill_factor() const {
  switch (kind) {
    case Kind::Fill: return 1;
    case Kind::FillPortion: return std::max(0, int(value));
    default: return 0;
  }
}

// A fixed length collapses the range to one value, held within the incoming limits: 300 within
// 0..200 becomes 200..200. Other kinds pass through unchanged and are decided later by resolve().
Limits Limits::width(Length l) const {
  Limits r = *this;
  if (l.kind == Length::Kind::Fixed) {
    const float v = clampf(l.value, float(min.width()), float(max.width()));
    r.min.setWidth(v);
    r.max.setWidth(v);
  }
  return r;
}

Limits Limits::height(Length l) const {
  Limits r = *this;
  if (l.kind == Length::Kind::Fixed) {
    const float v = clampf(l.value, float(min.height()), float(max.height()));
    r.min.setHeight(v);
    r.max.setHeight(v);
  }
  return r;
}

Limits Limits::max_width(float v) const {
  Limits r = *this;
  // The cap yields to the minimum, so the range cannot turn inside out.
  r.max.setWidth(std::max(min.width(), std::min(max.width(), double(v))));
  return r;
}

// Takes the padding off both ends of the range to get the room for content. Padding larger than
// the box leaves 0, not a negative size, and an infinite maximum stays infinite.
Limits Limits::shrink(const Padding& p) const {
  Limits r;
  r.min = QSizeF(std::max(0.0, min.width() - p.horizontal()), std::max(0.0, min.height() - p.vertical()));
  r.max = QSizeF(std::max(0.0, max.width() - p.horizontal()), std::max(0.0, max.height() - p.vertical()));
  return r;
}

// Picks the final size once the content is known. A filling axis takes the whole maximum if that
// is finite; in unbounded space it falls back to the intrinsic size. Shrink and Fixed clamp their
// value: content 80 wide within 0..50 gives 50.
QSizeF Limits::resolve(Length w, Length h, QSizeF intrinsic) const {
  auto one = [](Length l, double lo, double hi, double natural) {
    switch (l.kind) {
      case Length::Kind::Fill:
      case Length::Kind::FillPortion:
        if (std::isfinite(hi)) return hi;
        // The upper bound is raised to at least lo because std::clamp requires ordered bounds.
        return std::clamp(natural, lo, std::max(lo, hi));
      case Length::Kind::Fixed:
      case Length::Kind::Shrink: return std::clamp(natural, lo, std::max(lo, hi));
    }
    return natural;
  };
  return {one(w, min.width(), max.width(), w.kind == Length::Kind::Fixed ? w.value : intrinsic.width()),
          one(h, min.height(), max.height(), h.kind == Length::Kind::Fixed ? h.value : intrinsic.height())};
}

// Child bounds share the parent's coordinate space and are not relative to it, so the whole
// subtree has to move along. Parents rely on this: they measure a child at the origin, then shift
// it into place.
void Layout::move_by(QPointF delta) {
  bounds.translate(delta);
  for (auto& c : children) c.move_by(delta);
}

// Entry point of a layout pass. The text size given here reaches each Text through the context and
// applies where the text sets none of its own.
Layout layout_element(const Element& e, const Limits& limits, float default_text_size) {
  LayoutCx cx;
  cx.default_text_size = default_text_size;
  return e->layout(limits, cx);
}

Layout Space::layout(const Limits& limits, LayoutCx&) const {
  return {QRectF(QPointF(), limits.width(w).height(h).resolve(w, h, QSizeF(0, 0))), {}};
}

// Folds the children's widths into the row's or column's own, so what the children ask for can
// affect how the parent is sized. Nothing is cached: nested Flex widgets are walked again on each
// call.
Length Flex::width() const {
  Length l = w;
  for (const auto& e : items) l = l.enclose(e->width());
  return l;
}

Length Flex::height() const {
  Length l = h;
  for (const auto& e : items) l = l.enclose(e->height());
  return l;
}

// Only the base layer sets how a stack sizes itself.
Length Stack::width() const { return layers.empty() ? w : w.enclose(layers[0]->width()); }
Length Stack::height() const { return layers.empty() ? h : h.enclose(layers[0]->height()); }

// Measures children in three passes, from the least to the most dependent on the others, then
// places them in their original order. The local w and h hide the members on purpose of the
// calculation: they already take the children into account.
Layout Flex::layout(const Limits& outer, LayoutCx& cx) const {
  const Length w = width(), h = height();
  const Limits limits = outer.width(w).height(h);
  const Limits inner = limits.shrink(pad);
  const std::size_t n = items.size();
  // The gaps are reserved before any child is measured. The test for n > 1 also keeps the unsigned
  // n - 1 from wrapping for an empty list.
  const float total_spacing = n > 1 ? gap * float(n - 1) : 0;
  const float max_cross = cross_of(axis, inner.max);
  const Length cross_len = axis == Axis::Horizontal ? h : w;
  // Starts at 0 where the children are to decide the cross size, otherwise at the full extent. An
  // unbounded extent also starts at 0, since an infinite size could not be aligned or drawn.
  float cross = cross_len.kind == Length::Kind::Shrink ? 0 : max_cross;
  if (!std::isfinite(cross)) cross = 0;
  float available = main_of(axis, inner.max) - total_spacing;
  int fill_sum = 0;
  // Indexed like items, because the passes fill the slots out of order.
  std::vector<Layout> nodes(n);
  auto factors = [&](const Element& e) {
    const int fw = e->width().fill_factor(), fh = e->height().fill_factor();
    return axis == Axis::Horizontal ? std::pair{fw, fh} : std::pair{fh, fw};
  };

  // 1. Children that neither fill the main axis nor the cross axis.
  for (std::size_t i = 0; i < n; ++i) {
    auto [fm, fc] = factors(items[i]);
    if (fm != 0) {
      fill_sum += fm;
      continue;
    }
    // Left for the second pass, when the cross size of the other children is known.
    if (fc != 0) continue;
    // Once earlier children have used up the space, the rest are offered 0 along the main axis
    // instead of a negative length.
    nodes[i] = items[i]->layout(Limits{{0, 0}, pack(axis, std::max(0.0f, available), max_cross)}, cx);
    available -= main_of(axis, nodes[i].bounds.size());
    cross = std::max(cross, cross_of(axis, nodes[i].bounds.size()));
  }
  // 2. Children that fill only the cross axis: as tall (wide) as the others.
  for (std::size_t i = 0; i < n; ++i) {
    auto [fm, fc] = factors(items[i]);
    if (fm != 0 || fc == 0) continue;
    // Offered the cross size found so far, not the maximum. In a row of unbounded height with
    // children 20 and 30 tall, a child that fills the height gets 30.
    nodes[i] = items[i]->layout(Limits{{0, 0}, pack(axis, std::max(0.0f, available), cross)}, cx);
    available -= main_of(axis, nodes[i].bounds.size());
    cross = std::max(cross, cross_of(axis, nodes[i].bounds.size()));
  }
  // 3. Children that fill the main axis share what is left by their portions.
  const float remaining = std::max(0.0f, available);
  for (std::size_t i = 0; i < n; ++i) {
    auto [fm, fc] = factors(items[i]);
    if (fm == 0) continue;
    // In a row 300 wide without padding, with gap 10, one child 50 wide and two with portions 1
    // and 3, 300 - 20 - 50 leaves 230, split into 57.5 and 172.5.
    const float max_main = fill_sum == 0 ? remaining : remaining * float(fm) / float(fill_sum);
    // Equal minimum and maximum make the child take exactly its share. With unbounded space there
    // is no share to enforce, so the minimum drops to 0 and the child may choose.
    const float min_main = std::isfinite(max_main) ? max_main : 0;
    const float child_cross = fc == 0 ? max_cross : cross;
    nodes[i] = items[i]->layout(Limits{pack(axis, min_main, 0), pack(axis, max_main, child_cross)}, cx);
    cross = std::max(cross, cross_of(axis, nodes[i].bounds.size()));
  }
  // 4. Placement along the axis, alignment across it.
  float main = axis == Axis::Horizontal ? pad.left : pad.top;
  const float cross_start = axis == Axis::Horizontal ? pad.top : pad.left;
  for (std::size_t i = 0; i < n; ++i) {
    const QSizeF s = nodes[i].bounds.size();
    const float c = cross_start + aligned(cross_align, cross, cross_of(axis, s));
    nodes[i].move_by(axis == Axis::Horizontal ? QPointF(main, c) : QPointF(c, main));
    main += main_of(axis, s) + (i + 1 < n ? gap : 0);
  }
  // main began at the leading padding, so adding the trailing one makes it the full padded length.
  // The cross size holds content only and gets both paddings below.
  main += axis == Axis::Horizontal ? pad.right : pad.bottom;
  const float pad_cross = axis == Axis::Horizontal ? pad.vertical() : pad.horizontal();
  const QSizeF size = limits.resolve(w, h, pack(axis, main, cross + pad_cross));
  return {QRectF(QPointF(), size), std::move(nodes)};
}

Layout Container::layout(const Limits& outer, LayoutCx& cx) const {
  const Length w = width(), h = height();
  const Limits limits = outer.width(w).height(h).max_width(max_w);
  Limits capped = limits;
  // Same rule as max_width(): the cap cannot go below the minimum height.
  capped.max.setHeight(std::max(capped.min.height(), std::min(capped.max.height(), double(max_h))));
  Layout child = content->layout(capped.shrink(pad).loose(), cx);
  const QSizeF cs = child.bounds.size();
  const QSizeF size = capped.resolve(w, h, QSizeF(cs.width() + pad.horizontal(), cs.height() + pad.vertical()));
  // Aligns within the padded interior: in a box 200 wide with padding 10 on each side, a centred
  // child 60 wide starts at 10 + (180 - 60) / 2 = 70.
  const float x = pad.left + aligned(ax, float(size.width() - pad.horizontal()), float(cs.width()));
  const float y = pad.top + aligned(ay, float(size.height() - pad.vertical()), float(cs.height()));
  child.move_by(QPointF(x, y));
  return {QRectF(QPointF(), size), {std::move(child)}};
}

Layout Stack::layout(const Limits& outer, LayoutCx& cx) const {
  const Length w = width(), h = height();
  const Limits limits = outer.width(w).height(h);
  if (layers.empty()) return {QRectF(QPointF(), limits.resolve(w, h, QSizeF(0, 0))), {}};
  std::vector<Layout> nodes;
  nodes.push_back(layers[0]->layout(limits, cx));
  const QSizeF size = limits.resolve(w, h, nodes[0].bounds.size());
  // Upper layers are measured against the final size, so they cannot enlarge the stack. They are
  // not moved either: all layers share the top left corner, in the order of the layers list.
  for (std::size_t i = 1; i < layers.size(); ++i) nodes.push_back(layers[i]->layout(Limits{{0, 0}, size}, cx));
  return {QRectF(QPointF(), size), std::move(nodes)};
}

Layout Text::layout(const Limits& outer, LayoutCx& cx) const {
  const Limits limits = outer.width(w).height(h);
  const float px = font_size > 0 ? font_size : cx.default_text_size;
  const QFont font = make_font(family, font_weight, px);
  const float max_w = float(limits.max.width());
  // Without wrapping the text is shaped as if space were endless; the limits then cut the box in
  // resolve(), not the lines.
  const auto shaped = shape_text(content, font, wrap == Wrapping::None ? kInfinity : max_w);
  const float line_h = px * line_height_rel;
  // The width is rounded up so the box is not narrower than its text. The height comes from the
  // line count, not from glyph bounds: 3 lines at 16 px with a factor of 1.25 make 60.
  QSizeF natural(std::ceil(shaped.width), line_h * float(shaped.lines.size()));
  return {QRectF(QPointF(), limits.resolve(w, h, natural)), {}};
}

Layout Button::layout(const Limits& outer, LayoutCx& cx) const {
  const Length w = width(), h = height();
  const Limits limits = outer.width(w).height(h);
  Layout child = content->layout(limits.shrink(pad).loose(), cx);
  const QSizeF cs = child.bounds.size();
  const QSizeF size = limits.resolve(w, h, QSizeF(cs.width() + pad.horizontal(), cs.height() + pad.vertical()));
  // Content sits at the top left padding even when the button is larger than it needs; centring is
  // up to the content, unlike in Container.
  child.move_by(QPointF(pad.left, pad.top));
  return {QRectF(QPointF(), size), {std::move(child)}};
}

Layout Svg::layout(const Limits& outer, LayoutCx&) const {
  const Limits limits = outer.width(w).height(h);
  // Our documents declare their size; when unknown, a square glyph of the text size.
  const QSizeF natural = handle.natural_size();
  return {QRectF(QPointF(), picture_layout_size(limits, w, h, natural, ContentFit::Contain)), {}};
}

Layout Image::layout(const Limits& outer, LayoutCx&) const {
  const Limits limits = outer.width(w).height(h);
  const QSizeF natural(handle.width(), handle.height());
  // With Cover the fitted picture is at least as large as the box on both axes, so a Shrink axis
  // keeps its raw size.
  return {QRectF(QPointF(), picture_layout_size(limits, w, h, natural, fit)), {}};
}

Layout Scrollable::layout(const Limits& outer, LayoutCx& cx) const {
  const Length w = width();
  const Limits limits = outer.width(w).height(h);
  // Unbounded height lets the content take its full length, and filling children inside fall back
  // to their natural height. Content 900 tall under a limit of 300 keeps its 900 while the
  // viewport resolves to 300.
  Layout child = content->layout(Limits{{0, 0}, QSizeF(limits.max.width(), kInfinity)}, cx);
  const QSizeF size = limits.resolve(w, h, child.bounds.size());
  return {QRectF(QPointF(), size), {std::move(child)}};
}

// Measures the content alone; the tooltip takes no room in the layout.
Layout Tooltip::layout(const Limits& limits, LayoutCx& cx) const {
  Layout child = content->layout(limits, cx);
  const QRectF b = child.bounds;
  return {b, {std::move(child)}};
}

Layout Responsive::layout(const Limits& outer, LayoutCx& cx) const {
  const Limits limits = outer.width(Length::fill()).height(Length::fill());
  // On an unbounded axis the size falls back to the minimum, so the builder is not handed an
  // infinite length.
  const QSizeF size = limits.resolve(Length::fill(), Length::fill(), limits.min);
  // The content is built during layout, because it depends on the size. The tree is kept in built_
  // since the child layout below describes it; each new pass replaces it.
  built_ = build(size);
  Layout child = (*built_)->layout(Limits{{0, 0}, size}, cx);
  return {QRectF(QPointF(), size), {std::move(child)}};
}

// Passes the limits through and takes the content's box as its own, yet still adds a node, so the
// layout tree keeps one level per widget. Sensor and MouseArea follow the same rule.
Layout Float::layout(const Limits& limits, LayoutCx& cx) const {
  Layout child = content->layout(limits, cx);
  const QRectF b = child.bounds;
  return {b, {std::move(child)}};
}

Layout Sensor::layout(const Limits& limits, LayoutCx& cx) const {
  Layout child = content->layout(limits, cx);
  const QRectF b = child.bounds;
  return {b, {std::move(child)}};
}

Layout MouseArea::layout(const Limits& limits, LayoutCx& cx) const {
  Layout child = content->layout(limits, cx);
  const QRectF b = child.bounds;
  return {b, {std::move(child)}};
}

}  // namespace dc::gui
