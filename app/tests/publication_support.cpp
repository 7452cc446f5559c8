/*
 * Supplies the picture and sound that publication tests send and the checks on what came out at
 * the other end. A scene draws solid windows through one X connection, while each moving square
 * runs on its own thread with its own connection until it is told to stop and joined. The wait
 * functions poll the test server's JSON until a track, colour or frequency shows up or time runs
 * out. The thread helpers read /proc, so they show what really runs in the process after a
 * publication has stopped.
 */
#include "app/tests/publication_support.h"

#include "capture/list.h"

#include <X11/Xlib.h>
#include <dirent.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace dc::publisher::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

Scene::Scene() {
  // Must come before other Xlib calls, because the movers use Xlib from their own threads.
  XInitThreads();
  display_ = XOpenDisplay(nullptr);
}

Scene::~Scene() {
  // Joins the remaining threads first: destroying a std::thread that is still joinable terminates
  // the process.
  stop_movers(0);
  if (display_) XCloseDisplay(dpy(display_));
}

uint64_t Scene::solid(int x, int y, int w, int h, uint32_t rgb) {
  XSetWindowAttributes a{};
  // Keeps a window manager from moving, resizing or decorating the window.
  a.override_redirect = True;
  a.background_pixel = rgb;
  Display* d = dpy(display_);
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  // Waits until the server has handled the requests, so other connections can use the returned id
  // at once.
  XSync(d, False);
  return win;
}

void Scene::stop_movers(uint64_t window) {
  for (auto it = movers_.begin(); it != movers_.end();) {
    // Zero is no valid window id in X, so it serves as "all movers".
    if (window == 0 || it->window == window) {
      *it->stop = true;
      // The flag is set before the join, and the thread looks at it once per 30 ms step, so the
      // wait is short.
      it->thread.join();
      it = movers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Scene::animate(uint64_t window) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own reference to the flag, so it does not depend on where the Mover sits
  // when the vector grows.
  movers_.push_back(Mover{window, stop, std::thread([stop, window] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XSetWindowAttributes a{};
    a.background_pixel = 0xFFFFFF;
    // A child of the window: its coordinates are relative to that window and it is clipped to it.
    Window square = XCreateWindow(d, static_cast<Window>(window), 0, 0, 32, 32, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWBackPixel, &a);
    XMapWindow(d, square);
    for (int i = 0; !*stop; ++i) {
      // Steps through 0, 8, … 232 and starts again at 0 on every thirtieth move.
      XMoveWindow(d, square, (i * 8) % 240, 0);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    XDestroyWindow(d, square);
    XCloseDisplay(d);
  })});
}

void Scene::destroy(uint64_t window) {
  // The mover has to end first. Destroying a window also destroys its children, and a later move
  // of the square would raise BadWindow, which Xlib's default handler answers by exiting the
  // process.
  stop_movers(window);
  XDestroyWindow(dpy(display_), static_cast<Window>(window));
  XSync(dpy(display_), False);
}

Rig::Rig() = default;

std::string Rig::token(const std::string& identity) { return lk.token(identity, "sala"); }

capture::testing::Child Rig::tone(int hz) {
  // The variable points the child at the private sound server.
  return capture::testing::Child::spawn({capture::testing::helper("capture_tone"), std::to_string(hz)}, false,
                                        {"PULSE_SERVER=" + pulse.server()});
}

nlohmann::json Rig::tracks(const std::string& identity) { return lk.get("/tracks?identity=" + identity); }

std::optional<nlohmann::json> Rig::wait_track(const std::string& identity, const std::string& kind, int frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline is checked between requests, so a request begun just before it can still return a
  // track after it.
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = lk.get("/tracks?identity=" + identity + "&kind=" + kind +
                       "&published=1&min_frames=" + std::to_string(frames) + "&wait=10&count=1");
    if (list.is_array() && !list.empty()) return list[0];
  }
  return std::nullopt;
}

bool Rig::wait_colour(const std::string& identity, uint32_t rgb) {
  // Splits 0xRRGGBB: 0x3366CC gives 51, 102, 204, and a red between 27 and 75 then passes.
  const int want[3] = {int(rgb >> 16 & 0xFF), int(rgb >> 8 & 0xFF), int(rgb & 0xFF)};
  return eventually(
      [&] {
        auto list = lk.get("/tracks?identity=" + identity + "&kind=video&published=1");
        if (!list.is_array() || list.empty()) return false;
        const auto& probe = list[0]["media"]["center_rgb"];
        // Until the probe holds three channels the answer is "not yet", so polling goes on.
        if (!probe.is_array() || probe.size() != 3) return false;
        for (int c = 0; c < 3; ++c)
          if (std::abs(probe[c].get<int>() - want[c]) > 24) return false;
        return true;
      },
      std::chrono::seconds(30));
}

bool Rig::wait_frequency(const std::string& identity, double hz) {
  return eventually(
      [&] {
        auto list = lk.get("/tracks?identity=" + identity + "&kind=audio&published=1");
        if (!list.is_array() || list.empty()) return false;
        // A missing frequency reads as 0, which fails the check; for 1000 Hz, 970 to 1030 passes.
        const double f = list[0]["media"].value("frequency", 0.0);
        return std::abs(f - hz) <= hz * 0.03;
      },
      std::chrono::seconds(30));
}

PublishSettings screen_settings(VideoPath path, uint32_t max_width, uint32_t max_height) {
  PublishSettings s;
  auto monitors = capture::list_monitors();
  // With no monitor found the target keeps its default.
  if (monitors.ok() && !monitors.value().empty()) s.target = capture::CaptureTarget::monitor(monitors.value()[0].id);
  s.audio = capture::AudioSource::none();
  s.max_width = max_width;
  s.max_height = max_height;
  s.bitrate = 2'000'000;
  s.fps = 15;
  s.path = path;
  return s;
}

std::vector<std::string> thread_name_list() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      // A thread may end between the listing and this read; the name is then empty and matches
      // none of the media names.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

std::string thread_names() {
  std::string out;
  for (const auto& n : thread_name_list()) out += n + " ";
  return out;
}

// rfind with position 0 is a "starts with" test. Linux keeps 15 characters of a thread name, and
// "padrao-de-teste" has exactly 15, so it can be compared whole.
bool no_media_threads() {
  auto none = [] {
    for (const auto& n : thread_name_list())
      if (n.rfind("video-", 0) == 0 || n.rfind("capture-", 0) == 0 || n == "padrao-de-teste") return false;
    return true;
  };
  // A joined thread can stay listed in /proc for a moment after join returns; a live one stays.
  return eventually(none, std::chrono::seconds(5));
}

}  // namespace dc::publisher::testing
