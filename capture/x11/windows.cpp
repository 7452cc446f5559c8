/*
 * Answers questions about windows and monitors by reading properties that the window manager and
 * clients leave on X windows, with plain X requests as a fallback where a property is missing.
 * Nothing is cached: the functions ask the server again on each call, so two answers about one
 * window may come from different moments. Window ids usually come from enum_windows and may die at
 * any time, which is why direct requests run inside trapped() and a failure becomes nullopt,
 * false, zero or an empty string. Memory handed out by Xlib is copied into standard containers and
 * freed before returning.
 */
#include "capture/x11/windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>

namespace dc::capture::x11 {

namespace {

constexpr long kNormalState = 1;
constexpr long kIconicState = 3;

// Reads the first item of WM_STATE, the state number. A window without the property gives nullopt,
// which callers treat differently from a state they don't list.
std::optional<long> wm_state(XDisplay& d, ::Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Atom wm_state_atom = d.atom("WM_STATE");
  int status = Success;
  bool ok = trapped(d.get(), [&] {
    status = XGetWindowProperty(d.get(), w, wm_state_atom, 0, 2, False, wm_state_atom, &type, &format, &n, &after,
                                &data);
  });
  std::optional<long> state;
  // A missing property still returns Success, but with type None, so the type must be checked as
  // well. Format and count guard the read of the first item.
  if (ok && status == Success && type == wm_state_atom && format == 32 && n >= 1) {
    // Xlib delivers format 32 items as an array of long, even where long has 64 bits; reading them
    // as 32-bit integers would pick up wrong values from the second item on.
    state = reinterpret_cast<long*>(data)[0];
  }
  if (data) XFree(data);
  return state;
}

// A window manager counts as present when the root names a non-zero check window; an absent or
// empty property counts as none. activate() picks its method by this.
bool has_wm(XDisplay& d) {
  auto check = d.windows(d.root(), "_NET_SUPPORTING_WM_CHECK");
  return check && !check->empty() && (*check)[0] != 0;
}

// Looks for one atom in the window's state list; an unreadable or absent list means the state is
// not set.
bool has_state(XDisplay& d, ::Window w, const char* state) {
  auto states = d.atoms(w, "_NET_WM_STATE");
  if (!states) return false;
  Atom a = d.atom(state);
  return std::find(states->begin(), states->end(), a) != states->end();
}

}  // namespace

std::optional<std::vector<::Window>> enum_windows(XDisplay& d) {
  if (auto stacking = d.windows(d.root(), "_NET_CLIENT_LIST_STACKING")) {
    // The stacking list runs bottom to top, so reversing it puts the front window first.
    std::reverse(stacking->begin(), stacking->end());
    return stacking;
  }
  if (auto list = d.windows(d.root(), "_NET_CLIENT_LIST")) return list;
  ::Window root_return = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  Status status = 0;
  // The fallback without a window manager's lists: the direct children of the root, which
  // XQueryTree also reports bottom to top. These can include windows that no manager would list,
  // such as menus or unmapped helpers.
  bool ok = trapped(d.get(), [&] { status = XQueryTree(d.get(), d.root(), &root_return, &parent, &children, &n); });
  if (!ok || status == 0) {
    if (children) XFree(children);
    return std::nullopt;
  }
  // With no children the pointer is null and n is 0, which makes a valid empty range, so the
  // result is an empty list and not nullopt.
  std::vector<::Window> out(children, children + n);
  if (children) XFree(children);
  std::reverse(out.begin(), out.end());
  return out;
}

bool is_window(XDisplay& d, ::Window w) {
  if (w == 0) return false;
  XWindowAttributes attrs;
  Status status = 0;
  bool ok = trapped(d.get(), [&] { status = XGetWindowAttributes(d.get(), w, &attrs); });
  return ok && status != 0;
}

bool is_window_visible(XDisplay& d, ::Window w) {
  auto state = wm_state(d, w);
  // When WM_STATE exists it decides alone: a minimized window counts as visible although it is
  // unmapped, and a withdrawn one (state 0) does not. The map state is consulted only without the
  // property.
  if (state) return *state == kNormalState || *state == kIconicState;
  XWindowAttributes attrs;
  Status status = 0;
  bool ok = trapped(d.get(), [&] { status = XGetWindowAttributes(d.get(), w, &attrs); });
  return ok && status != 0 && attrs.map_state == IsViewable;
}

bool is_iconic(XDisplay& d, ::Window w) {
  // Existence is tested first, so a dead id gives false before any property is read.
  if (!is_window(d, w)) return false;
  auto state = wm_state(d, w);
  if (state && *state == kIconicState) return true;
  return has_state(d, w, "_NET_WM_STATE_HIDDEN");
}

std::optional<uint32_t> cloaked(XDisplay& d, ::Window w) {
  auto desktop = d.cardinals(w, "_NET_WM_DESKTOP");
  if (!desktop || desktop->empty()) return std::nullopt;
  auto current = d.cardinals(d.root(), "_NET_CURRENT_DESKTOP");
  if (!current || current->empty()) return std::nullopt;
  // Both desktop numbers are cut to 32 bits before comparing, so upper bits in a wider element
  // can't spoil the match with 0xFFFFFFFF. A window on desktop 2 while desktop 0 is current gives
  // 1; on desktop 0 it gives 0.
  uint32_t on = static_cast<uint32_t>((*desktop)[0]);
  if (on == 0xFFFFFFFFu) return 0;  // on every desktop
  return on == static_cast<uint32_t>((*current)[0]) ? 0 : 1;
}

ExStyle ex_style(XDisplay& d, ::Window w) {
  ExStyle style;
  // A window that names no type keeps tool_window false here, so it is treated like a normal one
  // unless it asks to skip the taskbar.
  if (auto types = d.atoms(w, "_NET_WM_WINDOW_TYPE"); types && !types->empty()) {
    static const char* kNotTool[] = {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG"};
    // The first type the window names is its type.
    Atom first = (*types)[0];
    // Only the first type counts: a list of dock then normal makes a tool window, while dialog
    // then utility does not.
    bool normal = false;
    for (const char* name : kNotTool) normal = normal || first == d.atom(name);
    style.tool_window = !normal;
  }
  if (has_state(d, w, "_NET_WM_STATE_SKIP_TASKBAR")) style.tool_window = true;
  return style;
}

std::optional<::Window> owner(XDisplay& d, ::Window w) {
  ::Window transient = 0;
  Status status = 0;
  bool ok = trapped(d.get(), [&] { status = XGetTransientForHint(d.get(), w, &transient); });
  // A hint that is present but names window 0 is treated as no owner.
  if (!ok || status == 0 || transient == 0) return std::nullopt;
  return transient;
}

std::optional<Rect> window_rect(XDisplay& d, ::Window w) {
  XWindowAttributes attrs;
  Status status = 0;
  int x = 0, y = 0;
  ::Window child = 0;
  bool ok = trapped(d.get(), [&] {
    status = XGetWindowAttributes(d.get(), w, &attrs);
    // The position in the attributes is relative to the parent, which is often a frame added by
    // the window manager. Translating the window's own (0, 0) to the root gives the true screen
    // position of its contents, inside any border.
    if (status != 0) XTranslateCoordinates(d.get(), w, d.root(), 0, 0, &x, &y, &child);
  });
  if (!ok || status == 0) return std::nullopt;
  return Rect{x, y, static_cast<uint32_t>(attrs.width), static_cast<uint32_t>(attrs.height)};
}

uint32_t window_pid(XDisplay& d, ::Window w) {
  auto pid = d.cardinals(w, "_NET_WM_PID");
  if (!pid || pid->empty()) return 0;
  return static_cast<uint32_t>((*pid)[0]);
}

std::string window_text(XDisplay& d, ::Window w) {
  // The first read that yields a value wins. WM_NAME is tried twice because clients store it
  // either as Latin-1 or as UTF-8 text.
  if (auto name = d.utf8_string(w, "_NET_WM_NAME")) return *name;
  if (auto name = d.latin1_string(w, "WM_NAME")) return *name;
  if (auto name = d.utf8_string(w, "WM_NAME")) return *name;
  return "";
}

std::string class_name(XDisplay& d, ::Window w) {
  // Starting from null pointers keeps the two frees below valid when the request fails and fills
  // nothing in.
  XClassHint hint{nullptr, nullptr};
  Status status = 0;
  trapped(d.get(), [&] { status = XGetClassHint(d.get(), w, &hint); });
  std::string out;
  if (status != 0 && hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// The property holds icons back to back, each as width, height and then width × height pixels, one
// per element. The loop walks them once and copies an icon only when it beats the best so far.
std::optional<IconArgb> window_icon(XDisplay& d, ::Window w) {
  auto data = d.cardinals(w, "_NET_WM_ICON");
  if (!data) return std::nullopt;
  const auto& v = *data;
  std::optional<IconArgb> best;
  size_t i = 0;
  while (i + 2 <= v.size()) {
    uint64_t width = v[i] & 0xFFFFFFFFu, height = v[i + 1] & 0xFFFFFFFFu;
    i += 2;
    // The first impossible header ends the walk, since the start of the next icon can't be found
    // without a valid size. Icons already accepted are kept. The 4096 limit and the comparison
    // with the remaining elements keep the copy within the data.
    if (width == 0 || height == 0 || width > 4096 || height > 4096 || width * height > v.size() - i) break;
    bool better = false;
    // Below 48 a wider icon wins; from 48 up, only a narrower one that is still at least 48 does.
    // Widths 16, 128, 32, 48 select 16, then 128, skip 32, and end with 48.
    if (!best) {
      better = true;
    } else if (best->width < 48) {
      better = width > best->width;
    } else {
      better = width >= 48 && width < best->width;
    }
    if (better) {
      IconArgb icon;
      icon.width = static_cast<uint32_t>(width);
      icon.height = static_cast<uint32_t>(height);
      icon.argb.resize(width * height);
      for (size_t p = 0; p < width * height; ++p) icon.argb[p] = static_cast<uint32_t>(v[i + p]);
      best = std::move(icon);
    }
    i += width * height;
  }
  return best;
}

void activate(XDisplay& d, ::Window w) {
  bool managed = has_wm(d);
  Atom active = d.atom("_NET_ACTIVE_WINDOW");
  trapped(d.get(), [&] {
    if (managed) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = active;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // source: pager
      e.xclient.data.l[1] = CurrentTime;
      // The message goes to the root with the substructure masks because the window manager
      // listens there; sent to the window itself, it would reach the client instead.
      XSendEvent(d.get(), d.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
      XMapRaised(d.get(), w);
    }
    // Xlib buffers requests, so without the flush the activation could wait until some later call.
    // It doesn't wait for the window to become active.
    XFlush(d.get());
  });
}

namespace {

std::optional<std::string> edid_name(XDisplay& d, RROutput output) {
  Atom edid = d.atom("EDID");
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> name;
  trapped(d.get(), [&] {
    // The length counts 32-bit units, so up to 512 bytes are read; only the first 128, the EDID
    // base block, are used.
    XRRGetOutputProperty(d.get(), output, edid, 0, 128, False, False, AnyPropertyType, &type, &format, &n, &after,
                         &data);
  });
  if (data && format == 8 && n >= 128) {
    // The base block ends with four 18-byte descriptors, at 54, 72, 90 and 108. Two leading zero
    // bytes mark one that is not a video timing, and tag 0xFC marks the monitor name.
    for (int block = 54; block <= 108; block += 18) {
      const unsigned char* b = data + block;
      if (b[0] == 0 && b[1] == 0 && b[3] == 0xFC) {
        std::string text;
        // The name has at most 13 bytes, ends early at a line feed and may be padded with spaces,
        // which are trimmed below.
        for (int k = 5; k < 18 && b[k] != 0x0A && b[k] != 0; ++k) text += static_cast<char>(b[k]);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        name = text;
        break;
      }
    }
  }
  if (data) XFree(data);
  return name;
}

}  // namespace

std::optional<std::vector<Monitor>> enum_monitors(XDisplay& d, std::string* error) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Monitor objects arrived in RandR 1.5, so a server at 1.4 is refused before XRRGetMonitors is
  // called.
  if (!XRRQueryExtension(d.get(), &event_base, &error_base) || !XRRQueryVersion(d.get(), &major, &minor) ||
      (major == 1 && minor < 5)) {
    if (error) *error = "a extensão RandR 1.5 não está disponível";
    return std::nullopt;
  }
  int count = 0;
  XRRMonitorInfo* monitors = nullptr;
  // True asks for active monitors only. A count of zero with a valid pointer returns an empty
  // list, not an error.
  bool ok = trapped(d.get(), [&] { monitors = XRRGetMonitors(d.get(), d.root(), True, &count); });
  if (!ok || monitors == nullptr) {
    if (monitors) XRRFreeMonitors(monitors);
    if (error) *error = "XRRGetMonitors falhou";
    return std::nullopt;
  }
  std::vector<Monitor> out;
  for (int i = 0; i < count; ++i) {
    const auto& m = monitors[i];
    Monitor mon;
    mon.name_atom = m.name;
    char* name = nullptr;
    // If the name lookup fails the monitor is still listed, with an empty name; name_atom
    // identifies it regardless.
    trapped(d.get(), [&] { name = XGetAtomName(d.get(), m.name); });
    if (name) {
      mon.name = name;
      XFree(name);
    }
    mon.x = m.x;
    mon.y = m.y;
    mon.width = m.width > 0 ? static_cast<uint32_t>(m.width) : 0;
    mon.height = m.height > 0 ? static_cast<uint32_t>(m.height) : 0;
    mon.primary = m.primary != 0;
    if (m.noutput > 0) mon.friendly_name = edid_name(d, m.outputs[0]);
    out.push_back(std::move(mon));
  }
  // The array is freed only after the loop because m, including its outputs list, points into it.
  XRRFreeMonitors(monitors);
  return out;
}

double refresh_rate(XDisplay& d) {
  double rate = 60.0;
  trapped(d.get(), [&] {
    XRRScreenConfiguration* config = XRRGetScreenInfo(d.get(), d.root());
    if (config) {
      short r = XRRConfigCurrentRate(config);
      // Rates outside 20 to 240 keep the default: 144 is returned as is, while 0 or 360 gives 60.
      // The value is in whole hertz and describes the screen as a whole, not a given monitor.
      if (r >= 20 && r <= 240) rate = r;
      XRRFreeScreenConfigInfo(config);
    }
  });
  return rate;
}

}  // namespace dc::capture::x11
