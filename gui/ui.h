// One window's interface: lays out an element tree, finds what the pointer is over, turns pointer
// input into messages and paints. Used on the GUI thread only; Window drives it, tests drive it offscreen.
#pragma once

#include <QImage>
#include <QPainter>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/element.h"

namespace dc::gui {

// The toolkit's fonts: the default family is the sans-serif one.
inline constexpr const char* kSansFamily = "DejaVu Sans";
inline constexpr const char* kMonoFamily = "DejaVu Sans Mono";
inline constexpr float kDefaultTextSize = 16;

// What survives a rebuild of the tree: scroll offsets, the pressed button, reported sizes, the pointer.
struct StateStore {
  std::map<std::string, float> scroll;   // vertical offset by scrollable key
  std::optional<std::string> pressed;    // path of the button held down
  std::map<std::string, QSizeF> sensed;  // last size reported by each sensor
  std::optional<QPointF> cursor;         // logical position, absent when outside
  std::optional<std::string> dragging;   // scrollable whose scroller is dragged
  float drag_grab = 0;                   // where in the scroller it was grabbed
  std::set<std::string> inside_areas;    // mouse areas the pointer is in
};

struct LayoutCx {
  float default_text_size = kDefaultTextSize;
  std::string path;  // position of the widget being laid out
};

// A place the pointer can act on, recorded by the collect pass.
struct Target {
  enum class Kind { Button, MouseArea, Scroll, Scroller };
  Target(Kind k, std::string p, QRectF r, QTransform t, QRectF c, const Widget* w, bool press)
      : kind(k), path(std::move(p)), rect(r), transform(t), clip(c), widget(w), takes_press(press) {}
  Kind kind;
  std::string path;
  QRectF rect;           // in the widget's own coordinates
  QTransform transform;  // widget coordinates → window coordinates
  QRectF clip;           // window coordinates
  const Widget* widget = nullptr;
  bool takes_press = false;
  // Scrollables: viewport height, content height, the key of the offset.
  float viewport = 0, content = 0;
  std::string key;

  bool contains(QPointF window_point) const;
};

struct Overlay {
  Element element;
  QRectF anchor;  // window coordinates of what it belongs to
  TooltipPosition position;
  float gap, padding;
  bool snap;
  ContainerStyle look;
};

struct SensorReport {
  std::string key;
  QSizeF size;
  const Sensor* sensor;
};

// Where an opaque live picture hides everything drawn before it: window pixels (the picture's rows between
// its rounded corners), and the path of the picture.
struct Cover {
  QRect rect;
  std::string path;
};

// Context of one pass over the tree.
struct Cx {
  enum class Pass { Collect, Draw };
  Cx(Pass p, const Theme& t, StateStore& s, QPainter* painter_ = nullptr)
      : pass(p), theme(t), state(s), painter(painter_) {}
  Pass pass;
  const Theme& theme;
  StateStore& state;
  QPainter* painter = nullptr;           // draw pass only
  std::string path = "0";                // of the widget being visited
  QTransform transform;                  // current widget → window
  QRectF clip;                           // window coordinates (what clipping widgets leave visible)
  QRectF area;                           // draw pass: the part of the window being painted
  std::optional<std::string> hidden_until;  // draw pass: the picture covering the area, not yet drawn
  Color text_color;                      // inherited text colour
  float default_text_size = kDefaultTextSize;
  std::optional<std::string> hovered;    // path of the topmost pointer target (draw pass)
  std::vector<Target>* targets = nullptr;
  std::vector<Overlay>* overlays = nullptr;
  std::vector<SensorReport>* sensors = nullptr;
  std::vector<QRectF>* live_images = nullptr;  // collect pass: window areas of live pictures
  std::vector<Cover>* covers = nullptr;        // collect pass

  bool painting() const { return pass == Pass::Draw && painter; }
  // Painting, and not below a picture that will cover it.
  bool drawing() const { return painting() && !hidden_until; }
  // The pointer in the current widget's coordinates, when it is inside the current clip.
  std::optional<QPointF> local_cursor() const;
  // Visits a child with its path extended by index.
  void child(const Element& e, const Layout& l, std::size_t index);
};

// Measures text for layout and drawing.
QFont make_font(FontFamily family, Weight weight, float size);

class Ui {
 public:
  explicit Ui(ThemeRef theme) : theme_(std::move(theme)) {}

  void set_theme(ThemeRef theme) { theme_ = std::move(theme); }
  const Theme& theme() const { return *theme_; }
  StateStore& state() { return state_; }
  // New tree and viewport (logical pixels): lays out and collects targets.
  void update(Element root, QSizeF viewport);

  const Layout& layout() const { return layout_; }
  const std::vector<Target>& targets() const { return targets_; }

  // Pointer input in logical window coordinates; each returns the messages it produced.
  std::vector<Message> pointer_moved(QPointF p);
  std::vector<Message> pointer_left();
  std::vector<Message> pressed(QPointF p);
  std::vector<Message> released(QPointF p);
  std::vector<Message> wheel(QPointF p, float dy_px);
  // Sizes that changed since their last report, as messages (after update).
  std::vector<Message> take_sensor_messages();

  // Paints the tree; the painter's device is in logical coordinates (scaled by the caller). With an area,
  // only that part of the window is painted: widgets well outside it are skipped, the rest is clipped to it.
  // Where an opaque live picture covers the window (whole pixels, full opacity), nothing below it is drawn.
  void paint(QPainter& painter, bool clear_background = true, std::optional<QRectF> area = std::nullopt);
  // The tree painted into an image of the viewport size at the given scale factor (tests, sheets).
  QImage render(float scale = 1.0f);

  // Topmost target under the point that takes presses (button or mouse area).
  const Target* hit(QPointF p) const;
  // Where the live pictures of the tree are drawn, in window coordinates (after update).
  const std::vector<QRectF>& live_images() const { return live_images_; }

 private:
  void collect();
  std::vector<Message> area_transitions();
  void paint_part(QPainter& painter, bool clear_background, const QRect& part, const Cover* cover);

  ThemeRef theme_;
  StateStore state_;
  std::optional<Element> root_;
  QSizeF viewport_;
  Layout layout_;
  std::vector<Target> targets_;
  std::vector<SensorReport> sensors_;
  std::vector<QRectF> live_images_;
  std::vector<Cover> covers_;
};

// Lays out one element with the given limits at the origin (tests).
Layout layout_element(const Element& e, const Limits& limits, float default_text_size = kDefaultTextSize);

}  // namespace dc::gui
