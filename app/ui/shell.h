// The Qt shell: runs the update loop on Qt's main thread, the tasks on the runtime's blocking pool, the
// subscriptions as timers, frame ticks and streams, and the windows; exits with a full teardown.
#pragma once

#include "app/control/command.h"
#include "app/control/subscriptions.h"
#include "app/control/update.h"
#include "base/runtime.h"
#include "gui/element.h"
#include "gui/look.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace dc::ui {

class ShellWindow;

// What a window shows: the widget tree of the state (`ui::view` unless the options give another).
using ViewFn = std::function<gui::Element(const control::App&, control::WindowId)>;

// A running subscription whose messages arrive from another thread; destroying it stops it.
class RunningStream {
 public:
  virtual ~RunningStream() = default;
};

// Starts the backend's event stream of a live broadcast; `deliver` may be called from any thread.
class EventStreams {
 public:
  virtual ~EventStreams() = default;
  virtual std::unique_ptr<RunningStream> start(const control::Subscription& s,
                                               std::function<void(control::Message)> deliver) = 0;
};

struct ShellOptions {
  Runtime* runtime = nullptr;  // required; shut down (both pools joined) when the shell exits
  ViewFn view;
  std::shared_ptr<EventStreams> streams;
  // Frame ticks' period (not tied to painting).
  std::chrono::milliseconds frame_period{16};
  // Longest wait at exit for running tasks to finish before the pools are joined.
  std::chrono::milliseconds exit_wait{10000};
};

// Lives on the main thread; a QGuiApplication must exist. One per process run.
class Shell : public QObject {
 public:
  Shell(control::App app, ShellOptions options);
  ~Shell() override;

  // Opens a window under its chosen id (the start-up window is opened this way by the caller).
  void open_window(control::WindowId id, const control::WindowSettings& settings);
  // Runs one message through the update loop, then the command, the subscriptions and a repaint.
  void dispatch(control::Message message);
  // Runs a command as if an update had returned it (start-up tasks).
  void run_command(control::Command command);
  // Runs the event loop until the application exits; returns the event loop's code.
  int exec();

  const control::App& app() const { return app_; }
  bool exiting() const { return exiting_.load(); }
  ShellWindow* window(control::WindowId id) const;
  std::size_t running_tasks() const { return in_flight_.load(); }
  bool frame_ticks_running() const;
  // The window's widget tree and theme, built from the state.
  gui::Element view_of(control::WindowId id) const;
  gui::ThemeRef theme_of(control::WindowId id) const;
  // A message a window's widget emitted: queued for the update loop.
  void deliver(gui::Message message);
  void window_event(control::WindowId id, const control::WindowEvent& e);
  void close_requested(control::WindowId id);

 private:
  struct Slot;
  void run(control::Command command, std::function<void()> done);
  void run_task(control::Task task, std::function<void()> done);
  void perform(const control::Action& a, const std::function<void()>& done);
  void reconcile();
  void start_slot(std::size_t i, const control::Subscription& s);
  void frame_tick();
  void exit_now();
  // Delivers to the main thread in order; after exit the message is destroyed where it is.
  void post(control::Message m);
  void post_done(std::function<void()> done);
  void repaint();

  control::App app_;
  ShellOptions options_;
  std::map<control::WindowId, std::unique_ptr<ShellWindow>> windows_;
  control::Subscriptions current_{};
  std::vector<std::unique_ptr<Slot>> slots_;
  // One frame tick for every frame subscription, not tied to painting.
  QTimer* frame_timer_ = nullptr;
  std::atomic<bool> exiting_{false};
  std::atomic<std::size_t> in_flight_{0};
  bool exited_ = false;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace dc::ui
