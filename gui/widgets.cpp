// Builders and the collect/draw pass of every widget.
#include <QFontDatabase>

#include <algorithm>
#include <cmath>

#include "gui/paint.h"
#include "gui/text_shape.h"
#include "gui/ui.h"

namespace dc::gui {
namespace {

// The offset of something of the given size within the space. It goes negative when the content is
// larger: 100 in 40 starts at -30 when centred and at -60 at the end.
float aligned(Align a, float space, float size) {
  switch (a) {
    case Align::Start: return 0;
    case Align::Center: return (space - size) / 2;
    case Align::End: return space - size;
  }
  return 0;
}

// Narrows the clip of the pass (targets) and of the painter to the rectangle in widget coordinates.
struct ClipScope {
  // The pass keeps its clip in window coordinates and the painter takes the local rectangle, so
  // the two are narrowed separately. Under a rotation the window clip is the bounding box of the
  // mapped rectangle, wider than what the painter lets through.
  Cx& cx;
  QRectF saved;
  ClipScope(Cx& c, const QRectF& local) : cx(c), saved(c.clip) {
    cx.clip = cx.clip.intersected(cx.transform.mapRect(local));
    if (cx.painting()) {
      cx.painter->save();
      cx.painter->setClipRect(local, Qt::IntersectClip);
    }
  }
  // Saving and restoring depend on painting(), not drawing(). An Image inside the scope can reset
  // hidden_until, so drawing() may answer differently here than in the constructor and would leave
  // a restore without its save.
  ~ClipScope() {
    cx.clip = saved;
    if (cx.painting()) cx.painter->restore();
  }
};

// Applies a transform (widget coordinates) for the rest of the scope.
struct TransformScope {
  Cx& cx;
  QTransform saved;
  TransformScope(Cx& c, const QTransform& t) : cx(c), saved(c.transform) {
    // QTransform products apply the left factor first: a point goes through t into the parent's
    // coordinates and from there to the window. Swapping the factors would, under a scaled parent,
    // leave the shift of t unscaled.
    cx.transform = t * cx.transform;
    if (cx.painting()) {
      cx.painter->save();
      cx.painter->setWorldTransform(t, true);
    }
  }
  ~TransformScope() {
    cx.transform = saved;
    if (cx.painting()) cx.painter->restore();
  }
};

// Sets the inherited text colour for the rest of the scope. Without a colour the inherited one
// stays, and the destructor restores the old value so that siblings are not affected.
struct TextColorScope {
  Cx& cx;
  Color saved;
  TextColorScope(Cx& c, std::optional<Color> color) : cx(c), saved(c.text_color) {
    if (color) cx.text_color = *color;
  }
  ~TextColorScope() { cx.text_color = saved; }
};

// The rows of a picture shown in `shown` with rounded corners of `radius` that span its full width.
QRectF between_corners(const QRectF& shown, float radius) {
  // The radius is capped at half the shorter side and rounded up to whole rows. A 200×100 picture
  // with radius 7.5 loses 8 rows at the top and at the bottom, leaving 84; with radius 80 the cap
  // is 50 and nothing is left.
  const double rows = std::ceil(std::min<double>(radius, std::min(shown.width(), shown.height()) / 2));
  return shown.adjusted(0, rows, 0, -rows);
}

// Where the picture goes for a given fit, centred in the bounds. A 400×200 picture in 100×100 has
// ratios 0.25 and 0.5: Contain gives 100×50, Cover gives 200×100 and overhangs by 50 on the left
// and right, which the caller has to clip. An empty picture returns the bounds, which avoids
// dividing by zero.
QRectF fitted(ContentFit fit, QSizeF image, const QRectF& bounds) {
  if (image.isEmpty()) return bounds;
  const double sx = bounds.width() / image.width(), sy = bounds.height() / image.height();
  QSizeF s = image;
  switch (fit) {
    case ContentFit::Contain: s = image * std::min(sx, sy); break;
    case ContentFit::Cover: s = image * std::max(sx, sy); break;
    case ContentFit::Fill: s = bounds.size(); break;
    case ContentFit::None: break;
    // The factor is capped at 1, so a small picture keeps its size instead of growing to the
    // bounds.
    case ContentFit::ScaleDown: s = image * std::min(1.0, std::min(sx, sy)); break;
  }
  return QRectF(bounds.center() - QPointF(s.width() / 2, s.height() / 2), s);
}

// A path changes when a widget moves within the tree, and state stored under it is then lost. An
// explicit key survives that, but two widgets with the same key share one entry.
std::string key_or_path(const std::string& key, const std::string& path) { return key.empty() ? path : key; }

}  // namespace

QFont make_font(FontFamily family, Weight weight, float size) {
  QFont f(QString::fromLatin1(family == FontFamily::Monospace ? kMonoFamily : kSansFamily));
  // QFont takes whole pixel sizes above zero, so 13.6 becomes 14 and anything that rounds to zero
  // or less becomes 1.
  f.setPixelSize(std::max(1, int(std::lround(size))));
  switch (weight) {
    case Weight::Normal: f.setWeight(QFont::Normal); break;
    case Weight::Medium: f.setWeight(QFont::Medium); break;
    case Weight::Semibold: f.setWeight(QFont::DemiBold); break;
    case Weight::Bold: f.setWeight(QFont::Bold); break;
  }
  f.setStyleHint(family == FontFamily::Monospace ? QFont::Monospace : QFont::SansSerif);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// A default element holds a real widget rather than null, so code such as Cx::child can call
// through it without a check.
Element::Element() : widget_(std::make_shared<Space>(Length::shrink(), Length::shrink())) {}

Space horizontal_space() { return Space(Length::fill(), Length::shrink()); }
Space vertical_space() { return Space(Length::shrink(), Length::fill()); }
Flex row(std::vector<Element> children) { return Flex(Axis::Horizontal, std::move(children)); }
Flex column(std::vector<Element> children) { return Flex(Axis::Vertical, std::move(children)); }
Container container(Element content) { return Container(std::move(content)); }
Stack stack(std::vector<Element> layers) { return Stack(std::move(layers)); }
Text text(std::string content) { return Text(std::move(content)); }
Button button(Element content) { return Button(std::move(content)); }
Svg svg(SvgHandle handle) { return Svg(std::move(handle)); }
Image image(ImageHandle handle) { return Image(std::move(handle)); }
Scrollable scrollable(Element content) { return Scrollable(std::move(content)); }
Tooltip tooltip(Element content, Element tip, TooltipPosition position) {
  return Tooltip(std::move(content), std::move(tip), position);
}
Responsive responsive(std::function<Element(QSizeF)> build) { return Responsive(std::move(build)); }
Float floating(Element content) { return Float(std::move(content)); }
Sensor size_sensor(Element content, std::function<Message(QSizeF)> on_size) {
  return Sensor(std::move(content), std::move(on_size));
}
MouseArea mouse_area(Element content) { return MouseArea(std::move(content)); }

std::optional<QPointF> Cx::local_cursor() const {
  // The clip is tested in window coordinates, before the point is mapped back. This keeps content
  // scrolled or clipped out of view from reacting to a pointer above it.
  if (!state.cursor || !clip.contains(*state.cursor)) return std::nullopt;
  bool invertible = false;
  const QTransform inv = transform.inverted(&invertible);
  // A transform that flattens the widget, such as a Float with factor 0, has no inverse and so no
  // local pointer position.
  if (!invertible) return std::nullopt;
  return inv.map(*state.cursor);
}

// The path is the widget's identity between passes: child 2 of "0" is "0/2", and the pressed,
// hovered and hidden_until comparisons rely on both passes building it the same way. Only the draw
// pass skips widgets; the collect pass visits them even when they are out of view.
void Cx::child(const Element& e, const Layout& l, std::size_t index) {
  // Nothing of a widget far outside the clip is drawn (the margin leaves room for shadows).
  if (pass == Pass::Draw && !clip.intersected(area).intersects(transform.mapRect(l.bounds).adjusted(-48, -48, 48, 48)))
    return;
  const std::string saved = path;
  path += '/';
  path += std::to_string(index);
  e->visit(*this, l);
  path = saved;
}

void Flex::visit(Cx& cx, const Layout& l) const {
  std::optional<ClipScope> clip;
  if (clip_content) clip.emplace(cx, l.bounds);
  // Children and layouts run in parallel, so the layout must hold one entry per item. Later items
  // are painted over earlier ones.
  for (std::size_t i = 0; i < items.size(); ++i) cx.child(items[i], l.children[i], i);
}

void Container::visit(Cx& cx, const Layout& l) const {
  const ContainerLook lk = look ? look(cx.theme) : default_container_look(cx.theme);
  // The box is drawn before the clip is set, because its shadow reaches outside the bounds and
  // would be cut off.
  if (cx.drawing()) draw_box(*cx.painter, l.bounds, lk.background, lk.border, lk.shadow, lk.snap);
  TextColorScope color(cx, lk.text);
  std::optional<ClipScope> clip;
  if (clip_content) clip.emplace(cx, l.bounds);
  cx.child(content, l.children[0], 0);
}

void Stack::visit(Cx& cx, const Layout& l) const {
  // The visiting order is the stacking order: a later layer paints over the earlier ones, and its
  // targets are recorded after theirs.
  for (std::size_t i = 0; i < layers.size(); ++i) cx.child(layers[i], l.children[i], i);
}

void Text::visit(Cx& cx, const Layout& l) const {
  if (!cx.drawing()) return;
  // The text's own colour wins, then the one from its look, then the inherited one.
  Color c = cx.text_color;
  if (colour)
    c = *colour;
  else if (look)
    c = look(cx.theme).color.value_or(cx.text_color);
  if (c.a <= 0) return;
  const float px = font_size > 0 ? font_size : cx.default_text_size;
  const QFont font = make_font(family, font_weight, px);
  // The half pixel of slack keeps text laid out at exactly its own width from wrapping through a
  // rounding difference.
  const auto shaped = shape_text(content, font, wrap == Wrapping::None ? kInfinity : float(l.bounds.width()) + 0.5f);
  const float line_h = px * line_height_rel;
  const QFontMetricsF fm(font);
  const float block_h = line_h * float(shaped.lines.size());
  // A block taller than the bounds starts above them when centred, since the offset is then
  // negative.
  float y = float(l.bounds.top()) + aligned(ay, float(l.bounds.height()), block_h);
  QPainter& p = *cx.painter;
  p.save();
  p.setFont(font);
  p.setPen(c.to_qcolor());
  for (const auto& line : shaped.lines) {
    const float x = float(l.bounds.left()) + aligned(ax, float(l.bounds.width()), line.width);
    // Centres the font's ascent and descent within the line height. With a line of 20.8, ascent 15
    // and descent 4, the baseline lies 0.9 + 15 = 15.9 below the top of the line.
    const float baseline = y + (line_h - float(fm.ascent() + fm.descent())) / 2 + float(fm.ascent());
    p.drawText(QPointF(x, baseline), line.text);
    y += line_h;
  }
  p.restore();
}

void Button::visit(Cx& cx, const Layout& l) const {
  if (cx.pass == Cx::Pass::Collect && cx.targets) {
    // A button without a message is recorded too and still takes presses, so it shields what lies
    // below it. It is pushed before its content, so targets nested inside come later in the list.
    Target t{Target::Kind::Button, cx.path, l.bounds, cx.transform, cx.clip, this, true};
    cx.targets->push_back(std::move(t));
  }
  // The order of the tests is the priority: a disabled button never looks pressed, and a pressed
  // one stays so while hovered. An absent path in the state equals no path.
  ButtonStatus status = ButtonStatus::Active;
  if (!message)
    status = ButtonStatus::Disabled;
  else if (cx.state.pressed == cx.path)
    status = ButtonStatus::Pressed;
  else if (cx.hovered == cx.path)
    status = ButtonStatus::Hovered;
  const ButtonLook lk = look ? look(cx.theme, status) : default_button_look(cx.theme, status);
  if (cx.drawing()) draw_box(*cx.painter, l.bounds, lk.background, lk.border, lk.shadow, lk.snap);
  TextColorScope color(cx, lk.text);
  std::optional<ClipScope> clip;
  if (clip_content) clip.emplace(cx, l.bounds);
  cx.child(content, l.children[0], 0);
}

void Svg::visit(Cx& cx, const Layout& l) const {
  if (!cx.drawing() || handle.empty() || l.bounds.isEmpty()) return;
  const auto cursor = cx.local_cursor();
  // Hovering is judged from the pointer position alone, not from cx.hovered, so an icon inside a
  // button reacts even though the button is the target.
  const SvgStatus status = cursor && l.bounds.contains(*cursor) ? SvgStatus::Hovered : SvgStatus::Idle;
  const SvgLook lk = look ? look(cx.theme, status) : SvgLook{};
  QPainter& p = *cx.painter;
  // The picture is rasterised at the size the painter's transform gives it, then drawn into the
  // logical bounds. Under a scale of 1.5 a 24×24 icon is made at 36×36, and a side never drops
  // below one pixel.
  const QRectF device = p.worldTransform().mapRect(l.bounds);
  const QImage picture = handle.rasterize(std::max(1, int(std::lround(device.width()))),
                                          std::max(1, int(std::lround(device.height()))), lk.fill);
  p.save();
  // Multiplies into the painter's opacity, so any fading already set on the painter is kept.
  p.setOpacity(p.opacity() * std::clamp(alpha, 0.0f, 1.0f));
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(l.bounds, picture);
  p.restore();
}

void Image::visit(Cx& cx, const Layout& l) const {
  if (handle.empty() || l.bounds.isEmpty()) return;
  const QRectF fit_box = fitted(fit, QSizeF(handle.width(), handle.height()), l.bounds);
  if (cx.pass == Cx::Pass::Collect && is_live) {
    // A live picture sits on whole pixels, so where it is opaque it hides what lies below.
    const QRectF target = snap_to_pixels(cx.transform, fit_box);
    const QRectF shown = target.intersected(snap_to_pixels(cx.transform, l.bounds));
    const QRectF area = cx.transform.mapRect(shown).intersected(cx.clip);
    if (!area.isEmpty() && cx.live_images) cx.live_images->push_back(area);
    // Only an opaque picture at full opacity, moved but not scaled or rotated, counts as a cover.
    // Otherwise something below could show through it or along its edges.
    if (cx.covers && handle.opaque() && alpha >= 1 && cx.transform.type() <= QTransform::TxTranslate) {
      const QRectF band = cx.transform.mapRect(between_corners(shown, radius)).intersected(cx.clip);
      // Rounds inwards, so that partly covered pixels are not claimed. QRect's second corner is
      // inclusive, hence the -1: a band from 10.25 to 50.75 gives pixels 11 to 49.
      const QRect inner(QPoint(int(std::ceil(band.left())), int(std::ceil(band.top()))),
                        QPoint(int(std::floor(band.right())) - 1, int(std::floor(band.bottom())) - 1));
      if (!band.isEmpty() && !inner.isEmpty()) cx.covers->push_back(Cover{inner, cx.path});
    }
  }
  // The covering picture has been reached, so drawing starts again with it. This must come before
  // the drawing() test, or the picture and all that follows it would be skipped.
  if (cx.painting() && cx.hidden_until == cx.path) cx.hidden_until.reset();
  if (!cx.drawing()) return;
  QPainter& p = *cx.painter;
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(p.opacity() * std::clamp(alpha, 0.0f, 1.0f));
  // The corners are those of the picture as drawn, within the bounds.
  const QRectF target = is_live ? snap_to_pixels(p, fit_box) : fit_box;
  const QRectF shown = target.intersected(is_live ? snap_to_pixels(p, l.bounds) : l.bounds);
  // Between its rounded corners the picture needs no rounded clip.
  const bool square = p.worldTransform().type() <= QTransform::TxTranslate &&
                      cx.transform.mapRect(between_corners(shown, radius)).contains(cx.area.intersected(cx.clip));
  // The path clip is needed only when the painted part reaches the corner rows or the painter does
  // more than translate. For a picture 100 high with radius 8, painting rows 20 to 60 stays within
  // 8 to 92 and uses the plain rectangle.
  if (radius > 0 && !square)
    p.setClipPath(rounded_rect(shown, radius), Qt::IntersectClip);
  else
    p.setClipRect(shown, Qt::IntersectClip);
  const QRectF device = p.worldTransform().mapRect(target);
  // The whole fitted rectangle is drawn, including what Cover leaves outside the bounds; the clip
  // set above cuts the overhang.
  p.drawImage(target, handle.prepared_for(QSize(int(std::lround(device.width())), int(std::lround(device.height())))));
  p.restore();
}

void Scrollable::visit(Cx& cx, const Layout& l) const {
  const std::string k = key_or_path(key, cx.path);
  const float viewport = float(l.bounds.height());
  const float content_h = float(l.children[0].bounds.height());
  const float max_offset = std::max(0.0f, content_h - viewport);
  // Creates the offset at 0 on first sight. The reference stays valid while nested scrollables add
  // their own entries, because std::map does not move its elements.
  float& offset = cx.state.scroll[k];
  // Clamped on each visit, so content that shrinks pulls the offset back: at offset 500 with a
  // viewport of 400, content cut to 600 leaves 200.
  offset = std::clamp(offset, 0.0f, max_offset);
  const bool bar_shown = bar.width > 0 && bar.scroller_width > 0 && max_offset > 0;
  // The scroller takes the share of the viewport that the viewport has of the content: 400 over
  // 1600 gives 100. Content of 40000 would give 4, so it is raised to 16, or to the viewport
  // height if that is smaller.
  const float scroller_h = bar_shown ? std::max(viewport * viewport / content_h, std::min(viewport, 16.0f)) : 0;
  // Maps the offset onto the free travel of the rail. With viewport 400, scroller 100 and offset
  // 600 of 1200, the scroller sits 150 below the top.
  const float scroller_y =
      float(l.bounds.top()) + (max_offset > 0 ? (viewport - scroller_h) * offset / max_offset : 0);
  const float rail_x = float(l.bounds.right()) - bar.margin - bar.width;
  const QRectF scroller(rail_x + (bar.width - bar.scroller_width) / 2, scroller_y, bar.scroller_width, scroller_h);
  if (cx.pass == Cx::Pass::Collect && cx.targets) {
    Target t{Target::Kind::Scroll, cx.path, l.bounds, cx.transform, cx.clip, this, false};
    t.viewport = viewport;
    t.content = content_h;
    t.key = k;
    cx.targets->push_back(t);
  }
  {
    // The clip is set before the shift because it belongs to the fixed frame. Both end with this
    // block, so the scroller below does not move with the content.
    ClipScope clip(cx, l.bounds);
    TransformScope shift(cx, QTransform::fromTranslate(0, -offset));
    cx.child(content, l.children[0], 0);
  }
  if (!bar_shown) return;
  // Recorded after the content, so the scroller follows in the list any target it lies over.
  if (cx.pass == Cx::Pass::Collect && cx.targets) {
    Target t{Target::Kind::Scroller, cx.path, scroller, cx.transform, cx.clip, this, true};
    t.viewport = viewport;
    t.content = content_h;
    t.key = k;
    cx.targets->push_back(t);
  }
  if (cx.drawing()) {
    const auto cursor = cx.local_cursor();
    // A drag is matched by key, not path, and keeps the scroller highlighted after the pointer
    // slides off it.
    const bool active = cx.state.dragging == k || (cursor && scroller.contains(*cursor));
    Color c = cx.theme.palette.text.with_alpha(active ? 0.4f : 0.22f);
    draw_box(*cx.painter, scroller, c, Border{Color::transparent(), 0, bar.scroller_width / 2}, Shadow{}, false);
  }
}

void Tooltip::visit(Cx& cx, const Layout& l) const {
  cx.child(content, l.children[0], 0);
  // Tests painting() rather than drawing(), so the tip is still queued while a covering picture
  // holds back the drawing of its content. The content comes first, so a nested tooltip queues its
  // tip before the outer one.
  if (!cx.painting() || !cx.overlays) return;
  const auto cursor = cx.local_cursor();
  if (!cursor || !l.bounds.contains(*cursor)) return;
  cx.overlays->push_back(Overlay{tip, cx.transform.mapRect(l.bounds), position, gap_px, pad, snap_within, look});
}

void Responsive::visit(Cx& cx, const Layout& l) const {
  // Without a built element there is nothing to visit, and the layout's children are not touched.
  if (built_) cx.child(*built_, l.children[0], 0);
}

// Calls on a QTransform take effect last to first: centre to origin, scale, back, then shift. For
// bounds from 0 to 100 and factor 1.1, the edge at 100 goes to 50, 55 and 105. The shift comes
// last and is not scaled.
QTransform Float::transform(const QRectF& b) const {
  const QPointF c = b.center();
  QTransform t;
  t.translate(shift.x(), shift.y());
  t.translate(c.x(), c.y());
  t.scale(factor, factor);
  t.translate(-c.x(), -c.y());
  return t;
}

void Float::visit(Cx& cx, const Layout& l) const {
  // Changes only where the content is painted and hit; the layout stays, so neighbours do not make
  // room.
  TransformScope scope(cx, transform(l.bounds));
  cx.child(content, l.children[0], 0);
}

void Sensor::visit(Cx& cx, const Layout& l) const {
  // The report keeps a raw pointer to this widget, as targets do, so it must not be used once the
  // tree is gone.
  if (cx.pass == Cx::Pass::Collect && cx.sensors) cx.sensors->push_back({key_or_path(key, cx.path), l.bounds.size(), this});
  cx.child(content, l.children[0], 0);
}

void MouseArea::visit(Cx& cx, const Layout& l) const {
  if (cx.pass == Cx::Pass::Collect && cx.targets) {
    // An area is recorded even without handlers, but takes presses only with a press or release
    // message or capture_all. Otherwise a press can go to a target below.
    Target t{Target::Kind::MouseArea, cx.path, l.bounds, cx.transform, cx.clip, this,
             press.has_value() || release.has_value() || capture_all};
    cx.targets->push_back(std::move(t));
  }
  cx.child(content, l.children[0], 0);
}

}  // namespace dc::gui
