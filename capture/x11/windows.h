// Top-level windows and monitors of the X server, queried the way the source lists and the
// capture need them (EWMH window list and properties, RandR monitors, icons, raising).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11/display.h"

namespace dc::capture::x11 {

// Client windows, front to back: _NET_CLIENT_LIST_STACKING reversed, else _NET_CLIENT_LIST, else the
// root's children top first. nullopt when the root cannot be read.
std::optional<std::vector<::Window>> enum_windows(XDisplay& d);

bool is_window(XDisplay& d, ::Window w);
// Managed by the window manager (WM_STATE normal or iconic), or mapped without one.
bool is_window_visible(XDisplay& d, ::Window w);
// Minimized: WM_STATE iconic or _NET_WM_STATE_HIDDEN.
bool is_iconic(XDisplay& d, ::Window w);
// Non-zero when the window is hidden from view on another virtual desktop; nullopt when unreadable.
std::optional<uint32_t> cloaked(XDisplay& d, ::Window w);

struct ExStyle {
  bool tool_window = false;  // a utility, toolbar, menu, dock, desktop, splash … window, or skip-taskbar
  bool app_window = false;   // never set on X11
};
ExStyle ex_style(XDisplay& d, ::Window w);
// WM_TRANSIENT_FOR, when set.
std::optional<::Window> owner(XDisplay& d, ::Window w);

struct Rect {
  int x = 0, y = 0;
  uint32_t width = 0, height = 0;
};
// Position on the root and size; nullopt when the window is gone.
std::optional<Rect> window_rect(XDisplay& d, ::Window w);
// _NET_WM_PID, or 0.
uint32_t window_pid(XDisplay& d, ::Window w);
// _NET_WM_NAME, else WM_NAME; "" without either.
std::string window_text(XDisplay& d, ::Window w);
// The class part of WM_CLASS.
std::string class_name(XDisplay& d, ::Window w);

// One icon of _NET_WM_ICON: ARGB pixels, rows top to bottom.
struct IconArgb {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> argb;
};
// The icon closest to 48 pixels wide (the smallest at least 48, else the largest); nullopt without one.
std::optional<IconArgb> window_icon(XDisplay& d, ::Window w);

// Restores a minimized window and makes it the active one (_NET_ACTIVE_WINDOW, or map and raise
// without a window manager). Errors are ignored.
void activate(XDisplay& d, ::Window w);

struct Monitor {
  Atom name_atom = 0;        // the monitor's id
  std::string name;          // RandR monitor name ("screen", "DP-1" …)
  std::optional<std::string> friendly_name;  // EDID monitor name of its first output
  int x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool primary = false;      // RandR primary flag
};
// RandR monitors in the server's order; nullopt with `error` when RandR cannot be asked.
std::optional<std::vector<Monitor>> enum_monitors(XDisplay& d, std::string* error);

// The display's refresh rate in Hz (60 when unknown).
double refresh_rate(XDisplay& d);

}  // namespace dc::capture::x11
