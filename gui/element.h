// The element tree the views return: widgets, their lengths and the layout rules they follow.
// A view builds a fresh tree each time it is drawn; widgets keep no state of their own (scroll
// offsets and the pressed button live in the window's StateStore).
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTransform>

#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/images.h"
#include "gui/look.h"

namespace dc::gui {

// What a widget emits; the application casts it back to its own message type.
using Message = std::any;

inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct Length {
  enum class Kind { Shrink, Fill, FillPortion, Fixed };
  Kind kind = Kind::Shrink;
  float value = 0;

  static Length shrink() { return {Kind::Shrink, 0}; }
  static Length fill() { return {Kind::Fill, 1}; }
  static Length fill_portion(int portion) { return {Kind::FillPortion, float(portion)}; }
  static Length fixed(float px) { return {Kind::Fixed, px}; }
  // 0 for shrink and fixed lengths.
  int fill_factor() const;
  // A shrinking length takes a filling child's length (a box around something that fills, fills).
  Length enclose(Length child) const {
    return kind == Kind::Shrink && child.fill_factor() > 0 ? child : *this;
  }
  bool operator==(const Length&) const = default;
};

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;
  Padding() = default;
  Padding(float all) : top(all), right(all), bottom(all), left(all) {}
  Padding(float vertical, float horizontal) : top(vertical), right(horizontal), bottom(vertical), left(horizontal) {}
  Padding(float t, float r, float b, float l) : top(t), right(r), bottom(b), left(l) {}
  float horizontal() const { return left + right; }
  float vertical() const { return top + bottom; }
};

enum class Align { Start, Center, End };

struct Limits {
  QSizeF min{0, 0};
  QSizeF max{kInfinity, kInfinity};

  static Limits exact(QSizeF size) { return {size, size}; }
  Limits loose() const { return {{0, 0}, max}; }
  Limits width(Length) const;
  Limits height(Length) const;
  Limits max_width(float) const;
  Limits shrink(const Padding&) const;
  // The size a widget of these lengths takes for the given content size.
  QSizeF resolve(Length width, Length height, QSizeF intrinsic) const;
};

// Result of a layout: the widget's bounds (absolute once placed) and its children's.
struct Layout {
  QRectF bounds;
  std::vector<Layout> children;
  void move_by(QPointF delta);
};

class Widget;
struct LayoutCx;
struct Cx;

// A shared, immutable reference to a widget; made implicitly from any widget value.
class Element {
 public:
  Element();  // an empty space
  template <class W, class = std::enable_if_t<std::is_base_of_v<Widget, std::decay_t<W>>>>
  Element(W&& widget) : widget_(std::make_shared<std::decay_t<W>>(std::forward<W>(widget))) {}
  const Widget& operator*() const { return *widget_; }
  const Widget* operator->() const { return widget_.get(); }

 private:
  std::shared_ptr<const Widget> widget_;
};

class Widget {
 public:
  virtual ~Widget() = default;
  virtual Length width() const { return Length::shrink(); }
  virtual Length height() const { return Length::shrink(); }
  virtual Layout layout(const Limits& limits, LayoutCx& cx) const = 0;
  // Collects hit targets or draws, depending on the pass (see ui.h).
  virtual void visit(Cx& cx, const Layout& layout) const = 0;
};

// ---- layout ----

class Space : public Widget {
 public:
  Length w = Length::shrink(), h = Length::shrink();
  Space(Length width, Length height) : w(width), h(height) {}
  Length width() const override { return w; }
  Length height() const override { return h; }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override {}
};
Space horizontal_space();  // width fill
Space vertical_space();    // height fill

enum class Axis { Horizontal, Vertical };

// Row (horizontal) and column (vertical): children along the axis with spacing; shrink and fixed
// children take their size first, fill children share what is left by their portions.
class Flex : public Widget {
 public:
  Axis axis;
  std::vector<Element> items;
  float gap = 0;
  Padding pad;
  Length w = Length::shrink(), h = Length::shrink();
  Align cross_align = Align::Start;
  bool clip_content = false;

  Flex(Axis a, std::vector<Element> children) : axis(a), items(std::move(children)) {}
  Flex& spacing(float s) { gap = s; return *this; }
  Flex& padding(Padding p) { pad = p; return *this; }
  Flex& width(Length l) { w = l; return *this; }
  Flex& height(Length l) { h = l; return *this; }
  Flex& align_items(Align a) { cross_align = a; return *this; }
  Flex& clip(bool c) { clip_content = c; return *this; }
  Flex& push(Element e) { items.push_back(std::move(e)); return *this; }
  Length width() const override;
  Length height() const override;
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Flex row(std::vector<Element> children = {});
Flex column(std::vector<Element> children = {});

class Container : public Widget {
 public:
  Element content;
  Padding pad;
  Length w = Length::shrink(), h = Length::shrink();
  float max_w = kInfinity, max_h = kInfinity;
  Align ax = Align::Start, ay = Align::Start;
  bool clip_content = false;
  ContainerStyle look;

  explicit Container(Element c) : content(std::move(c)) {}
  Container& padding(Padding p) { pad = p; return *this; }
  Container& width(Length l) { w = l; return *this; }
  Container& height(Length l) { h = l; return *this; }
  Container& max_width(float v) { max_w = v; return *this; }
  Container& max_height(float v) { max_h = v; return *this; }
  Container& align_x(Align a) { ax = a; return *this; }
  Container& align_y(Align a) { ay = a; return *this; }
  Container& center_x(Length l) { w = l; ax = Align::Center; return *this; }
  Container& center_y(Length l) { h = l; ay = Align::Center; return *this; }
  Container& center(Length l) { return center_x(l).center_y(l); }
  Container& clip(bool c) { clip_content = c; return *this; }
  Container& style(ContainerStyle s) { look = std::move(s); return *this; }
  Length width() const override { return w.enclose(content->width()); }
  Length height() const override { return h.enclose(content->height()); }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Container container(Element content = {});

// Layers drawn in order; the first sets the size, the others are laid out within it.
class Stack : public Widget {
 public:
  std::vector<Element> layers;
  Length w = Length::shrink(), h = Length::shrink();
  explicit Stack(std::vector<Element> l) : layers(std::move(l)) {}
  Stack& width(Length l) { w = l; return *this; }
  Stack& height(Length l) { h = l; return *this; }
  Stack& push(Element e) { layers.push_back(std::move(e)); return *this; }
  Length width() const override;
  Length height() const override;
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Stack stack(std::vector<Element> layers = {});

// ---- content ----

enum class FontFamily { Default, SansSerif, Monospace };
enum class Weight { Normal, Medium, Semibold, Bold };
enum class Wrapping { None, Word };

class Text : public Widget {
 public:
  std::string content;
  float font_size = 0;       // 0: the default text size
  float line_height_rel = 1.3f;
  FontFamily family = FontFamily::Default;
  Weight font_weight = Weight::Normal;
  Wrapping wrap = Wrapping::Word;
  Length w = Length::shrink(), h = Length::shrink();
  Align ax = Align::Start, ay = Align::Start;
  std::optional<Color> colour;
  TextStyle look;  // used when no colour is set

  explicit Text(std::string t) : content(std::move(t)) {}
  Text& size(float s) { font_size = s; return *this; }
  Text& line_height(float rel) { line_height_rel = rel; return *this; }
  Text& font(FontFamily f) { family = f; return *this; }
  Text& weight(Weight wt) { font_weight = wt; return *this; }
  Text& wrapping(Wrapping wr) { wrap = wr; return *this; }
  Text& width(Length l) { w = l; return *this; }
  Text& height(Length l) { h = l; return *this; }
  Text& align_x(Align a) { ax = a; return *this; }
  Text& align_y(Align a) { ay = a; return *this; }
  Text& color(Color c) { colour = c; return *this; }
  Text& style(TextStyle s) { look = std::move(s); return *this; }
  Length width() const override { return w; }
  Length height() const override { return h; }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Text text(std::string content);

class Button : public Widget {
 public:
  Element content;
  std::optional<Message> message;  // none: disabled
  Padding pad{5, 10};
  Length w = Length::shrink(), h = Length::shrink();
  bool clip_content = false;
  ButtonStyle look;

  explicit Button(Element c) : content(std::move(c)) {}
  Button& on_press(Message m) { message = std::move(m); return *this; }
  Button& on_press_maybe(std::optional<Message> m) { message = std::move(m); return *this; }
  Button& padding(Padding p) { pad = p; return *this; }
  Button& width(Length l) { w = l; return *this; }
  Button& height(Length l) { h = l; return *this; }
  Button& clip(bool c) { clip_content = c; return *this; }
  Button& style(ButtonStyle s) { look = std::move(s); return *this; }
  Length width() const override { return w.enclose(content->width()); }
  Length height() const override { return h.enclose(content->height()); }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Button button(Element content);

class Svg : public Widget {
 public:
  SvgHandle handle;
  Length w = Length::fill(), h = Length::shrink();
  float alpha = 1;
  SvgStyle look;

  explicit Svg(SvgHandle hd) : handle(std::move(hd)) {}
  Svg& width(Length l) { w = l; return *this; }
  Svg& height(Length l) { h = l; return *this; }
  Svg& opacity(float o) { alpha = o; return *this; }
  Svg& style(SvgStyle s) { look = std::move(s); return *this; }
  Length width() const override { return w; }
  Length height() const override { return h; }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Svg svg(SvgHandle handle);

enum class ContentFit { Contain, Cover, Fill, None, ScaleDown };

class Image : public Widget {
 public:
  ImageHandle handle;
  Length w = Length::shrink(), h = Length::shrink();
  float alpha = 1;
  float radius = 0;
  ContentFit fit = ContentFit::Contain;
  bool is_live = false;

  explicit Image(ImageHandle hd) : handle(std::move(hd)) {}
  // A picture replaced often while the rest stays (a video preview): the window can repaint its area alone.
  Image& live(bool on = true) { is_live = on; return *this; }
  Image& width(Length l) { w = l; return *this; }
  Image& height(Length l) { h = l; return *this; }
  Image& opacity(float o) { alpha = o; return *this; }
  Image& border_radius(float r) { radius = r; return *this; }
  Image& content_fit(ContentFit f) { fit = f; return *this; }
  Length width() const override { return w; }
  Length height() const override { return h; }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Image image(ImageHandle handle);

// ---- behaviour ----

struct Scrollbar {
  float width = 10;
  float margin = 0;
  float scroller_width = 10;
};

// Scrolls its content vertically; the offset is kept in the StateStore under its key.
class Scrollable : public Widget {
 public:
  Element content;
  std::string key;  // empty: the widget's position in the tree
  Length w = Length::shrink(), h = Length::shrink();
  Scrollbar bar;

  explicit Scrollable(Element c) : content(std::move(c)) {}
  Scrollable& id(std::string k) { key = std::move(k); return *this; }
  Scrollable& width(Length l) { w = l; return *this; }
  Scrollable& height(Length l) { h = l; return *this; }
  Scrollable& scrollbar(Scrollbar b) { bar = b; return *this; }
  Length width() const override { return w.enclose(content->width()); }
  Length height() const override { return h; }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Scrollable scrollable(Element content);

enum class TooltipPosition { Top, Bottom, Left, Right, FollowCursor };

class Tooltip : public Widget {
 public:
  Element content, tip;
  TooltipPosition position = TooltipPosition::Top;
  float gap_px = 0;
  float pad = 0;
  bool snap_within = true;
  ContainerStyle look;

  Tooltip(Element c, Element t, TooltipPosition p) : content(std::move(c)), tip(std::move(t)), position(p) {}
  Tooltip& gap(float g) { gap_px = g; return *this; }
  Tooltip& padding(float p) { pad = p; return *this; }
  Tooltip& snap_within_viewport(bool s) { snap_within = s; return *this; }
  Tooltip& style(ContainerStyle s) { look = std::move(s); return *this; }
  Length width() const override { return content->width(); }
  Length height() const override { return content->height(); }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Tooltip tooltip(Element content, Element tip, TooltipPosition position);

// Builds its content from the size it is given at every layout; fills the space it gets.
class Responsive : public Widget {
 public:
  std::function<Element(QSizeF)> build;
  explicit Responsive(std::function<Element(QSizeF)> f) : build(std::move(f)) {}
  Length width() const override { return Length::fill(); }
  Length height() const override { return Length::fill(); }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;

 private:
  mutable std::optional<Element> built_;  // the content of the latest layout
};
Responsive responsive(std::function<Element(QSizeF)> build);

// Draws its content scaled about the content's centre, then translated; layout is unchanged.
class Float : public Widget {
 public:
  Element content;
  float factor = 1;
  QPointF shift;
  explicit Float(Element c) : content(std::move(c)) {}
  Float& scale(float s) { factor = s; return *this; }
  Float& translate(QPointF t) { shift = t; return *this; }
  Length width() const override { return content->width(); }
  Length height() const override { return content->height(); }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
  QTransform transform(const QRectF& bounds) const;
};
Float floating(Element content);

// Reports its content's size whenever it differs from the last report under the same key.
class Sensor : public Widget {
 public:
  Element content;
  std::string key;  // empty: the widget's position in the tree
  std::function<Message(QSizeF)> on_size;
  Sensor(Element c, std::function<Message(QSizeF)> f) : content(std::move(c)), on_size(std::move(f)) {}
  Sensor& id(std::string k) { key = std::move(k); return *this; }
  Length width() const override { return content->width(); }
  Length height() const override { return content->height(); }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
Sensor size_sensor(Element content, std::function<Message(QSizeF)> on_size);

// Emits messages for the pointer over its content; any handler set makes it take the presses in its bounds.
class MouseArea : public Widget {
 public:
  Element content;
  std::optional<Message> press, release, enter, exit;
  bool capture_all = false;
  explicit MouseArea(Element c) : content(std::move(c)) {}
  MouseArea& on_press(Message m) { press = std::move(m); return *this; }
  MouseArea& on_release(Message m) { release = std::move(m); return *this; }
  MouseArea& on_enter(Message m) { enter = std::move(m); return *this; }
  MouseArea& on_exit(Message m) { exit = std::move(m); return *this; }
  // Takes presses even without a press handler (an overlay that blocks what lies under it).
  MouseArea& capture_presses(bool c) { capture_all = c; return *this; }
  Length width() const override { return content->width(); }
  Length height() const override { return content->height(); }
  Layout layout(const Limits&, LayoutCx&) const override;
  void visit(Cx&, const Layout&) const override;
};
MouseArea mouse_area(Element content);

}  // namespace dc::gui
