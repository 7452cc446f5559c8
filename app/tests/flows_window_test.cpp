// The real start-up on the X server: the boot state and batch in the shell open the start-up window, then
// the main window at the size the saved geometry gives; every window carries the mascot icon.
#include "app/control/boot.h"
#include "app/settings.h"
#include "app/tests/control_fakes.h"
#include "app/ui/shell.h"
#include "app/ui/shell_window.h"
#include "app/ui/text_measure.h"
#include "app/ui/window_icon.h"
#include "app/views/assets.h"
#include "base/log.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dc::control::testing {
namespace {

using namespace std::chrono_literals;

QGuiApplication& qt() {
  static int argc = 1;
  static char name[] = "flows_window_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return app;
}

class UpToDate : public Updater {
 public:
  void run(const std::function<void(UpdateStatus)>& report) override {
    report(UpdateStatus{UpdateStatus::Kind::Checking, 0, {}});
    report(UpdateStatus{UpdateStatus::Kind::UpToDate, 0, {}});
  }
};

// What the X server holds for one window.
struct XWindow {
  bool viewable = false;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  // The 128 × 128 entry of _NET_WM_ICON, ARGB words.
  std::vector<std::uint32_t> icon128;
};

XWindow read_window(Display* x, unsigned long id) {
  XWindow out;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x, id, &a)) return out;
  out.viewable = a.map_state == IsViewable;
  out.width = a.width;
  out.height = a.height;
  XSizeHints hints;
  long supplied = 0;
  if (XGetWMNormalHints(x, id, &hints, &supplied) && (hints.flags & PMinSize)) {
    out.min_width = hints.min_width;
    out.min_height = hints.min_height;
  }
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Atom icon = XInternAtom(x, "_NET_WM_ICON", False);
  if (XGetWindowProperty(x, id, icon, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    // 32-bit items arrive as longs: width, height, then width × height ARGB words, entry after entry.
    auto* v = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i + 2 <= n;) {
      unsigned long w = v[i], h = v[i + 1];
      if (i + 2 + w * h > n) break;
      if (w == 128 && h == 128)
        for (unsigned long k = 0; k < w * h; ++k) out.icon128.push_back(static_cast<std::uint32_t>(v[i + 2 + k]));
      i += 2 + w * h;
    }
  }
  if (data) XFree(data);
  return out;
}

// The icon's pixels as the mascot asset gives them: the alpha of every pixel and the colour of every opaque one
// (a translucent colour may be rounded on its way through premultiplied pixels).
void expect_mascot(const std::vector<std::uint32_t>& argb, const char* which) {
  SCOPED_TRACE(which);
  auto rgba = assets::mascot_head_rgba();
  ASSERT_EQ(argb.size() * 4, rgba.size()) << "no 128 × 128 icon";
  std::size_t opaque = 0, wrong = 0;
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint32_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2], a = rgba[4 * i + 3];
    const std::uint32_t p = argb[i];
    if ((p >> 24) != a) ++wrong;
    if (a == 255) {
      ++opaque;
      if ((p & 0xffffffu) != ((r << 16) | (g << 8) | b)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(opaque, 1000u);
}

TEST(FlowsWindow, BootOpensBothWindowsOnTheXServerWithTheMascotIcon) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  qt();
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);

  // A settings file whose saved size is below the minimum: the main window opens at 960 × 600.
  BootFiles files;
  files.settings.window = settings::WindowGeometry{800, 500, std::nullopt, std::nullopt, false};
  Fixture f;
  Ports ports = f.app.ports;
  ports.updater = std::make_shared<UpToDate>();
  ports.text = std::make_shared<ui::QtTextMeasure>();
  auto config = std::make_shared<const backend::BackendConfig>(backend::BackendConfig::make("http://127.0.0.1:9"));
  App app = boot_state(std::move(files), ports, config);
  app.preview_slot = std::make_shared<FakeSlot>();
  app.window_icon = ui::window_icon();
  ASSERT_TRUE(app.window_icon);
  const WindowId startup = app.startup_window;
  Command boot = boot_command(app);

  Runtime rt(1, 2);
  ui::ShellOptions options;
  options.runtime = &rt;
  ui::Shell shell(std::move(app), options);
  shell.run_command(std::move(boot));
  ASSERT_NE(shell.window(startup), nullptr);

  std::optional<XWindow> first, main;
  bool timed_out = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!first) {
      if (auto* w = shell.window(startup)) {
        XWindow seen = read_window(x, w->winId());
        if (seen.viewable && !seen.icon128.empty()) first = seen;
      }
      return;
    }
    auto id = shell.app().main_window;
    if (!id || shell.app().update_status) return;  // the start-up window gives way first
    auto* w = shell.window(*id);
    if (!w) return;
    XWindow seen = read_window(x, w->winId());
    if (!seen.viewable || seen.icon128.empty()) return;
    main = seen;
    poll.stop();
    shell.dispatch(msg::CloseApp{});
  });
  poll.start(20);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    timed_out = true;
    shell.dispatch(msg::CloseApp{});
  });
  guard.start(60s);
  shell.exec();
  EXPECT_FALSE(timed_out) << "main window " << shell.app().main_window.has_value() << ", start-up "
                          << shell.app().update_status.has_value() << " kind "
                          << (shell.app().update_status ? int(shell.app().update_status->kind) : -1)
                          << ", frames " << shell.app().startup_first_frame.has_value() << ", sources listed "
                          << shell.app().sources_listed_once;

  ASSERT_TRUE(first) << "the start-up window was never viewable with an icon";
  EXPECT_EQ(first->width, 560);
  EXPECT_EQ(first->height, 380);
  expect_mascot(first->icon128, "start-up window");
  ASSERT_TRUE(main) << "the main window was never viewable with an icon";
  EXPECT_EQ(main->width, 960);
  EXPECT_EQ(main->height, 600);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 600);
  expect_mascot(main->icon128, "main window");
  XCloseDisplay(x);
}

TEST(FlowsWindow, RefusedIconPixelsLeaveTheWindowsWithoutIcon) {
  dc::log::Capture logs;
  std::vector<std::uint8_t> short_pixels(100, 0);
  EXPECT_FALSE(ui::window_icon(short_pixels, 128, 128));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::ui",
                            "ícone da janela inválido: esperados 65536 bytes de RGBA, recebidos 100"));
  auto icon = ui::window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->rgba->size(), 65536u);
}

}  // namespace
}  // namespace dc::control::testing
