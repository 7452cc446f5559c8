// The Qt shell with real windows (offscreen, or under Xvfb with a window manager) and a real runtime.
#include "app/tests/control_fakes.h"
#include "app/ui/shell.h"
#include "app/ui/shell_window.h"
#include "app/ui/text_measure.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace dc::control::testing {
namespace {

using namespace std::chrono_literals;

// Drives the shell through a real Qt event loop and checks its windows, tasks, repaints and exit.
// A typical test prepares the fixture's state, moves it into a Shell, and lets timers dispatch
// messages and poll the result while exec runs the loop; a close message or an exit command then
// ends it. State must be set, and ids read, before the move, and the Runtime is declared before
// the shell so that it outlives it. Counters and thread names from /proc show whether captures and
// runtime threads were joined.
bool have_display() {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa && std::string_view(qpa).starts_with("offscreen")) return true;
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// Qt allows one application object per process, so it is built on the first call and shared by the
// tests. The arguments are static because Qt refers to them for as long as the application lives.
QGuiApplication& qt() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return app;
}

// Names of the process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* dir = opendir("/proc/self/task");
  // If the folder can't be opened the list is empty, which callers see as no threads at all.
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this read. Its name then stays empty and matches no
    // non-empty prefix.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  closedir(dir);
  return out;
}
// Linux cuts thread names to 15 characters, so a longer prefix would never match.
int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& t : thread_names())
    if (t.starts_with(prefix)) ++n;
  return n;
}
// True once no thread's name starts with `prefix`: a joined thread can stay listed in /proc for a
// moment after join returns, a running one stays.
bool threads_gone(const std::string& prefix) {
  // 250 rounds of 20 ms give a lingering thread about 5 s to leave the list.
  for (int i = 0; i < 250; ++i) {
    if (threads_named(prefix) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return threads_named(prefix) == 0;
}

// A preview capture with a real thread, as the capture module has; destroying it joins the thread.
class ThreadCapture : public PreviewCapture {
 public:
  // The shell and the flag may be null, as SlowPreviews passes them; the exit state is then not
  // recorded.
  ThreadCapture(std::shared_ptr<CaptureCounter> counter, const ui::Shell* shell, std::atomic<bool>* destroyed_exiting)
      : counter_(std::move(counter)), shell_(shell), destroyed_exiting_(destroyed_exiting) {
    counter_->started++;
    thread_ = std::thread([this] {
      // The name is what threads_gone("test-capture") looks for.
      set_thread_name("test-capture");
      while (!stop_) std::this_thread::sleep_for(2ms);
    });
  }
  ~ThreadCapture() override {
    main_thread_ = QThread::currentThread() == qt().thread();
    // The exit state is sampled before the join, so it tells whether the destruction began ahead
    // of the exit.
    if (shell_ && destroyed_exiting_) destroyed_exiting_->store(shell_->exiting());
    // The flag must be set before the join, since the thread loops until it sees it.
    stop_ = true;
    thread_.join();
    // Counted after the join, so that equal started and destroyed counts mean every counted thread
    // has ended.
    counter_->destroyed++;
    // One capture joined on the main thread leaves started at 1001, which fails both the checks
    // for exactly 1 and the check for less than 1000.
    if (main_thread_) counter_->started += 1000;  // marks a join on the main thread
  }

 private:
  std::shared_ptr<CaptureCounter> counter_;
  const ui::Shell* shell_;
  std::atomic<bool>* destroyed_exiting_;
  std::atomic<bool> stop_{false};
  bool main_thread_ = false;
  std::thread thread_;
};

// Starts captures slowly, as a real capture waits for its first frame.
class SlowPreviews : public PreviewCaptures {
 public:
  std::variant<std::unique_ptr<PreviewCapture>, std::string> start(capture::CaptureTarget, std::uint32_t, std::uint32_t,
                                                                     std::shared_ptr<std::atomic<std::uint32_t>>,
                                                                     std::shared_ptr<FrameSlot>) override {
    // Counted before the sleep, so a test can see that a start is under way and act within the 300
    // ms before the capture exists.
    calls++;
    std::this_thread::sleep_for(300ms);
    return std::unique_ptr<PreviewCapture>(std::make_unique<ThreadCapture>(counter, nullptr, nullptr));
  }
  std::atomic<int> calls{0};
  // Shared with the captures, so the counts can still be read after the captures are gone.
  std::shared_ptr<CaptureCounter> counter = std::make_shared<CaptureCounter>();
};

// The fixture gives the tests a bounded event loop and a minimal view. Skipping in SetUp keeps the
// test body from running.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before qt() because QGuiApplication aborts the process when its platform can't be
    // started.
    if (!have_display()) GTEST_SKIP() << "no display";
    qt();
  }
  // Runs the event loop until the shell exits or the safety limit passes.
  int exec(ui::Shell& shell, std::chrono::milliseconds limit = 30s) {
    bool timed_out = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timed_out = true;
      // Leaving the loop turns a shell that hangs into a failed test instead of a blocked run. The
      // code 7 is not checked; timed_out carries the result.
      QCoreApplication::exit(7);
    });
    guard.start(limit);
    int rc = shell.exec();
    EXPECT_FALSE(timed_out) << "the shell did not exit in time";
    return rc;
  }
  ui::ShellOptions options(Runtime& rt) {
    ui::ShellOptions o;
    o.runtime = &rt;
    // The view is one line of text that depends only on the session, so the tests don't rely on
    // the real screens.
    o.view = [](const App& app, WindowId) -> gui::Element { return gui::text(app.session ? "Main" : "SignedOut"); };
    return o;
  }
};

TEST_F(ShellTest, StartupWindowGivesWayToTheMainWindowWithoutExiting) {
  Fixture f;
  Runtime rt(1, 2);
  f.app.clock = &Clock::system();
  // Without a main window at the start, the one found later must have been opened during the run.
  f.app.main_window.reset();
  f.app.update_status = UpdateStatus{UpdateStatus::Kind::UpToDate};
  f.app.sources_listed_once = true;
  // The id is read here because the state is moved into the shell on the next line.
  WindowId startup = f.app.startup_window;
  ui::Shell shell(std::move(f.app), options(rt));
  WindowSettings s;
  s.width = 560;
  s.height = 380;
  shell.open_window(startup, s);
  ASSERT_NE(shell.window(startup), nullptr);

  bool checked = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Both must hold: the update status is cleared and the start-up window is gone. Until then the
    // poll simply tries again.
    if (shell.app().update_status || shell.window(startup)) return;
    // The start-up window is gone and the application still runs with its main window.
    checked = true;
    EXPECT_FALSE(shell.exiting());
    ASSERT_TRUE(shell.app().main_window);
    ASSERT_NE(shell.window(*shell.app().main_window), nullptr);
    EXPECT_EQ(shell.window(*shell.app().main_window)->title().toStdString(), "Lumora Stream");
    // Stopping the poll keeps the delayed close from being scheduled more than once.
    poll.stop();
    // Let a few more loop turns pass before leaving.
    QTimer::singleShot(200ms, [&] {
      EXPECT_FALSE(shell.exiting());
      shell.dispatch(msg::CloseApp{});
    });
  });
  poll.start(20);
  exec(shell);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(shell.exiting());
}

TEST_F(ShellTest, UserClosingTheStartupWindowExits) {
  Fixture f;
  Runtime rt(1, 2);
  f.app.clock = &Clock::system();
  WindowId startup = f.app.startup_window;
  f.app.update_status = UpdateStatus{};  // the start-up window is up
  ui::Shell shell(std::move(f.app), options(rt));
  shell.open_window(startup, WindowSettings{560, 380});
  QTimer::singleShot(50ms, [&] {
    QCloseEvent close;
    // sendEvent delivers the event at once and does not take ownership, so an event on the stack
    // is fine here.
    QCoreApplication::sendEvent(shell.window(startup), &close);
  });
  exec(shell);
  EXPECT_TRUE(shell.exiting());
}

TEST_F(ShellTest, StopPreviewRunsBeforeExit) {
  Fixture f;
  Runtime rt(1, 2);
  f.app.clock = &Clock::system();
  f.app.ports.previews = nullptr;  // only the capture handed over below
  auto counter = std::make_shared<CaptureCounter>();
  // Starts as true so that a destructor that never ran also fails the check for false below.
  std::atomic<bool> destroyed_while_exiting{true};
  ui::Shell* shell_ptr = nullptr;
  // The capture is created once the shell exists, so that it can ask it whether the exit began.
  ui::Shell shell(std::move(f.app), options(rt));
  shell_ptr = &shell;
  auto capture = std::make_unique<ThreadCapture>(counter, shell_ptr, &destroyed_while_exiting);
  // Hand the capture to the state through the normal start result.
  shell.dispatch(msg::SelectScreen{screen_row(2, "Tela 2")});
  // Read after the selection, so that the start result carries the generation now current.
  // dispatch has applied the message by the time it returns.
  std::uint64_t generation = shell.app().preview_generation;
  shell.dispatch(msg::PreviewStarted{generation, std::make_shared<CaptureHolder>(std::move(capture)), std::nullopt});
  ASSERT_TRUE(shell.app().preview_capture);
  QTimer::singleShot(20ms, [&] { shell.dispatch(msg::CloseApp{}); });
  exec(shell);
  // The shell is still in scope here, so the capture was released during the run and not by the
  // shell's destructor.
  EXPECT_EQ(counter->destroyed, 1);
  EXPECT_EQ(counter->started, 1) << "joined on the main thread";
  EXPECT_FALSE(destroyed_while_exiting) << "the preview stopped before the exit began";
  EXPECT_TRUE(threads_gone("test-capture"));
}

TEST_F(ShellTest, ExitRightAfterALiveStopJoinsEveryCapture) {
  Fixture f;
  Runtime rt(1, 2);
  auto previews = std::make_shared<SlowPreviews>();
  f.app.ports.previews = previews;
  f.app.clock = &Clock::system();
  f.go_live();
  ASSERT_EQ(f.app.phase, BroadcastPhase::Live);
  ui::Shell shell(std::move(f.app), options(rt));
  // Closing the main window while live has to end the broadcast first; the checks after the loop
  // look for exactly one ended stream and one shutdown.
  QTimer::singleShot(20ms, [&] { shell.dispatch(msg::CloseRequested{*shell.app().main_window}); });
  exec(shell);
  EXPECT_EQ(f.backend->ended, std::vector<std::string>{"s-1"}) << "the stop ran";
  EXPECT_EQ(f.direct->shutdowns, 1);
  // Compares the counts instead of fixing a number, so the check holds however many previews were
  // started on the way out.
  EXPECT_EQ(previews->counter->started.load(), previews->counter->destroyed.load());
  EXPECT_LT(previews->counter->started.load(), 1000) << "no capture was joined on the main thread";
  EXPECT_TRUE(threads_gone("test-capture"));
  // The runtime object is still in scope, so its threads must have been joined by the shell's exit
  // and not by its destructor.
  EXPECT_TRUE(threads_gone("async-")) << "the runtime's threads are joined";
  EXPECT_EQ(shell.running_tasks(), 0u);
}

TEST_F(ShellTest, ExitWhileAPreviewStartsJoinsTheLateCapture) {
  Fixture f;
  Runtime rt(1, 2);
  auto previews = std::make_shared<SlowPreviews>();
  f.app.ports.previews = previews;
  f.app.clock = &Clock::system();
  ui::Shell shell(std::move(f.app), options(rt));
  QTimer::singleShot(20ms, [&] { shell.dispatch(msg::SelectScreen{screen_row(2, "Tela 2")}); });
  // The exit comes while the capture is still starting; its result arrives after the exit began.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // The poll runs every 5 ms and a start takes 300 ms, so the close normally lands while the
    // capture is still being made.
    if (previews->calls.load() == 0) return;
    poll.stop();
    shell.dispatch(msg::CloseApp{});
  });
  poll.start(5);
  exec(shell);
  EXPECT_EQ(previews->calls.load(), 1);
  EXPECT_EQ(previews->counter->started.load(), 1) << "started once, and not joined on the main thread";
  EXPECT_EQ(previews->counter->destroyed.load(), 1);
  EXPECT_TRUE(threads_gone("test-capture"));
  EXPECT_TRUE(threads_gone("async-"));
}

TEST_F(ShellTest, ExitCancelsTasksThatHaveNotStarted) {
  Fixture f;
  // With a single blocking thread, "slow" holds it for 200 ms and the other two tasks have to
  // queue behind it.
  Runtime rt(1, 1);
  f.app.clock = &Clock::system();
  ui::Shell shell(std::move(f.app), options(rt));
  std::atomic<bool> first_ran{false}, queued_ran{false}, teardown_ran{false};
  QTimer::singleShot(20ms, [&] {
    // The three tasks differ in what the exit does to them: the running one finishes, "queued" is
    // dropped, and "teardown", whose last argument is true, still runs.
    shell.run_command(Command::batch({
        Command::task("slow", [&]() -> std::optional<Message> {
          first_ran = true;
          std::this_thread::sleep_for(200ms);
          // This message comes back after the exit has begun, so the shell also has to cope with a
          // late result.
          return msg::RefreshSources{};
        }),
        Command::task("queued", [&]() -> std::optional<Message> {
          queued_ran = true;
          return std::nullopt;
        }),
        Command::task("teardown", [&]() -> std::optional<Message> {
          teardown_ran = true;
          return std::nullopt;
        }, true),
    }));
  });
  // The exit comes while the first task runs and the two others wait for the single blocking thread.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // Waiting for the flag makes sure the exit meets a task that is already running.
    if (!first_ran) return;
    poll.stop();
    shell.run_command(Command::exit());
  });
  poll.start(5);
  exec(shell);
  EXPECT_TRUE(first_ran);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(teardown_ran);
  EXPECT_TRUE(threads_gone("async-"));
}

TEST_F(ShellTest, SubscriptionsFollowTheState) {
  Fixture f;
  Runtime rt(1, 2);
  f.app.clock = &Clock::system();
  f.app.login = LoginFlow{"https://web/entrar", Clock::system().now(), false, nullptr};
  f.app.session.reset();
  ui::Shell shell(std::move(f.app), options(rt));
  // The 80 ms login tick runs the post-step: the waiting screen is computed without any other message.
  int ticks = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // The count goes up only when the waiting screen is showing, because && skips the increment
    // otherwise. The fourth sighting passes the > 3 test and moves on.
    if (shell.app().screen == Screen::WaitingForBrowser && ++ticks > 3) {
      poll.stop();
      shell.dispatch(msg::CancelLogin{});
      // Checked right after dispatch, so the cancel must have changed the screen before the call
      // returned.
      EXPECT_EQ(shell.app().screen, Screen::SignedOut);
      shell.dispatch(msg::CloseApp{});
    }
  });
  poll.start(50);
  exec(shell);
  EXPECT_GT(ticks, 3);
}

// A message that changes the view repaints the window: what it draws (and can be pressed) follows the state.
TEST_F(ShellTest, WindowRepaintsWhenTheStateChanges) {
  Fixture f;
  Runtime rt(1, 2);
  f.app.clock = &Clock::system();
  f.app.login_notice = "Não foi possível entrar.";
  const WindowId id = *f.app.main_window;
  auto o = options(rt);
  // Only the button can be pressed, so whether the window has targets tells which of the two views
  // was drawn last.
  o.view = [](const App& app, WindowId) -> gui::Element {
    if (!app.login_notice) return gui::text("Sem aviso");
    return gui::button(gui::text(*app.login_notice)).on_press(std::string("dispensar"));
  };
  ui::Shell shell(std::move(f.app), std::move(o));
  shell.open_window(id, WindowSettings{400, 300});
  ASSERT_NE(shell.window(id), nullptr);
  bool drawn = false, redrawn = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const bool button = !shell.window(id)->ui().targets().empty();
    // The notice is dismissed only after the button has been drawn. Otherwise a window that
    // painted just once, after the change, would pass.
    if (!drawn && button) {
      drawn = true;
      shell.dispatch(msg::DismissNotice{});
    } else if (drawn && !button) {
      redrawn = true;
      poll.stop();
      shell.dispatch(msg::CloseApp{});
    }
  });
  poll.start(20);
  // This closes the shell before the 30 s guard of exec, so a missing repaint is reported by the
  // checks below and not as a shell that would not exit.
  QTimer::singleShot(25s, [&] { shell.dispatch(msg::CloseApp{}); });
  exec(shell);
  EXPECT_TRUE(drawn) << "the first view was never drawn";
  EXPECT_TRUE(redrawn) << "the window kept drawing the old view after the state changed";
}

// A new preview picture of the size already shown repaints only the picture's area.
TEST_F(ShellTest, APreviewPictureRepaintsOnlyItsArea) {
  Fixture f;
  Runtime rt(1, 2);
  f.app.clock = &Clock::system();
  const WindowId id = *f.app.main_window;
  auto o = options(rt);
  o.view = [](const App& app, WindowId) -> gui::Element {
    gui::Flex column = gui::column({gui::text("Prévia")});
    if (app.preview_image)
      column.push(gui::image(gui::ImageHandle::from_shared_rgba(int(app.preview_image->width),
                                                                int(app.preview_image->height),
                                                                app.preview_image->rgba, true))
                      .width(gui::Length::fixed(160))
                      .height(gui::Length::fixed(90))
                      .live());
    return column;
  };
  const auto picture = [&](std::uint8_t shade) {
    // 64 x 36 pixels at 4 bytes are 9216 bytes of one shade. Both pictures have the same size,
    // which the partial repaint depends on.
    auto rgba = std::make_shared<const std::vector<std::uint8_t>>(64 * 36 * 4, shade);
    return msg::PreviewFrameLoaded{f.app.preview_epoch, Image{rgba, 64, 36, next_image_id(), true}};
  };
  ui::Shell shell(std::move(f.app), std::move(o));
  shell.open_window(id, WindowSettings{400, 300});
  ASSERT_NE(shell.window(id), nullptr);
  ui::ShellWindow* w = shell.window(id);
  // The steps are: 0 waits for the first paint, 1 for the first picture to be drawn, 2 for a paint
  // whose area differs from the full one, and 3 is the end.
  int step = 0;
  QRect whole, picture_area, alone;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (step == 0 && !w->last_paint_area().isEmpty()) {
      step = 1;
      shell.dispatch(picture(40));  // the first picture: everything changes
    } else if (step == 1 && !w->ui().live_images().empty()) {
      step = 2;
      // Both areas are recorded before the second picture is dispatched, since its paint replaces
      // the last paint area.
      whole = w->last_paint_area();
      // toAlignedRect rounds outwards to whole pixels, so the rectangle covers the picture
      // completely.
      picture_area = w->ui().live_images().front().toAlignedRect();
      shell.dispatch(picture(200));
    } else if (step == 2 && w->last_paint_area() != whole) {
      step = 3;
      alone = w->last_paint_area();
      poll.stop();
      shell.dispatch(msg::CloseApp{});
    }
  });
  poll.start(20);
  QTimer::singleShot(25s, [&] { shell.dispatch(msg::CloseApp{}); });
  exec(shell);
  ASSERT_EQ(step, 3) << "the second picture was never painted alone";
  EXPECT_EQ(whole, QRect(0, 0, 400, 300));
  EXPECT_TRUE(alone.contains(picture_area));
  // The picture is 160 x 90. The limits leave a few pixels for rounding, while a full repaint of
  // 400 x 300 would fail them.
  EXPECT_LT(alone.width(), 170);
  EXPECT_LT(alone.height(), 100);
}

TEST_F(ShellTest, FrameTicksRunOnlyWhileSomethingMoves) {
  Fixture f;
  Runtime rt(1, 2);
  f.app.clock = &Clock::system();
  ui::Shell shell(std::move(f.app), options(rt));
  EXPECT_FALSE(shell.frame_ticks_running()) << "at rest";
  bool saw_ticks = false;
  QTimer::singleShot(20ms, [&] {
    shell.dispatch(msg::SelectSourceKind{true});
    // Read straight after dispatch: the ticks must start with the message itself, not at some
    // later turn of the loop.
    saw_ticks = shell.frame_ticks_running();
  });
  // The switch and the list transition end within a second; the ticks stop with them.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // saw_ticks keeps the poll from taking the rest before the switch for the rest after it.
    if (!saw_ticks || shell.frame_ticks_running()) return;
    poll.stop();
    EXPECT_EQ(shell.app().list_transition.phase, ListTransition::Phase::Done);
    shell.dispatch(msg::CloseApp{});
  });
  poll.start(50);
  exec(shell);
  EXPECT_TRUE(saw_ticks);
}

TEST_F(ShellTest, ChainRunsInOrderAndClipboardIsWritten) {
  Fixture f;
  // Three blocking threads would let the steps overlap if the chain did not hold them back.
  // Started together, the 60 ms sleep of step 1 would put it last, as in 2, 3, 1.
  Runtime rt(1, 3);
  f.app.clock = &Clock::system();
  ui::Shell shell(std::move(f.app), options(rt));
  std::vector<int> order;
  std::mutex mu;
  auto step = [&](int n, std::chrono::milliseconds d) {
    // n and d are captured by value because the task runs after step() has returned; the list and
    // the mutex live until the test ends.
    return Command::task("step", [&, n, d]() -> std::optional<Message> {
      std::this_thread::sleep_for(d);
      std::lock_guard lock(mu);
      order.push_back(n);
      return std::nullopt;
    });
  };
  QTimer::singleShot(20ms, [&] {
    // The exit is the last link, so the loop can end only after the steps and the clipboard write
    // before it.
    shell.run_command(Command::chain({step(1, 60ms), step(2, 0ms), Command::clipboard("https://x/c/1"), step(3, 0ms),
                                      Command::exit()}));
  });
  exec(shell);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  if (QGuiApplication::clipboard()) {
    // Offscreen and X both keep the text while the application lives.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "https://x/c/1");
  }
}

TEST_F(ShellTest, CaptionsAreMeasuredWithTheToolkitsFont) {
  ui::QtTextMeasure text;
  float pause = text.width("Pausar", 13, false);
  float resume = text.width("Continuar", 13, false);
  EXPECT_GT(pause, 20.f);
  EXPECT_GT(resume, pause);
  EXPECT_GE(text.width("Continuar", 13, true), resume) << "semibold is not narrower";
  EXPECT_EQ(text.width("", 13, false), 0.f);
  auto button = caption_button_new(&text, "Encerrando...", false, true, true, Clock::system().now());
  // The button is as wide as its measured caption plus a fixed 29. Measuring with the same object
  // makes the check independent of the installed font.
  EXPECT_FLOAT_EQ(button.target.width, text.width("Encerrando...", 13, false) + 29);
}

}  // namespace
}  // namespace dc::control::testing
