// One top-level window of the shell: forwards its close requests, window events and pointer input,
// draws the widget tree of its view.
#pragma once

#include "app/control/types.h"
#include "gui/ui.h"

#include <QRasterWindow>

namespace dc::ui {

class Shell;

class ShellWindow : public QRasterWindow {
 public:
  ShellWindow(Shell* shell, control::WindowId id, bool transparent = false);
  control::WindowId id() const { return id_; }
  // The toolkit state of the latest drawing (layout, pointer targets).
  gui::Ui& ui() { return ui_; }
  // Repaints only where the live pictures were drawn (all of the window when it had none).
  void update_live_images();
  // The part of the window the latest drawing painted.
  QRect last_paint_area() const { return last_paint_area_; }

 protected:
  bool event(QEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  void deliver(std::vector<gui::Message> messages);

  Shell* shell_;
  control::WindowId id_;
  bool transparent_;
  gui::Ui ui_;
  QRect last_paint_area_;
};

}  // namespace dc::ui
