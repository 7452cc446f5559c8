// The control's source lists from a real X server: a private Xvfb with openbox, two RandR monitors and the
// capture tests' window helper; the listing task runs the real capture layer.
#include "app/control/sources.h"
#include "app/tests/control_fakes.h"
#include "capture/tests/fixtures.h"

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace dc::control::testing {
namespace {

using capture::testing::eventually;

void set_monitor(Display* x, const char* name, int left, int width, bool primary) {
  XRRMonitorInfo* m = XRRAllocateMonitor(x, 0);
  m->name = XInternAtom(x, name, False);
  m->x = left;
  m->y = 0;
  m->width = width;
  m->height = 1080;
  m->mwidth = 508;
  m->mheight = 286;
  m->primary = primary;
  XRRSetMonitor(x, DefaultRootWindow(x), m);
  XFree(m);
  XSync(x, False);
}

std::vector<std::string> labels(const std::vector<SourceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title + " | " + r.subtitle);
  return out;
}

// Refreshes through the control: the message, the listing task on this thread, its result.
void refresh(Fixture& f) {
  Command c = f.send(msg::RefreshSources{});
  const Task* t = find_task(c, "list_sources");
  ASSERT_TRUE(t) << describe(c);
  auto out = run_task(*t);
  ASSERT_EQ(out.size(), 1u);
  f.send(std::move(out[0]));
  EXPECT_FALSE(f.app.sources_refreshing);
}

const SourceRow* row_of(const std::vector<SourceRow>& rows, capture::WindowHandle h) {
  for (const auto& r : rows)
    if (r.target == capture::CaptureTarget::window(h)) return &r;
  return nullptr;
}

TEST(FlowsSourcesXvfb, ListingOrderLabelsIconsAndReselection) {
  capture::testing::XServer server(3840, 1080, true);
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  set_monitor(x, "ESQUERDA", 0, 1920, false);
  set_monitor(x, "DIREITA", 1920, 1920, true);
  capture::testing::TestWindows windows;
  const auto editor = windows.create("10 10 300 200 seed=1 title=Editor_de_texto icons=16,48");
  const auto sheet = windows.create("40 40 300 200 seed=2 title=Planilha icons=32");
  for (auto id : {editor, sheet}) ASSERT_EQ(windows.command("wait_mapped " + std::to_string(id)), "ok");

  Fixture f;
  f.app.ports.lister = std::make_shared<CaptureSourceLister>();
  f.app.selected_screen.reset();
  f.app.selected_window.reset();
  refresh(f);
  const auto& l = f.app.sources;
  EXPECT_TRUE(l.errors.empty());
  // The primary monitor first and marked; the X screen itself is a monitor too.
  EXPECT_EQ(labels(l.screens), (std::vector<std::string>{"Tela 1 · principal | 1920×1080", "Tela 2 | 1920×1080",
                                                          "Tela 3 | 3840×1080"}));
  const std::uint32_t left_id = static_cast<std::uint32_t>(XInternAtom(x, "ESQUERDA", False));
  ASSERT_EQ(l.screens.size(), 3u);
  EXPECT_EQ(l.screens[0].target, capture::CaptureTarget::monitor(static_cast<std::uint32_t>(XInternAtom(x, "DIREITA", False))));
  EXPECT_EQ(l.screens[1].target, capture::CaptureTarget::monitor(left_id));
  EXPECT_FALSE(l.screens[0].icon);
  // Windows front to back, the process name under the title, each with its own icon.
  EXPECT_EQ(labels(l.windows), (std::vector<std::string>{"Planilha | capture_test_window",
                                                          "Editor de texto | capture_test_window"}));
  ASSERT_EQ(l.window_sources.size(), 2u);
  EXPECT_EQ(l.window_sources[1].hwnd, editor);
  ASSERT_TRUE(l.windows[0].icon && l.windows[1].icon);
  EXPECT_EQ(l.windows[0].icon->width, 32u);
  EXPECT_EQ(l.windows[1].icon->width, 48u);
  ASSERT_EQ(l.windows[1].icon->rgba->size(), 48u * 48 * 4);
  // The first listing chooses the primary screen and the front window.
  ASSERT_TRUE(f.app.selected_screen && f.app.selected_window);
  EXPECT_EQ(f.app.selected_screen->title, "Tela 1 · principal");
  EXPECT_EQ(f.app.selected_window->target, capture::CaptureTarget::window(sheet));

  // Another choice survives a refresh by its identity: a new window in front, the chosen monitor resized.
  f.send(msg::SelectScreen{l.screens[1]});
  f.send(msg::SelectWindow{l.windows[1]});
  const std::uint64_t editor_icon = l.windows[1].icon->id;
  const auto terminal = windows.create("70 70 300 200 seed=3 title=Terminal");
  ASSERT_EQ(windows.command("wait_mapped " + std::to_string(terminal)), "ok");
  XRRDeleteMonitor(x, DefaultRootWindow(x), XInternAtom(x, "ESQUERDA", False));
  set_monitor(x, "ESQUERDA", 0, 1280, false);
  ASSERT_TRUE(eventually([&] {
    refresh(f);
    return f.app.sources.windows.size() == 3 && f.app.sources.screens.size() == 3 &&
           f.app.sources.screens[1].subtitle == "1280×1080";
  })) << ::testing::PrintToString(labels(f.app.sources.screens)) << ::testing::PrintToString(labels(f.app.sources.windows));
  EXPECT_EQ(f.app.sources.windows[0].target, capture::CaptureTarget::window(terminal));
  ASSERT_TRUE(f.app.selected_window && f.app.selected_screen);
  EXPECT_EQ(f.app.selected_window->target, capture::CaptureTarget::window(editor));
  EXPECT_EQ(f.app.selected_screen->target, capture::CaptureTarget::monitor(left_id));
  EXPECT_EQ(f.app.selected_screen->subtitle, "1280×1080") << "the kept row is the new one";
  const SourceRow* again = row_of(f.app.sources.windows, editor);
  ASSERT_TRUE(again && again->icon);
  EXPECT_EQ(again->icon->id, editor_icon) << "an unchanged icon keeps its image";

  // The chosen window closes: the front window of the new list is chosen.
  ASSERT_EQ(windows.command("destroy " + std::to_string(editor)), "ok");
  ASSERT_TRUE(eventually([&] {
    refresh(f);
    return !row_of(f.app.sources.windows, editor);
  }));
  ASSERT_TRUE(f.app.selected_window);
  EXPECT_EQ(f.app.selected_window->target, capture::CaptureTarget::window(terminal));
  XCloseDisplay(x);
}

}  // namespace
}  // namespace dc::control::testing
