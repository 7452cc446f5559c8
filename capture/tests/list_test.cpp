// Project headers come before the X11 headers, whose macros (None, Status, Always) clash with names.
#include "base/log.h"
#include "capture/list.h"
#include "capture/tests/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "capture/x11/display.h"  // after gtest: Xlib defines None
#include "capture/x11/windows.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>


namespace dc::capture {
namespace {

using testing::eventually;

// Xvfb 3840×1080 with openbox; two virtual monitors are set while `keeper` stays connected.
class ListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::XServer(3840, 1080, true);
    keeper_ = XOpenDisplay(nullptr);
    windows_ = new testing::TestWindows();
  }
  static void TearDownTestSuite() {
    delete windows_;
    XCloseDisplay(keeper_);
    delete server_;
  }

  static void set_monitor(const char* name, int x, int width, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(keeper_, 0);
    m->name = XInternAtom(keeper_, name, False);
    m->x = x;
    m->y = 0;
    m->width = width;
    m->height = 1080;
    m->mwidth = 508;
    m->mheight = 286;
    m->primary = primary;
    XRRSetMonitor(keeper_, DefaultRootWindow(keeper_), m);
    XFree(m);
    XSync(keeper_, False);
  }
  static void delete_monitor(const char* name) {
    XRRDeleteMonitor(keeper_, DefaultRootWindow(keeper_), XInternAtom(keeper_, name, False));
    XSync(keeper_, False);
  }

  static std::optional<WindowSource> find(const std::vector<WindowSource>& list, uint64_t hwnd) {
    for (const auto& w : list)
      if (w.hwnd == hwnd) return w;
    return std::nullopt;
  }

  static testing::XServer* server_;
  static Display* keeper_;
  static testing::TestWindows* windows_;
};
testing::XServer* ListTest::server_;
Display* ListTest::keeper_;
testing::TestWindows* ListTest::windows_;

TEST_F(ListTest, MonitorsInServerOrderWithNamesSizesAndPrimary) {
  set_monitor("ESQUERDA", 0, 1920, false);
  set_monitor("DIREITA", 1920, 1920, true);
  // An EDID on the real output gives its monitor a friendly name.
  XRRScreenResources* res = XRRGetScreenResources(keeper_, DefaultRootWindow(keeper_));
  ASSERT_GT(res->noutput, 0);
  unsigned char edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  const char name[] = "Tela Teste\n  ";
  unsigned char* block = edid + 72;
  block[3] = 0xFC;
  std::memcpy(block + 5, name, 13);
  XRRChangeOutputProperty(keeper_, res->outputs[0], XInternAtom(keeper_, "EDID", False), XA_INTEGER, 8,
                          PropModeReplace, edid, 128);
  XRRFreeScreenResources(res);
  XSync(keeper_, False);

  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().display();
  ASSERT_EQ(monitors->size(), 3u);
  // The server lists its primary monitor first.
  EXPECT_EQ((*monitors)[0].name, "DIREITA");
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_EQ((*monitors)[1].name, "ESQUERDA");
  EXPECT_EQ((*monitors)[1].width, 1920u);
  EXPECT_FALSE((*monitors)[1].primary);
  EXPECT_EQ((*monitors)[2].name, "Tela Teste (screen)");
  EXPECT_EQ((*monitors)[2].width, 3840u);
  EXPECT_EQ((*monitors)[2].height, 1080u);
  EXPECT_FALSE((*monitors)[2].primary);
  EXPECT_EQ((*monitors)[1].id, static_cast<uint32_t>(XInternAtom(keeper_, "ESQUERDA", False)));

  // Without a RandR primary, the monitor holding (0, 0) is the primary one.
  delete_monitor("DIREITA");
  set_monitor("DIREITA", 1920, 1920, false);
  monitors = list_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_EQ(monitors->size(), 3u);
  EXPECT_EQ((*monitors)[0].name, "ESQUERDA");
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_FALSE((*monitors)[1].primary);
  EXPECT_FALSE((*monitors)[2].primary);
  delete_monitor("ESQUERDA");
  delete_monitor("DIREITA");
}

TEST_F(ListTest, WindowFiltersOrderNamesAndIcons) {
  auto& w = *windows_;
  uint64_t normal = w.create("10 10 300 200 seed=1 title=Editor_de_texto icons=16,48,64");
  uint64_t tool = w.create("20 20 200 100 type=utility title=Ferramenta");
  uint64_t skip = w.create("30 30 200 100 skip_taskbar title=Sem_barra");
  uint64_t dialog = w.create("40 40 200 100 type=dialog transient=" + std::to_string(normal) + " title=Diálogo");
  uint64_t minimized = w.create("50 50 200 100 title=Minimizada icon_noalpha=32");
  uint64_t elsewhere = w.create("60 60 200 100 title=Outra_área");
  uint64_t spaces = w.create("70 70 200 100 title=___");
  uint64_t leading = w.create("80 80 200 100 title=__com_espaço");
  uint64_t thin = w.create("90 90 1 500 title=Fina");
  uint64_t tiny = w.create("100 100 2 2 title=Mínima");
  uint64_t nopid = w.create("110 110 200 100 nopid title=Sem_pid");
  int k = 0;
  for (uint64_t id : {normal, tool, skip, dialog, minimized, elsewhere, spaces, leading, thin, tiny, nopid}) {
    ASSERT_EQ(w.command("wait_mapped " + std::to_string(id)), "ok") << k;
    ++k;
  }
  // A window of this process is never listed.
  Display* own = XOpenDisplay(nullptr);
  Window mine = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 100, 100, 0, 0, 0);
  long pid = getpid();
  XChangeProperty(own, mine, XInternAtom(own, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XStoreName(own, mine, "Própria");
  XMapWindow(own, mine);
  XSync(own, False);

  ASSERT_EQ(w.command("minimize " + std::to_string(minimized)), "ok");
  ASSERT_EQ(w.command("desktop " + std::to_string(elsewhere) + " 1"), "ok");
  ASSERT_TRUE(eventually([&] { return is_minimized(minimized); }));
  ASSERT_TRUE(eventually([&] {
    auto l = list_windows();
    return l.ok() && !find(*l, elsewhere) && find(*l, tiny) && find(*l, minimized);
  }));

  auto list = list_windows();
  ASSERT_TRUE(list.ok()) << list.error().display();
  std::vector<uint64_t> ids;
  for (const auto& s : *list) ids.push_back(s.hwnd);
  // Kept, front to back (newest on top; the minimized one stays at its place).
  std::vector<uint64_t> expected = {tiny, leading, minimized, normal};
  EXPECT_EQ(ids, expected);
  auto first = find(*list, normal);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Editor de texto");
  EXPECT_EQ(first->process_name, "capture_test_window");
  EXPECT_EQ(first->pid, static_cast<uint32_t>(w.pid()));
  EXPECT_EQ(find(*list, leading)->title, "  com espaço");
  for (uint64_t gone : {tool, skip, dialog, elsewhere, spaces, thin, nopid, static_cast<uint64_t>(mine)}) {
    EXPECT_FALSE(find(*list, gone)) << gone;
  }

  // Icons: the 48-pixel one of the set, converted to RGBA, the same object every time.
  auto icon = window_icon(*first);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 48u);
  EXPECT_EQ(icon->height, 48u);
  ASSERT_EQ(icon->rgba->size(), 48u * 48 * 4);
  EXPECT_EQ((*icon->rgba)[0], 48);            // R
  EXPECT_EQ((*icon->rgba)[4 * 5 + 2], 5);     // B of pixel 5
  EXPECT_EQ((*icon->rgba)[3], 0x80);          // A
  EXPECT_EQ(window_icon(*first).get(), icon.get());
  // Without any alpha the icon is opaque.
  auto opaque = window_icon(*find(*list, minimized));
  ASSERT_TRUE(opaque);
  EXPECT_EQ((*opaque->rgba)[3], 255);
  EXPECT_EQ((*opaque->rgba)[0], 0x12);
  // The window manager gives icon-less windows its own icon.
  EXPECT_TRUE(window_icon(*find(*list, leading)));
  // A window that answers no icon: none (remembered for its program), also the second time.
  WindowSource gone{"x", 0x7FFFFFF0, "capture_test_window", static_cast<uint32_t>(w.pid())};
  EXPECT_FALSE(window_icon(gone));
  EXPECT_FALSE(window_icon(gone));
  WindowSource frame_host{"x", 0x7FFFFFF0, "ApplicationFrameHost.exe", static_cast<uint32_t>(w.pid())};
  EXPECT_FALSE(window_icon(frame_host));
  WindowSource no_process{"x", 0x7FFFFFF0, "desconhecido", 0x7FFFFFF0};
  EXPECT_FALSE(window_icon(no_process));

  // Bringing the minimized window to the front restores it.
  bring_to_front(minimized);
  EXPECT_TRUE(eventually([&] { return !is_minimized(minimized); }));
  EXPECT_TRUE(eventually([&] {
    auto l = list_windows();
    return l.ok() && !l->empty() && (*l)[0].hwnd == minimized;
  }));
  EXPECT_FALSE(is_minimized(0));
  EXPECT_FALSE(is_minimized(0x7FFFFFF0));
  bring_to_front(0x7FFFFFF0);  // ignored

  XDestroyWindow(own, mine);
  XCloseDisplay(own);
  for (uint64_t id : {normal, tool, skip, dialog, minimized, elsewhere, spaces, leading, thin, tiny, nopid}) {
    w.command("destroy " + std::to_string(id));
  }
}

TEST(ProcessLookup, NamesPathsAndTrees) {
  auto self = util::process_name(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(std::holds_alternative<std::string>(self));
  EXPECT_EQ(std::get<std::string>(self), "capture_list_tests");
  auto none = util::process_name(0x7FFFFFF0);
  ASSERT_TRUE(std::holds_alternative<util::ProcessLookupError>(none));
  EXPECT_EQ(std::get<util::ProcessLookupError>(none), util::ProcessLookupError::NoSuchProcess);
  auto child = testing::Child::spawn({"/bin/sleep", "30"});
  auto tree = util::process_tree(static_cast<uint32_t>(getpid()));
  EXPECT_NE(std::find(tree.begin(), tree.end(), static_cast<uint32_t>(child.pid())), tree.end());
  EXPECT_EQ(list::monitor_name(std::nullopt, std::nullopt, 3), "Monitor 3");
  EXPECT_EQ(list::monitor_name(std::string(""), std::string("DP-1"), 1), " (DP-1)");
  EXPECT_EQ(list::monitor_name(std::string("Dell"), std::nullopt, 1), "Dell");
}

TEST(NoServer, ListsFailWithTheirTexts) {
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":4999", 1);
  auto m = list_monitors();
  auto w = list_windows();
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), CaptureError::Kind::System);
  EXPECT_EQ(m.error().display().rfind("falha do sistema: falha ao listar monitores: ", 0), 0u) << m.error().display();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display().rfind("falha do sistema: falha ao enumerar janelas: ", 0), 0u);
  EXPECT_FALSE(is_minimized(1));
}

// Threads that each open a display, set up RandR on it and close it again, all at once: libXext's process-wide
// Generic Event record, which every such display joins, must survive the closes (the heap broke when the last
// close freed it while another thread was joining).
TEST(Displays, ManyThreadsOpenAndCloseAtOnce) {
  testing::XServer server(640, 480, false);
  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&listed] {
      for (int i = 0; i < 150; ++i) {
        if (list_monitors().ok()) ++listed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(listed.load(), 600);
}

// The minimised-window question keeps one connection. After its server went away, the next answer comes
// from the server DISPLAY now names (at the same name or another), at the first asking.
TEST(MinimizedWindow, AnswersFromTheCurrentServerAfterTheOldOneWentAway) {
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  {
    testing::XServer first(640, 480, true);
    testing::TestWindows w;
    const uint64_t win = w.create("10 10 100 100 title=Primeira");
    ASSERT_EQ(w.command("wait_mapped " + std::to_string(win)), "ok");
    EXPECT_FALSE(is_minimized(win));
  }
  {
    testing::XServer second(640, 480, true);
    testing::TestWindows w;
    const uint64_t win = w.create("10 10 100 100 title=Segunda");
    ASSERT_EQ(w.command("wait_mapped " + std::to_string(win)), "ok");
    ASSERT_EQ(w.command("minimize " + std::to_string(win)), "ok");
    // Seen minimised through a connection of its own first; then asked once.
    ASSERT_TRUE(eventually([&] {
      auto d = x11::XDisplay::open();
      return d && x11::is_iconic(*d, win);
    }));
    EXPECT_TRUE(is_minimized(win));
  }
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace dc::capture
