// One top-level window of the shell: forwards its close requests and window events, draws its view.
#pragma once

#include "app/control/types.h"

#include <QRasterWindow>

namespace dc::ui {

class Shell;

class ShellWindow : public QRasterWindow {
 public:
  ShellWindow(Shell* shell, control::WindowId id);
  control::WindowId id() const { return id_; }

 protected:
  bool event(QEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  Shell* shell_;
  control::WindowId id_;
};

}  // namespace dc::ui
