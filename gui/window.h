// Top-level windows: one QRasterWindow per window, painting the element tree its view returns.
// Created, used and destroyed on the GUI thread.
#pragma once

#include <QRasterWindow>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/ui.h"

namespace dc::gui {

using WindowId = std::uint64_t;

struct WindowSettings {
  std::string title;
  QSizeF size{1024, 768};
  std::optional<QSizeF> min_size, max_size;
  std::optional<QPointF> position;  // absent: centred on the primary screen
  bool maximized = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  ImageHandle icon;  // empty: no icon
};

struct WindowEvent {
  enum class Kind { Opened, CloseRequested, Moved, Resized, Focused, Unfocused, Frame };
  Kind kind;
  QPointF position;  // Moved (logical)
  QSizeF size;       // Resized (logical)
  std::chrono::steady_clock::time_point instant;
};

// What a window asks of the application.
struct WindowHooks {
  std::function<Element(WindowId)> view;
  std::function<ThemeRef(WindowId)> theme;
  std::function<void(WindowId, Message)> message;
  std::function<void(WindowId, const WindowEvent&)> event;
};

class Window : public QRasterWindow {
 public:
  Window(WindowId id, const WindowSettings& settings, std::shared_ptr<const WindowHooks> hooks);

  WindowId id() const { return id_; }
  // Builds the view again and repaints (after the application changed).
  void refresh();
  bool is_maximized() const;
  float scale_factor() const { return float(devicePixelRatio()); }
  // Frame events after every paint while on (animations, start-up frames).
  void set_frame_ticks(bool on);
  // Asks for the user's attention (informational).
  void request_attention();
  Ui& ui() { return ui_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  bool event(QEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  void rebuild();
  void deliver(std::vector<Message> messages);
  void send(WindowEvent::Kind kind);

  WindowId id_;
  std::shared_ptr<const WindowHooks> hooks_;
  Ui ui_;
  bool transparent_;
  bool ticks_ = false;
  bool dirty_ = true;
  bool opened_sent_ = false;
};

// The application's windows by id. Ids are known at once, before the window exists on screen.
class Windows {
 public:
  explicit Windows(WindowHooks hooks) : hooks_(std::make_shared<WindowHooks>(std::move(hooks))) {}
  WindowId open(const WindowSettings& settings);
  void close(WindowId id);
  Window* find(WindowId id) const;
  // Rebuilds every window's view.
  void refresh_all();
  std::size_t count() const { return windows_.size(); }

 private:
  std::shared_ptr<const WindowHooks> hooks_;
  WindowId next_ = 0;
  std::map<WindowId, std::unique_ptr<Window>> windows_;
};

void write_clipboard(const std::string& text);
// Ends the event loop.
void exit_application();
// A window icon from RGBA pixels, or the error text when they do not make a width × height picture.
std::variant<ImageHandle, std::string> icon_from_rgba(int width, int height, std::vector<std::uint8_t> rgba);

}  // namespace dc::gui
