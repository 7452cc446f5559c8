// Test helper: creates and drives X11 windows on commands read from stdin, one reply line each.
//   create <x> <y> <w> <h> [seed=N] [title=T] [type=normal|utility|dialog] [transient=ID] [skip_taskbar]
//          [icons=16,48,...] [icon_noalpha=N] [nopid]        -> window id
//   resize <id> <w> <h> | move <id> <x> <y> | destroy <id> | minimize <id> | raise <id>
//   desktop <id> <n> | paint <id> <seed> | animate <id> <fps> | wait_mapped <id> | warp <x> <y>
//   frames <id> -> frames painted by the animation
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* d;

// Must give the same colours as the function of this name in the fixtures, which tests compare
// against. The alpha byte stays 0 because the windows have depth 24.
uint32_t pattern_pixel(uint32_t seed, uint32_t x, uint32_t y) {
  uint32_t r = (x * 3 + seed * 40) & 0xFF;
  uint32_t g = (y * 5 + seed * 7) & 0xFF;
  uint32_t b = ((x ^ y) + seed) & 0xFF;
  return (r << 16) | (g << 8) | b;
}

struct Win {
  Window w = 0;
  int width = 0, height = 0;
  uint32_t seed = 1;
  Pixmap pixmap = 0;
  int fps = 0;
  std::vector<Pixmap> frames;
  size_t frame = 0;
  // Goes up on each paint(), so repaints after an Expose or a resize count too, not just animation
  // ticks.
  uint64_t painted = 0;
  std::chrono::steady_clock::time_point next;
};
std::map<Window, Win> wins;
GC gc;

// Draws the pattern in client memory and uploads it to a pixmap, so later paints are plain copies
// inside the server. It uses gc, which main() creates before any command is read.
Pixmap render(int w, int h, uint32_t seed) {
  Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), w, h, 24);
  XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr, w, h, 32, 0);
  // Xlib worked out bytes_per_line, having been passed 0 for it. The buffer has to come from
  // malloc because XDestroyImage frees it together with the image.
  img->data = static_cast<char*>(malloc(size_t(img->bytes_per_line) * h));
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(img->data + size_t(y) * img->bytes_per_line);
    for (int x = 0; x < w; ++x) row[x] = pattern_pixel(seed, x, y);
  }
  XPutImage(d, p, gc, img, 0, 0, 0, 0, w, h);
  XDestroyImage(img);
  return p;
}

void paint(Win& win) {
  // Once "animate" has filled frames, they are shown in place of the still pixmap. The counter
  // only grows and wraps here: frame 5 of 4 shows index 1.
  Pixmap src = win.frames.empty() ? win.pixmap : win.frames[win.frame % win.frames.size()];
  if (src) XCopyArea(d, src, win.w, gc, 0, 0, win.width, win.height, 0, 0);
  win.painted++;
}

void set_atoms(Window w, const char* prop, const std::vector<const char*>& names) {
  std::vector<Atom> atoms;
  for (auto* n : names) atoms.push_back(XInternAtom(d, n, False));
  // Xlib takes format 32 data as an array of C longs, whatever their size, and Atom is an unsigned
  // long. An array of uint32_t would be misread on 64-bit systems.
  XChangeProperty(d, w, XInternAtom(d, prop, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
}

// Asks the window manager to act on w. The event goes to the root window with the substructure
// masks, which is where a window manager listens for such requests.
void client_message(Window w, const char* type, long a0, long a1 = 0, long a2 = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

std::string create(std::istringstream& in) {
  int x, y, w, h;
  in >> x >> y >> w >> h;
  Win win;
  win.width = w;
  win.height = h;
  std::string title = "janela de teste", type = "normal";
  Window transient = 0;
  bool skip_taskbar = false, nopid = false;
  std::vector<int> icons;
  int icon_noalpha = 0;
  std::string opt;
  while (in >> opt) {
    auto eq = opt.find('=');
    // An option without '=' becomes a key with an empty value, as for "nopid".
    std::string k = opt.substr(0, eq), v = eq == std::string::npos ? "" : opt.substr(eq + 1);
    if (k == "seed") win.seed = std::stoul(v);
    if (k == "title") {
      title = v;
      // Options are split at blanks, so a title writes its spaces as underscores:
      // "Editor_de_texto" becomes "Editor de texto".
      for (auto& c : title)
        if (c == '_') c = ' ';
    }
    if (k == "type") type = v;
    if (k == "transient") transient = std::stoul(v);
    if (k == "skip_taskbar") skip_taskbar = true;
    if (k == "nopid") nopid = true;
    if (k == "icon_noalpha") icon_noalpha = std::stoi(v);
    if (k == "icons") {
      std::stringstream ss(v);
      std::string n;
      while (std::getline(ss, n, ',')) icons.push_back(std::stoi(n));
    }
  }
  XSetWindowAttributes attrs{};
  // Without a background the server does not fill exposed areas by itself; the pattern arrives
  // with the paint() that answers the Expose event.
  attrs.background_pixmap = None;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  win.w = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, 24, InputOutput, DefaultVisual(d, 0),
                        CWBackPixmap | CWEventMask, &attrs);
  XSizeHints hints{};
  // Asks the window manager to keep the given position instead of placing the window itself.
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(d, win.w, &hints);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, win.w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(d, win.w, title.c_str());
  XClassHint cls{const_cast<char*>("janela"), const_cast<char*>("JanelaDeTeste")};
  XSetClassHint(d, win.w, &cls);
  if (!nopid) {
    long pid = getpid();
    XChangeProperty(d, win.w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  set_atoms(win.w, "_NET_WM_WINDOW_TYPE",
            {type == "utility"  ? "_NET_WM_WINDOW_TYPE_UTILITY"
             : type == "dialog" ? "_NET_WM_WINDOW_TYPE_DIALOG"
                                : "_NET_WM_WINDOW_TYPE_NORMAL"});
  // Written directly because the window is not mapped yet. Once it is mapped, the window manager
  // owns this property and changes have to be requested by message.
  if (skip_taskbar) set_atoms(win.w, "_NET_WM_STATE", {"_NET_WM_STATE_SKIP_TASKBAR"});
  if (transient) XSetTransientForHint(d, win.w, transient);
  // The icons follow one another, each as width, height and then its ARGB pixels, one long per
  // value. Size 48 takes 2 + 2304 entries, and its pixel 5 is 0x80300005: alpha 0x80, red 48, blue
  // 5. Tests check these values.
  std::vector<long> icon_data;
  for (int s : icons) {
    icon_data.push_back(s);
    icon_data.push_back(s);
    for (int p = 0; p < s * s; ++p) icon_data.push_back(long(0x80000000u | (uint32_t(s) << 16) | uint32_t(p % 256)));
  }
  if (icon_noalpha) {
    icon_data.push_back(icon_noalpha);
    icon_data.push_back(icon_noalpha);
    // The alpha byte is 0 in every pixel, for the case of an icon that carries no alpha at all.
    for (int p = 0; p < icon_noalpha * icon_noalpha; ++p) icon_data.push_back(0x00123456);
  }
  if (!icon_data.empty()) {
    XChangeProperty(d, win.w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(icon_data.data()), static_cast<int>(icon_data.size()));
  }
  win.pixmap = render(w, h, win.seed);
  XMapWindow(d, win.w);
  XSync(d, False);
  Window id = win.w;
  // pump() drops events of windows it does not find in wins. The first Expose stays queued until
  // the next pump(), so the window must be registered before that.
  wins[id] = win;
  return std::to_string(id);
}

bool mapped(Window w) {
  XWindowAttributes a;
  // IsViewable also requires the ancestors to be mapped, so a window inside a frame that is still
  // hidden does not count yet.
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

void pump() {
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    auto it = wins.find(e.xany.window);
    if (it == wins.end()) continue;
    // A count above 0 means more Expose events of the same series follow. The whole window is
    // repainted, so acting on the last one is enough.
    if (e.type == Expose && e.xexpose.count == 0) paint(it->second);
    if (e.type == ConfigureNotify) {
      auto& win = it->second;
      // The size is taken from the server, not from the "resize" command, since the window manager
      // may decide otherwise. Plain moves also arrive here and need no new pixmap.
      if (e.xconfigure.width != win.width || e.xconfigure.height != win.height) {
        win.width = e.xconfigure.width;
        win.height = e.xconfigure.height;
        if (win.pixmap) XFreePixmap(d, win.pixmap);
        win.pixmap = render(win.width, win.height, win.seed);
        paint(win);
      }
    }
  }
}

std::string handle(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "create") return create(in);
  if (cmd == "warp") {
    int x, y;
    in >> x >> y;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
    return "ok";
  }
  Window id = 0;
  in >> id;
  auto it = wins.find(id);
  if (it == wins.end()) return "erro";
  auto& win = it->second;
  if (cmd == "resize") {
    int w, h;
    in >> w >> h;
    XResizeWindow(d, id, w, h);
  } else if (cmd == "move") {
    int x, y;
    in >> x >> y;
    XMoveWindow(d, id, x, y);
  } else if (cmd == "destroy") {
    XDestroyWindow(d, id);
    // After this, win and it are dangling; the code that still runs for this command must not
    // touch them.
    wins.erase(it);
  } else if (cmd == "minimize") {
    // This only sends a request, so "ok" can be answered before the window is minimised. Callers
    // have to poll for the result.
    XIconifyWindow(d, id, DefaultScreen(d));
  } else if (cmd == "raise") {
    // The 2 marks the request as coming from a pager, that is, from direct user action.
    // _NET_WM_DESKTOP carries the same mark in its second value, after the desktop number.
    client_message(id, "_NET_ACTIVE_WINDOW", 2);
  } else if (cmd == "desktop") {
    long n;
    in >> n;
    client_message(id, "_NET_WM_DESKTOP", n, 2);
  } else if (cmd == "paint") {
    in >> win.seed;
    if (win.pixmap) XFreePixmap(d, win.pixmap);
    win.pixmap = render(win.width, win.height, win.seed);
    paint(win);
  } else if (cmd == "animate") {
    in >> win.fps;
    // The frames are rendered ahead so that a tick costs one copy. With seed 1 they use seeds 2 to
    // 5.
    for (uint32_t s = 0; s < 4; ++s) win.frames.push_back(render(win.width, win.height, win.seed + s + 1));
    win.next = std::chrono::steady_clock::now();
  } else if (cmd == "frames") {
    return std::to_string(win.painted);
  } else if (cmd == "wait_mapped") {
    // Waits up to 500 times 10 ms, about 5 seconds, pumping events so that the window can paint
    // meanwhile.
    for (int i = 0; i < 500 && !mapped(id); ++i) {
      pump();
      usleep(10000);
    }
    XSync(d, False);
    pump();
    // This round trip also sends the copy requests pump() may have left in Xlib's buffer, so they
    // reach the server before the reply goes out.
    return mapped(id) ? "ok" : "erro";
  } else {
    return "erro";
  }
  // After the sync, the events the server itself generated for the request are in the queue, and
  // pump() can react to them before the reply.
  XSync(d, False);
  pump();
  return "ok";
}

}  // namespace

int main() {
  d = XOpenDisplay(nullptr);
  if (!d) return 1;
  gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  std::string pending;
  for (;;) {
    // The longest sleep in milliseconds; a window with an earlier frame due shortens it below.
    int timeout = 50;
    auto now = std::chrono::steady_clock::now();
    for (auto& [id, win] : wins) {
      if (win.fps <= 0) continue;
      if (now >= win.next) {
        win.frame++;
        paint(win);
        XFlush(d);
        // Counting from the planned time keeps the average rate steady. When more than a period
        // late, it restarts from now instead of catching up in a burst: at 10 fps, due at 0 and
        // running at 250 ms, the next frame comes at 350 and not at 100.
        win.next += std::chrono::microseconds(1000000 / win.fps);
        if (win.next < now) win.next = now + std::chrono::microseconds(1000000 / win.fps);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(win.next - now).count();
      timeout = std::min<int>(timeout, std::max<int>(0, static_cast<int>(ms)));
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    // Events Xlib has already read into its own queue do not wake poll(), so they are handled
    // first. XPending also flushes waiting requests.
    pump();
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      // End of input means the owner closed the pipe or died, and the helper leaves with it.
      if (n <= 0) return 0;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several commands or part of one; an unfinished line waits in pending
      // for the rest.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::string reply = handle(line);
        // endl flushes; on a pipe the reply could otherwise sit in the buffer while the caller
        // waits for it.
        std::cout << reply << std::endl;
      }
    }
    pump();
  }
}
