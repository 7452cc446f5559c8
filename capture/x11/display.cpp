#include "base/log.h"  // before the X11 headers, whose macros clash with its names
#include "capture/x11/display.h"

#include <X11/Xatom.h>
#include <X11/extensions/XShm.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "modules/desktop_capture/linux/x11/x_error_trap.h"

namespace dc::capture::x11 {

namespace {

int on_error(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  dc::log::debug("capture::x11", "erro do X: {} (pedido {}, recurso {})", text, int(event->request_code),
                 event->resourceid);
  return 0;
}

// Connections that lost their server; they are never closed (closing would fail again).
std::mutex g_dead_mutex;
std::set<Display*> g_dead;

int on_io_error(Display* display) {
  {
    std::lock_guard lock(g_dead_mutex);
    g_dead.insert(display);
  }
  throw ConnectionLost();
}

bool is_dead(Display* display) {
  std::lock_guard lock(g_dead_mutex);
  return g_dead.count(display) != 0;
}

// One trap at a time per process (Xlib's error handler is global), shared with libwebrtc's own traps.
thread_local std::unique_ptr<webrtc::XErrorTrap> t_trap;
thread_local int t_depth = 0;  // a nested trap joins the outer one

// libXext keeps one process-wide record of the displays that joined its Generic Event code (every display on
// which an extension is set up joins), frees it when the last of them closes and makes a new one on the next
// join, all without a lock: a thread joining while another closes the last display writes into freed memory.
// One display that joins and is never closed keeps the record alive. Tried again until a server answers.
void keep_generic_event_record(const char* name) {
  static std::mutex mutex;
  static Display* anchor = nullptr;  // never closed
  std::lock_guard lock(mutex);
  if (anchor) return;
  anchor = XOpenDisplay(name);
  if (!anchor) return;
  (void)XShmQueryExtension(anchor);  // sets MIT-SHM up, which joins the record
}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

std::optional<XDisplay> XDisplay::open(std::string* error) {
  install_error_handlers();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == 0) {
    if (error) *error = "a variável DISPLAY não está definida";
    return std::nullopt;
  }
  keep_generic_event_record(name);
  Display* d = XOpenDisplay(name);
  if (d == nullptr) {
    if (error) *error = std::string("não foi possível abrir o display ") + name;
    return std::nullopt;
  }
  return XDisplay(d);
}

XDisplay::~XDisplay() {
  if (!display_ || is_dead(display_)) return;
  try {
    XCloseDisplay(display_);
  } catch (const ConnectionLost&) {
  }
}

Atom XDisplay::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(display_, name, False);
  atoms_.emplace(name, a);
  return a;
}

std::optional<std::vector<unsigned char>> XDisplay::raw_property(::Window w, Atom property, Atom type, int* format,
                                                                  unsigned long* items) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int status = Success;
  bool ok = trapped(display_, [&] {
    status = XGetWindowProperty(display_, w, property, 0, 1 << 24, False, type, &actual_type, &actual_format, &n,
                                &after, &data);
  });
  if (!ok || status != Success || actual_type == None || (type != AnyPropertyType && actual_type != type)) {
    if (data) XFree(data);
    return std::nullopt;
  }
  size_t unit = actual_format == 32 ? sizeof(long) : actual_format / 8;
  std::vector<unsigned char> out(data, data + n * unit);
  XFree(data);
  *format = actual_format;
  *items = n;
  return out;
}

std::optional<std::vector<unsigned long>> XDisplay::cardinals(::Window w, const char* property) {
  int format = 0;
  unsigned long n = 0;
  auto raw = raw_property(w, atom(property), XA_CARDINAL, &format, &n);
  if (!raw || format != 32) return std::nullopt;
  std::vector<unsigned long> out(n);
  if (n != 0) std::memcpy(out.data(), raw->data(), n * sizeof(long));  // an empty list has no buffer
  return out;
}

std::optional<std::vector<Atom>> XDisplay::atoms(::Window w, const char* property) {
  int format = 0;
  unsigned long n = 0;
  auto raw = raw_property(w, atom(property), XA_ATOM, &format, &n);
  if (!raw || format != 32) return std::nullopt;
  std::vector<Atom> out(n);
  if (n != 0) std::memcpy(out.data(), raw->data(), n * sizeof(long));  // an empty list has no buffer
  return out;
}

std::optional<std::vector<::Window>> XDisplay::windows(::Window w, const char* property) {
  int format = 0;
  unsigned long n = 0;
  auto raw = raw_property(w, atom(property), XA_WINDOW, &format, &n);
  if (!raw || format != 32) return std::nullopt;
  std::vector<::Window> out(n);
  if (n != 0) std::memcpy(out.data(), raw->data(), n * sizeof(long));  // an empty list has no buffer
  return out;
}

std::optional<std::string> XDisplay::utf8_string(::Window w, const char* property) {
  int format = 0;
  unsigned long n = 0;
  auto raw = raw_property(w, atom(property), atom("UTF8_STRING"), &format, &n);
  if (!raw || format != 8) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

std::optional<std::string> XDisplay::latin1_string(::Window w, const char* property) {
  int format = 0;
  unsigned long n = 0;
  auto raw = raw_property(w, atom(property), XA_STRING, &format, &n);
  if (!raw || format != 8) return std::nullopt;
  std::string out;
  for (unsigned char c : *raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool trap_begin(Display* display) {
  if (t_depth++ == 0) t_trap = std::make_unique<webrtc::XErrorTrap>(display);
  return true;
}

void trap_abort() {
  if (--t_depth == 0) t_trap.reset();
}

bool trap_end(Display* display) {
  if (--t_depth > 0) return true;
  try {
    XSync(display, False);
  } catch (...) {
    t_trap.reset();
    throw;
  }
  int error = t_trap ? t_trap->GetLastErrorAndDisable() : 0;
  t_trap.reset();
  return error == 0;
}

}  // namespace dc::capture::x11
