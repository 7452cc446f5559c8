/*
 * Connects native windows to the element tree: Qt events go into each window's Ui, and the
 * messages that come back go to the application through the hooks. Input and resizing only mark
 * the tree as stale; it is built again once, before the next paint, from the view and theme hooks.
 * Windows owns the windows by id and shares one set of hooks among them. Closing is a request that
 * the application answers by calling Windows::close.
 */
#include "gui/window.h"

#include "gui/targets_file.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWheelEvent>

namespace dc::gui {

// The theme hook is called here, so it must be set. The interface reads hooks_, not the moved-from
// parameter, which relies on hooks_ being declared before ui_.
Window::Window(WindowId id, const WindowSettings& s, std::shared_ptr<const WindowHooks> hooks)
    : id_(id), hooks_(std::move(hooks)), ui_(hooks_->theme(id)), transparent_(s.transparent) {
  setTitle(QString::fromStdString(s.title));
  Qt::WindowFlags flags = Qt::Window;
  if (!s.decorations) flags |= Qt::FramelessWindowHint;
  setFlags(flags);
  // The alpha channel has to be requested before the native window is created, which showing it
  // does.
  if (s.transparent) {
    QSurfaceFormat fmt = format();
    fmt.setAlphaBufferSize(8);
    setFormat(fmt);
  }
  const QSize size = s.size.toSize();
  resize(size);
  if (s.min_size) setMinimumSize(s.min_size->toSize());
  if (s.max_size) setMaximumSize(s.max_size->toSize());
  // Equal minimum and maximum sizes fix the window, replacing any limits set above.
  if (!s.resizable) {
    setMinimumSize(size);
    setMaximumSize(size);
  }
  if (!s.icon.empty()) setIcon(QIcon(QPixmap::fromImage(s.icon.prepared())));
  if (s.position) {
    setPosition(s.position->toPoint());
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres within the area left free by panels. For 1920×1040 at the origin the centre is (959,
    // 519), so a 1024×768 window goes to (447, 135).
    const QRect area = screen->availableGeometry();
    setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
  }
  if (s.visible) {
    if (s.maximized)
      showMaximized();
    else
      show();
  }
}

void Window::rebuild() {
  ui_.set_theme(hooks_->theme(id_));
  ui_.update(hooks_->view(id_), QSizeF(size()));
  // Cleared before the sensor messages go out, so a handler that calls refresh() marks the tree
  // stale again and its change is not lost.
  dirty_ = false;
  report_targets(*this, ui_);
  deliver(ui_.take_sensor_messages());
}

// Several calls before the next frame cost one rebuild, since they only set the flag and ask for a
// paint.
void Window::refresh() {
  dirty_ = true;
  update();  // paced by the platform's frame timing
}

bool Window::is_maximized() const { return windowStates() & Qt::WindowMaximized; }

void Window::set_frame_ticks(bool on) {
  ticks_ = on;
  // Starts the cycle; paintEvent then asks for the next frame itself for as long as ticks stay on.
  if (on) update();
}

void Window::request_attention() {
  // Informational: the window manager shows the urgency hint until the window is raised.
  if (!isActive()) alert(0);
}

void Window::deliver(std::vector<Message> messages) {
  for (auto& m : messages)
    if (hooks_->message) hooks_->message(id_, std::move(m));
}

void Window::send(WindowEvent::Kind kind) {
  if (!hooks_->event) return;
  WindowEvent e{kind, QPointF(position()), QSizeF(size()), std::chrono::steady_clock::now()};
  hooks_->event(id_, e);
}

void Window::paintEvent(QPaintEvent*) {
  if (dirty_) rebuild();
  QPainter p(this);
  if (transparent_) {
    // Source mode replaces the pixels. Blending a transparent fill over them would leave the
    // previous frame visible.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(QPoint(), size()), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  ui_.paint(p, true);
  // The painter is closed before the frame event runs application code.
  p.end();
  if (ticks_) {
    send(WindowEvent::Kind::Frame);
    update();
  }
}

bool Window::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Close:
      // Closing is left to the application.
      e->ignore();
      send(WindowEvent::Kind::CloseRequested);
      return true;
    case QEvent::Expose:
      // Expose can arrive many times; the flag lets Opened go out once.
      if (isExposed() && !opened_sent_) {
        opened_sent_ = true;
        send(WindowEvent::Kind::Opened);
      }
      break;
    case QEvent::Leave: {
      // Repaints the existing tree to drop hover looks, without marking it stale.
      deliver(ui_.pointer_left());
      update();
      break;
    }
    case QEvent::UpdateRequest:
      // Builds before the base class handles the request, so the paint that follows finds the tree
      // current.
      if (dirty_) rebuild();
      break;
    default: break;
  }
  return QRasterWindow::event(e);
}

void Window::resizeEvent(QResizeEvent* e) {
  dirty_ = true;
  send(WindowEvent::Kind::Resized);
  QRasterWindow::resizeEvent(e);
}

void Window::moveEvent(QMoveEvent* e) {
  send(WindowEvent::Kind::Moved);
  QRasterWindow::moveEvent(e);
}

void Window::focusInEvent(QFocusEvent*) { send(WindowEvent::Kind::Focused); }
void Window::focusOutEvent(QFocusEvent*) { send(WindowEvent::Kind::Unfocused); }

void Window::mouseMoveEvent(QMouseEvent* e) {
  deliver(ui_.pointer_moved(e->position()));
  refresh();
}

void Window::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  deliver(ui_.pressed(e->position()));
  refresh();
}

void Window::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  deliver(ui_.released(e->position()));
  refresh();
}

// Qt counts turning away from the user as positive, so the sign is flipped: an angle delta of
// -120, one notch, becomes +60.
void Window::wheelEvent(QWheelEvent* e) {
  // Pixel deltas when the device gives them, else 60 px a notch.
  float dy = !e->pixelDelta().isNull() ? -float(e->pixelDelta().y()) : -float(e->angleDelta().y()) / 120.0f * 60.0f;
  deliver(ui_.wheel(e->position(), dy));
  refresh();
}

WindowId Windows::open(const WindowSettings& settings) {
  // Ids start at 1 and are not reused after a window closes.
  const WindowId id = ++next_;
  // The window is built before its entry exists, so hooks called from its constructor cannot find
  // this id yet.
  windows_.emplace(id, std::make_unique<Window>(id, settings, hooks_));
  return id;
}

void Windows::close(WindowId id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  // Taken out of the map first, so anything that runs during destruction no longer finds the
  // window. An unknown id is ignored.
  std::unique_ptr<Window> w = std::move(it->second);
  windows_.erase(it);
  w->destroy();
}

Window* Windows::find(WindowId id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

void Windows::refresh_all() {
  for (auto& [id, w] : windows_) w->refresh();
}

void write_clipboard(const std::string& text) {
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(QString::fromStdString(text));
}

void exit_application() { QCoreApplication::quit(); }

std::variant<ImageHandle, std::string> icon_from_rgba(int width, int height, std::vector<std::uint8_t> rgba) {
  if (width <= 0 || height <= 0) return std::string("dimensões inválidas");
  // Widened before multiplying, so large sizes do not overflow int; the signs were checked above.
  // A 2×2 icon needs 16 bytes.
  const std::size_t want = std::size_t(width) * std::size_t(height) * 4;
  if (rgba.size() != want)
    return "esperados " + std::to_string(want) + " bytes de RGBA, recebidos " + std::to_string(rgba.size());
  return ImageHandle::from_rgba(width, height, std::move(rgba));
}

}  // namespace dc::gui
