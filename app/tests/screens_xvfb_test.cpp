// Real pointer clicks (XTest) on the main window drawn under Xvfb give the messages of what was clicked.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>

#include "app/tests/screens_fixture.h"
#include "app/tests/screens_tree.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "gui/window.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dc::ui {
namespace {

using namespace std::chrono_literals;
namespace msg = control::msg;

// A private Xvfb for this process: the pointer is global to a display, and other tests' windows on the
// shared one could lie under it. Started once, before the toolkit connects; ended at exit.
class PrivateDisplay {
 public:
  static bool start() {
    static PrivateDisplay d;
    return d.ok_;
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 9);
      close(fds[0]);
      execlp("Xvfb", "Xvfb", "-displayfd", "9", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ok_ = true;
  }
  pid_t pid_ = -1;
  bool ok_ = false;
};

class XvfbClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateDisplay::start()) GTEST_SKIP() << "Xvfb não pôde ser iniciado";
    fixture::ensure_qt();
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    windows_.reset();
    if (x_) XCloseDisplay(x_);
  }

  // Opens the main window on the scene's state, drawn by the real view.
  void open(std::unique_ptr<fixture::Scene> scene) {
    scene_ = std::move(scene);
    received_.clear();
    windows_.reset();
    gui::WindowHooks hooks;
    hooks.view = [this](gui::WindowId) { return view(scene_->app, scene_->main_window); };
    hooks.theme = [](gui::WindowId) { return main_theme(); };
    hooks.message = [this](gui::WindowId, gui::Message m) {
      if (auto* cm = std::any_cast<control::Message>(&m)) received_.push_back(*cm);
    };
    windows_ = std::make_unique<gui::Windows>(hooks);
    gui::WindowSettings s;
    s.title = "Lumora Stream";
    s.size = fixture::window_size(false);
    s.position = QPointF(40, 30);
    s.resizable = false;
    id_ = windows_->open(s);
    window_ = windows_->find(id_);
    // Shown and painted once, so the toolkit has laid out what the pointer will hit.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !(window_->isExposed() && window_->ui().targets().size() > 0)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      window_->refresh();
    }
    ASSERT_TRUE(window_->isExposed());
    root_ = view(scene_->app, scene_->main_window);
    gui::Ui ui(main_theme());
    ui.update(root_, QSizeF(window_->size()));
    layout_ = ui.layout();
    tree_ = std::make_unique<tree::Tree>(root_, layout_);
  }

  // Moves the real pointer to the centre of the button that holds the label and clicks; the message it gave.
  std::optional<control::Message> click(const std::string& label, int nth = 0, std::chrono::milliseconds wait = 5s) {
    auto texts = tree_->texts(label);
    if (int(texts.size()) <= nth) return std::nullopt;
    const tree::Node* n = texts[std::size_t(nth)];
    for (const tree::Node* p = n; p; p = tree_->parent(p))
      if (dynamic_cast<const gui::Button*>(p->widget)) {
        n = p;
        break;
      }
    return click_at(n->rect.center(), wait);
  }

  std::optional<control::Message> click_at(QPointF local, std::chrono::milliseconds wait = 5s) {
    received_.clear();
    const QPoint global = window_->mapToGlobal(local.toPoint());
    XTestFakeMotionEvent(x_, -1, global.x(), global.y(), 0);
    XFlush(x_);
    pump(150ms);
    XTestFakeButtonEvent(x_, 1, True, 0);
    XFlush(x_);
    pump(60ms);
    XTestFakeButtonEvent(x_, 1, False, 0);
    XFlush(x_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (received_.empty() && std::chrono::steady_clock::now() < deadline) pump(20ms);
    if (received_.empty()) return std::nullopt;
    return received_.front();
  }

  void pump(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  Display* x_ = nullptr;
  std::unique_ptr<fixture::Scene> scene_;
  std::unique_ptr<gui::Windows> windows_;
  gui::WindowId id_ = 0;
  gui::Window* window_ = nullptr;
  gui::Element root_;
  gui::Layout layout_;
  std::unique_ptr<tree::Tree> tree_;
  std::deque<control::Message> received_;
};

TEST_F(XvfbClicks, IdleScreenSelectsQualityAndStarts) {
  open(fixture::idle());
  auto m = click("Tela 4");
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<msg::SelectScreen>(*m)) << control::message_name(*m);
  EXPECT_EQ(std::get<msg::SelectScreen>(*m).row.title, "Tela 4");

  m = click("Uma janela");
  ASSERT_TRUE(m && std::holds_alternative<msg::SelectSourceKind>(*m));
  EXPECT_TRUE(std::get<msg::SelectSourceKind>(*m).windows);

  m = click("Iniciar transmissão");
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<msg::StartBroadcast>(*m)) << control::message_name(*m);
  EXPECT_FALSE(click("Tela 1 · principal", 0, 1s));  // the selected row gives nothing

  // With three screens the quality grid is in view without scrolling.
  auto few = fixture::idle();
  few->app.sources.screens.resize(3);
  few->settle();
  open(std::move(few));
  m = click("720p60");
  ASSERT_TRUE(m && std::holds_alternative<msg::SelectQuality>(*m));
  EXPECT_EQ(std::get<msg::SelectQuality>(*m).preset.key(), "720p60");
  EXPECT_FALSE(click("1080p30", 0, 1s));  // the chosen preset gives nothing
}

TEST_F(XvfbClicks, LiveScreenApprovesPausesAndOpensTheChangePanel) {
  open(fixture::live());
  auto m = click("Aceitar", 1);
  ASSERT_TRUE(m && std::holds_alternative<msg::Approve>(*m));
  EXPECT_EQ(std::get<msg::Approve>(*m).request_id, "r2");

  m = click("Recusar", 2);
  ASSERT_TRUE(m && std::holds_alternative<msg::Reject>(*m));
  EXPECT_EQ(std::get<msg::Reject>(*m).request_id, "r3");

  m = click("Pausar");
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<msg::Pause>(*m)) << control::message_name(*m);

  // The gear under the preview, at the right end of the status row.
  const tree::Node* gear = nullptr;
  for (const tree::Node* n : tree_->all<gui::Button>())
    if (n->rect.width() == 30 && n->rect.height() == 30) gear = n;
  ASSERT_TRUE(gear);
  m = click_at(gear->rect.center());
  ASSERT_TRUE(m && std::holds_alternative<msg::ShowChangePanel>(*m));
  EXPECT_TRUE(std::get<msg::ShowChangePanel>(*m).open);

  m = click("Remover", 0);
  ASSERT_TRUE(m && std::holds_alternative<msg::PromptGuestRemoval>(*m));
  EXPECT_EQ(std::get<msg::PromptGuestRemoval>(*m).request_id, "g1");
}

TEST_F(XvfbClicks, VignetteBlocksClicks) {
  auto s = fixture::live();
  control::VignettePlayback p;
  p.first_frame = s->now() - 100ms;
  p.latest_frame = s->now();
  s->app.vignette = p;
  open(std::move(s));
  EXPECT_FALSE(click("Iniciando...", 0, 1s));
  EXPECT_FALSE(click("Tela 4", 0, 1s));
}

}  // namespace
}  // namespace dc::ui
