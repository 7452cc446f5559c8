#include "app/ui/shell_window.h"

#include "app/ui/shell.h"

#include <QEvent>
#include <QFocusEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QResizeEvent>

namespace dc::ui {

ShellWindow::ShellWindow(Shell* shell, control::WindowId id) : shell_(shell), id_(id) {}

bool ShellWindow::event(QEvent* e) {
  // Closing is left to the application: the request becomes a message and the window stays.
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

void ShellWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(QPoint(0, 0), size()), QColor(0x14, 0x12, 0x11));
  p.setPen(QColor(0xf2, 0xef, 0xec));
  ViewText view = shell_->view_of(id_);
  int y = 24;
  for (const auto& line : view.lines) {
    p.drawText(QPoint(24, y), QString::fromStdString(line));
    y += 21;
  }
}

}  // namespace dc::ui
