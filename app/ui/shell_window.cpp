#include "app/ui/shell_window.h"

#include "app/ui/shell.h"
#include "gui/targets_file.h"

#include <QEvent>
#include <QFocusEvent>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

namespace dc::ui {

ShellWindow::ShellWindow(Shell* shell, control::WindowId id, bool transparent)
    : shell_(shell), id_(id), transparent_(transparent), ui_(shell->theme_of(id)) {
  if (transparent) {
    QSurfaceFormat fmt = format();
    fmt.setAlphaBufferSize(8);
    setFormat(fmt);
  }
}

void ShellWindow::deliver(std::vector<gui::Message> messages) {
  for (auto& m : messages) shell_->deliver(std::move(m));
}

bool ShellWindow::event(QEvent* e) {
  // Closing is left to the application: the request becomes a message and the window stays.
  if (e->type() == QEvent::Leave) {
    deliver(ui_.pointer_left());
    update();
  }
  if (e->type() == QEvent::Close) {
    e->ignore();
    shell_->close_requested(id_);
    return true;
  }
  return QRasterWindow::event(e);
}

void ShellWindow::moveEvent(QMoveEvent* e) {
  shell_->window_event(id_, {control::WindowEvent::Kind::Moved, static_cast<float>(e->pos().x()),
                             static_cast<float>(e->pos().y())});
  QRasterWindow::moveEvent(e);
}

void ShellWindow::resizeEvent(QResizeEvent* e) {
  shell_->window_event(id_, {control::WindowEvent::Kind::Resized, static_cast<float>(e->size().width()),
                             static_cast<float>(e->size().height())});
  QRasterWindow::resizeEvent(e);
}

void ShellWindow::focusInEvent(QFocusEvent* e) {
  shell_->window_event(id_, {control::WindowEvent::Kind::Focused});
  QRasterWindow::focusInEvent(e);
}

void ShellWindow::focusOutEvent(QFocusEvent* e) {
  shell_->window_event(id_, {control::WindowEvent::Kind::Unfocused});
  QRasterWindow::focusOutEvent(e);
}

void ShellWindow::paintEvent(QPaintEvent* e) {
  // The tree is built afresh from the state at every drawing; sizes the sensors measured go back as messages.
  ui_.set_theme(shell_->theme_of(id_));
  ui_.update(shell_->view_of(id_), QSizeF(size()));
  gui::report_targets(*this, ui_);
  deliver(ui_.take_sensor_messages());
  // Only the asked part is painted; the rest of the window keeps what it shows.
  const QRect whole(QPoint(0, 0), size());
  const QRect asked = e->rect().intersected(whole);
  last_paint_area_ = asked;
  std::optional<QRectF> area;
  if (asked != whole) area = QRectF(asked);
  QPainter p(this);
  if (transparent_) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(asked, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  ui_.paint(p, true, area);
}

void ShellWindow::update_live_images() {
  // Where the live pictures were drawn last; with none known the whole window is repainted.
  QRect area;
  for (const QRectF& r : ui_.live_images()) {
    // A picture on whole pixels repaints just those; a blurred edge may reach one pixel further.
    const QRect whole = r.toAlignedRect();
    area |= QRectF(whole) == r ? whole : whole.adjusted(-1, -1, 1, 1);
  }
  if (area.isEmpty()) {
    update();
  } else {
    update(area);
  }
}

void ShellWindow::mouseMoveEvent(QMouseEvent* e) {
  deliver(ui_.pointer_moved(e->position()));
  update();
}

void ShellWindow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  deliver(ui_.pressed(e->position()));
  update();
}

void ShellWindow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  deliver(ui_.released(e->position()));
  update();
}

void ShellWindow::wheelEvent(QWheelEvent* e) {
  // Pixel deltas when the device gives them, else 60 px a notch.
  float dy = !e->pixelDelta().isNull() ? -float(e->pixelDelta().y()) : -float(e->angleDelta().y()) / 120.0f * 60.0f;
  deliver(ui_.wheel(e->position(), dy));
  update();
}

}  // namespace dc::ui
