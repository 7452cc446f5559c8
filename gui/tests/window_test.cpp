// Windows on the offscreen platform: ids known at once, closing left to the application, frame ticks,
// pointer input turned into messages, icons from RGBA pixels.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMouseEvent>

#include "gui/tests/qt_app.h"
#include "gui/window.h"

namespace dc::gui {
namespace {

// The static keeps one shared theme for the whole binary, so the theme hook hands out the same
// object at each call.
ThemeRef theme() {
  static ThemeRef t = std::make_shared<Theme>("t", Palette{Color::hex(0x101010), Color::hex(0xffffff), Color::hex(0xff0000),
                                                           Color::hex(0x00ff00), Color::hex(0xffff00), Color::hex(0xff00ff)});
  return t;
}

// Filled by the fixture's hooks in order of arrival; each entry keeps the window id, so a test can
// tell which window spoke.
struct Recorder {
  std::vector<std::pair<WindowId, std::string>> messages;
  std::vector<std::pair<WindowId, WindowEvent::Kind>> events;
  int count(WindowEvent::Kind k) const {
    return int(std::count_if(events.begin(), events.end(), [k](const auto& e) { return e.second == k; }));
  }
};

// Spins the event loop until the condition holds or the time runs out, and reports neither, so
// callers check the condition again afterwards. With a condition that is never true it is a plain
// wait.
void pump_until(const std::function<bool()>& done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class WindowTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so the application is only certain to exist from the test
  // body on, which is where windows are opened.
  void SetUp() override { testing::qt_app(); }
  // Declared before windows and so destroyed after it: a hook called while the windows go down
  // still finds its recorder.
  Recorder rec;
  Windows windows{WindowHooks{
      [](WindowId) { return Element(button(Space(Length::fixed(100), Length::fixed(40))).padding(0).on_press(std::string("clicked"))); },
      [](WindowId) { return theme(); },
      [this](WindowId id, Message m) { rec.messages.emplace_back(id, std::any_cast<std::string>(m)); },
      [this](WindowId id, const WindowEvent& e) { rec.events.emplace_back(id, e.kind); },
  }};
};

TEST_F(WindowTest, OpensWithItsSettingsAndLeavesClosingToTheApplication) {
  WindowSettings s;
  s.title = "Lumora Stream";
  s.size = {560, 380};
  s.resizable = false;
  s.decorations = false;
  s.transparent = true;
  const WindowId a = windows.open(s);
  const WindowId b = windows.open(WindowSettings{});
  EXPECT_NE(a, b);
  Window* w = windows.find(a);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title(), QString("Lumora Stream"));
  EXPECT_EQ(w->size(), QSize(560, 380));
  EXPECT_EQ(w->minimumSize(), QSize(560, 380));
  EXPECT_TRUE(w->flags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w->requestedFormat().alphaBufferSize(), 8);
  EXPECT_FALSE(w->is_maximized());
  EXPECT_GE(w->scale_factor(), 1.0f);

  // sendEvent delivers synchronously, so the request is recorded by the next line without pumping
  // the loop.
  QCloseEvent close;
  QCoreApplication::sendEvent(w, &close);
  EXPECT_EQ(rec.count(WindowEvent::Kind::CloseRequested), 1);
  EXPECT_NE(windows.find(a), nullptr);  // still open: the application decides
  windows.close(a);
  EXPECT_EQ(windows.find(a), nullptr);
  EXPECT_EQ(windows.count(), 1u);
}

TEST_F(WindowTest, FrameTicksWhileOnAndClicksBecomeMessages) {
  WindowSettings s;
  s.size = {200, 100};
  const WindowId id = windows.open(s);
  Window* w = windows.find(id);
  w->set_frame_ticks(true);
  pump_until([&] { return rec.count(WindowEvent::Kind::Frame) >= 3; });
  EXPECT_GE(rec.count(WindowEvent::Kind::Frame), 3);
  w->set_frame_ticks(false);
  // Lets a tick already under way arrive before the count is taken; the check below still allows
  // one more.
  pump_until([] { return false; }, 100);
  const int after = rec.count(WindowEvent::Kind::Frame);
  pump_until([] { return false; }, 200);
  EXPECT_LE(rec.count(WindowEvent::Kind::Frame), after + 1);

  w->refresh();
  // A press finds nothing until the tree has been laid out and its targets collected, so the click
  // waits for that.
  pump_until([&] { return !w->ui().targets().empty(); });
  // The middle of the 100 by 40 button, which has no padding and sits at the window's origin.
  const QPointF p(50, 20);
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  QCoreApplication::sendEvent(w, &release);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0], std::make_pair(id, std::string("clicked")));
}

TEST_F(WindowTest, IconFromRgba) {
  // 128 × 128 pixels of 4 bytes make 65536.
  EXPECT_TRUE(std::holds_alternative<ImageHandle>(icon_from_rgba(128, 128, std::vector<std::uint8_t>(65536))));
  const auto bad = icon_from_rgba(128, 128, std::vector<std::uint8_t>(100));
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad), "esperados 65536 bytes de RGBA, recebidos 100");
  WindowSettings s;
  s.icon = std::get<ImageHandle>(icon_from_rgba(128, 128, std::vector<std::uint8_t>(65536, 200)));
  Window* w = windows.find(windows.open(s));
  EXPECT_FALSE(w->icon().isNull());
}

}  // namespace
}  // namespace dc::gui
