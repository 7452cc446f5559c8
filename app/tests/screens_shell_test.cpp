// The shell's own window draws the screens and turns a press on a drawn button into its message.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>

#include "app/tests/screens_fixture.h"
#include "app/tests/screens_tree.h"
#include "app/ui/shell.h"
#include "app/ui/shell_window.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "base/runtime.h"

namespace dc::ui {
namespace {

using namespace std::chrono_literals;

// Runs on real time, not the scene's fake clock. It returns quietly when the limit passes, so
// callers must check the condition again afterwards.
void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void press_and_release(QWindow* w, QPointF p) {
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  // The buttons argument is empty because the left button is already up when a release is
  // reported.
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

TEST(ShellScreens, WindowDrawsTheViewAndDeliversClicks) {
  auto scene = fixture::idle();
  scene->app.idle_notice = "Não foi possível iniciar a prévia.";
  const control::WindowId id = scene->main_window;
  Runtime rt(1, 2);
  ShellOptions o;
  o.runtime = &rt;
  o.exit_wait = 2000ms;
  // Only the app moves into the shell; scene must outlive it, as app.clock still points to the
  // scene's clock.
  Shell shell(std::move(scene->app), std::move(o));
  control::WindowSettings ws;
  ws.width = 1280;
  ws.height = 800;
  shell.open_window(id, ws);
  ShellWindow* w = shell.window(id);
  ASSERT_TRUE(w);
  // Waits for targets, which shows that the window has laid out its view.
  pump_until([&] { return !w->ui().targets().empty(); });
  ASSERT_FALSE(w->ui().targets().empty());

  // The notice's "×" in the drawn tree, pressed through the window's own event handlers.
  gui::Element root = view(shell.app(), id);
  // A second Ui with the window's size gives the same layout, so the button's centre found here is
  // also valid in the window.
  gui::Ui ui(main_theme());
  ui.update(root, QSizeF(w->size()));
  tree::Tree t(root, ui.layout());
  const tree::Node* close = t.button("×");
  ASSERT_TRUE(close);
  press_and_release(w, close->rect.center());
  // The press may be handled in a later pass of the event loop.
  pump_until([&] { return !shell.app().idle_notice.has_value(); });
  EXPECT_FALSE(shell.app().idle_notice.has_value());
  shell.run_command(control::Command::exit());
}

}  // namespace
}  // namespace dc::ui
