/*
 * Lists monitors and windows through X11, finds window icons, raises windows, tells whether one is
 * minimized, and reads process names and trees from /proc. The listing, icon and raising functions
 * each open a connection for the call; when it is lost, they abandon it and return an error or an
 * empty result. A listed window's handle and process data are what the icon lookup works from. Two
 * things outlive a call, each behind its own mutex: the icon cache and the connection kept for the
 * minimized test.
 */
#include "base/log.h"  // before the X11 headers, whose macros clash with its names
#include "capture/list.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "capture/x11/display.h"
#include "capture/x11/windows.h"

namespace dc::capture {

namespace {

constexpr const char* kList = "capture::windows::list";

bool is_unicode_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the UTF-8 text holds only white space.
bool blank(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    size_t len = 1;
    // The length is tested before the following bytes are read, so a sequence cut off at the end
    // counts as a single byte. E3 80 80 decodes to 0x3000, the ideographic space. Empty text
    // counts as blank.
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      len = 2;
    }
    if (!is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

// Cuts UTF-8 text after `max_units` UTF-16 units.
std::string cut_utf16_units(const std::string& text, size_t max_units) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A four-byte character takes two UTF-16 units and is kept or dropped whole. With a limit of
    // 3, two letters and an emoji would need 4 units, so only the letters stay.
    size_t u = len == 4 ? 2 : 1;
    if (units + u > max_units) break;
    units += u;
    i += len;
  }
  // A broken sequence at the end can push the index past the text, hence the minimum.
  return text.substr(0, std::min(i, text.size()));
}

std::string lower(std::string s) {
  // The unsigned parameter matters: tolower is undefined for negative values, which bytes above
  // 127 would be as signed char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Keys start with "icon:" for pixel contents or "path:" for a program file, so the two kinds can't
// collide. A null value records that there is no icon.
struct IconCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const WindowIcon>> map;
};

IconCache& icon_cache() {
  // Never deleted, so it stays usable for threads still running while the process exits.
  static IconCache* cache = new IconCache;
  return *cache;
}

// Xors in each byte, low byte first, and multiplies after it. Width and height go in before the
// pixels, so a 16×32 and a 32×16 icon with equal pixels don't hash the same input.
std::string icon_key(const x11::IconArgb& icon) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint32_t v) {
    for (int b = 0; b < 4; ++b) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(icon.width);
  mix(icon.height);
  for (uint32_t p : icon.argb) mix(p);
  return "icon:" + std::to_string(h);
}

}  // namespace

namespace util {

// Tells a process that is gone from one that exists but whose program link can't be read, such as
// a kernel thread or another user's process. Starting a process capture relies on that difference.
std::variant<std::string, ProcessLookupError> process_image_path(uint32_t pid) {
  if (pid == 0) return ProcessLookupError::NoSuchProcess;
  std::string proc = "/proc/" + std::to_string(pid);
  if (access(proc.c_str(), F_OK) != 0) {
    return errno == ENOENT ? ProcessLookupError::NoSuchProcess : ProcessLookupError::Other;
  }
  char buf[PATH_MAX];
  ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return ProcessLookupError::Other;
  // The link text isn't null-terminated, so the returned length sets its end.
  return std::string(buf, static_cast<size_t>(n));
}

std::variant<std::string, ProcessLookupError> process_name(uint32_t pid) {
  auto path = process_image_path(pid);
  if (auto* e = std::get_if<ProcessLookupError>(&path)) return *e;
  const auto& p = std::get<std::string>(path);
  // Both separators count, so "/usr/bin/foo" gives "foo". A path without any is returned whole.
  auto pos = p.find_last_of("/\\");
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Reads /proc once into a map from parent to children, then walks it breadth first. The result
// starts with the given pid, even if no such process exists.
std::vector<uint32_t> process_tree(uint32_t pid) {
  std::multimap<uint32_t, uint32_t> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      unsigned long p = std::strtoul(e->d_name, &end, 10);
      // Skips entries whose name isn't entirely a number, which are not processes.
      if (end == e->d_name || *end != 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      // A process may end between the directory read and this open; it is then left out.
      if (!std::getline(stat, line)) continue;
      // The command name stands in parentheses and may itself hold spaces or a closing one, so the
      // last one counts. From "12 (a) b) S 7" the rest is "S 7": state, then parent.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      uint32_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, static_cast<uint32_t>(p));
    }
    closedir(dir);
  }
  std::vector<uint32_t> out{pid};
  // The list is also the work queue and grows during the walk, so it is indexed: an iterator would
  // break when push_back reallocates.
  for (size_t i = 0; i < out.size(); ++i) {
    auto range = children.equal_range(out[i]);
    for (auto it = range.first; it != range.second; ++it) {
      // Keeps a pid from being added twice, which also ends the walk if the parent links form a
      // loop.
      if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
    }
  }
  return out;
}

}  // namespace util

namespace list {

std::string monitor_name(const std::optional<std::string>& friendly, const std::optional<std::string>& short_form,
                         size_t n) {
  if (friendly && short_form) return *friendly + " (" + *short_form + ")";
  if (friendly) return *friendly;
  if (short_form) return *short_form;
  return "Monitor " + std::to_string(n);
}

std::optional<WindowIcon> icon_to_rgba(uint32_t width, uint32_t height, const std::vector<uint32_t>& argb) {
  // The product is computed in size_t so that large sizes don't wrap at 32 bits. Pixels beyond
  // width × height are ignored.
  if (width == 0 || height == 0 || argb.size() < size_t(width) * height) return std::nullopt;
  bool any_alpha = false;
  // Looks at the whole icon first, because a zero alpha means transparent only if some other pixel
  // uses alpha.
  for (size_t i = 0; i < size_t(width) * height; ++i) any_alpha = any_alpha || (argb[i] >> 24) != 0;
  auto rgba = std::make_shared<std::vector<uint8_t>>(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    // The packed order is alpha, red, green, blue from the top byte down: 0x80FF0000 becomes the
    // bytes FF 00 00 80.
    uint32_t p = argb[i];
    (*rgba)[i * 4 + 0] = static_cast<uint8_t>(p >> 16);
    (*rgba)[i * 4 + 1] = static_cast<uint8_t>(p >> 8);
    (*rgba)[i * 4 + 2] = static_cast<uint8_t>(p);
    // An icon without any alpha is opaque.
    (*rgba)[i * 4 + 3] = any_alpha ? static_cast<uint8_t>(p >> 24) : 255;
  }
  return WindowIcon{std::move(rgba), width, height};
}

}  // namespace list

Result<std::vector<MonitorSource>> list_monitors() {
  std::string error;
  auto display = x11::XDisplay::open(&error);
  if (!display) return CaptureError::system("falha ao listar monitores: " + error);
  try {
    auto monitors = x11::enum_monitors(*display, &error);
    if (!monitors) return CaptureError::system("falha ao listar monitores: " + error);
    // The RandR primary monitor; without one, the monitor that holds the point (0, 0).
    std::optional<size_t> primary;
    for (size_t i = 0; i < monitors->size() && !primary; ++i) {
      if ((*monitors)[i].primary) primary = i;
    }
    for (size_t i = 0; i < monitors->size() && !primary; ++i) {
      const auto& m = (*monitors)[i];
      // The right and bottom edges are exclusive: a 1920-wide monitor at x = −1920 ends at 0 and
      // doesn't hold the point. The sums are 64-bit so they can't overflow.
      if (m.x <= 0 && m.y <= 0 && m.x + int64_t(m.width) > 0 && m.y + int64_t(m.height) > 0) primary = i;
    }
    std::vector<MonitorSource> out;
    for (size_t i = 0; i < monitors->size(); ++i) {
      const auto& m = (*monitors)[i];
      // Counts from one and includes skipped monitors, so the number in the log is the place in
      // the enumeration.
      size_t n = i + 1;
      if (m.name.empty() || m.width == 0 || m.height == 0) {
        dc::log::warn(kList, "monitor {} ignorado: não foi possível ler a resolução", n);
        continue;
      }
      std::string short_form = m.name;
      // Removes leading backslashes and dots, so "\\.\DISPLAY1" becomes "DISPLAY1" and "HDMI-1"
      // stays as it is. A name made only of those characters becomes empty.
      short_form.erase(0, short_form.find_first_not_of("\\."));
      MonitorSource source;
      source.name = list::monitor_name(m.friendly_name, short_form, n);
      source.id = static_cast<uint32_t>(m.name_atom);
      source.width = m.width;
      source.height = m.height;
      // The index refers to the full enumeration, so monitors skipped earlier don't shift it. If
      // the primary itself was skipped, no entry is marked.
      source.primary = primary && *primary == i;
      out.push_back(std::move(source));
    }
    return out;
  } catch (const x11::ConnectionLost& e) {
    // Done before the display object is destroyed at the end of the function, since its connection
    // no longer works.
    display->abandon();
    return CaptureError::system(std::string("falha ao listar monitores: ") + e.what());
  }
}

Result<std::vector<WindowSource>> list_windows() {
  std::string error;
  auto display = x11::XDisplay::open(&error);
  if (!display) return CaptureError::system("falha ao enumerar janelas: " + error);
  auto& d = *display;
  try {
    const uint32_t own_pid = static_cast<uint32_t>(getpid());
    std::unordered_map<uint32_t, std::string> names;
    auto windows = x11::enum_windows(d);
    if (!windows) return CaptureError::system("falha ao enumerar janelas: a janela raiz não pôde ser lida");
    std::vector<WindowSource> out;
    for (::Window w : *windows) {
      if (!x11::is_window_visible(d, w)) continue;
      // A window whose cloak state can't be read is treated as not cloaked.
      if (x11::cloaked(d, w).value_or(0) != 0) continue;
      auto style = x11::ex_style(d, w);
      // Tool windows and, below, windows owned by another one are left out unless they are marked
      // as application windows.
      if (style.tool_window && !style.app_window) continue;
      if (x11::owner(d, w) && !style.app_window) continue;
      auto rect = x11::window_rect(d, w);
      // Drops windows whose rectangle can't be read and those one pixel or less in either
      // direction.
      if (!rect || rect->width <= 1 || rect->height <= 1) continue;
      uint32_t pid = x11::window_pid(d, w);
      // Windows without a known process are skipped, and so are this program's own.
      if (pid == 0 || pid == own_pid) continue;
      std::string title = cut_utf16_units(x11::window_text(d, w), 511);
      if (blank(title)) continue;
      if (x11::class_name(d, w) == "Progman") continue;
      // One program may own many windows, so /proc is read once per pid. A failed lookup is
      // remembered too, under the fallback name.
      auto it = names.find(pid);
      if (it == names.end()) {
        auto name = util::process_name(pid);
        auto* text = std::get_if<std::string>(&name);
        it = names.emplace(pid, text ? *text : "desconhecido").first;
      }
      out.push_back(WindowSource{std::move(title), w, it->second, pid});
    }
    return out;
  } catch (const x11::ConnectionLost& e) {
    display->abandon();
    return CaptureError::system(std::string("falha ao enumerar janelas: ") + e.what());
  }
}

// Tries the window's own icon first. Without one, or if it can't be converted, the program's path
// is looked up in the cache. Null means there is no icon.
std::shared_ptr<const WindowIcon> window_icon(const WindowSource& window) {
  auto& cache = icon_cache();
  std::optional<x11::IconArgb> icon;
  if (auto display = x11::XDisplay::open()) {
    try {
      icon = x11::window_icon(*display, window.hwnd);
    } catch (const x11::ConnectionLost&) {
      display->abandon();
    }
  }
  if (icon) {
    // The key comes from the contents, not the handle, so windows showing the same icon share one
    // converted copy.
    std::string key = icon_key(*icon);
    {
      // The lock is released before the conversion. Two threads may then convert the same icon;
      // the later one replaces the entry, and both callers keep a usable result.
      std::lock_guard lock(cache.mutex);
      auto it = cache.map.find(key);
      if (it != cache.map.end()) return it->second;
    }
    if (auto converted = list::icon_to_rgba(icon->width, icon->height, icon->argb)) {
      auto shared = std::make_shared<const WindowIcon>(std::move(*converted));
      std::lock_guard lock(cache.mutex);
      cache.map[key] = shared;
      return shared;
    }
  }
  // Returns before the path lookup, so nothing is remembered for this host process.
  if (lower(window.process_name) == "applicationframehost.exe") return nullptr;
  auto path = util::process_image_path(window.pid);
  auto* p = std::get_if<std::string>(&path);
  if (!p) return nullptr;
  std::string key = "path:" + lower(*p);
  std::lock_guard lock(cache.mutex);
  auto it = cache.map.find(key);
  if (it != cache.map.end()) return it->second;
  // Programs carry no icon of their own on this system: the path is remembered as having none.
  cache.map[key] = nullptr;
  return nullptr;
}

// Does its best and reports nothing: without a display or with a lost connection, the window stays
// where it was.
void bring_to_front(WindowHandle hwnd) {
  auto display = x11::XDisplay::open();
  if (!display) return;
  try {
    x11::activate(*display, hwnd);
  } catch (const x11::ConnectionLost&) {
    display->abandon();
  }
}

bool is_minimized(WindowHandle hwnd) {
  // Asked on every paint while a window is transmitted: one kept connection answers, opened again when
  // $DISPLAY changes or the server went away.
  struct Kept {
    std::mutex mutex;
    std::optional<x11::XDisplay> display;
    std::string name;
  };
  static Kept* kept = new Kept;  // never destroyed: callers may run while the process exits
  // Held through the X11 query, so callers take turns on the one connection.
  std::lock_guard lock(kept->mutex);
  const char* env = std::getenv("DISPLAY");
  // An unset variable and an empty one count as the same display.
  const std::string name = env ? env : "";
  if (kept->name != name) {
    kept->display.reset();
    kept->name = name;
  }
  // The kept connection may have died since the last call, which shows only when it is used. The
  // first failure drops it and the second round tries a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!kept->display) {
      auto opened = x11::XDisplay::open();
      // Without a server the answer is "not minimized", as it is when both rounds lose their
      // connection.
      if (!opened) return false;
      kept->display.emplace(std::move(*opened));
    }
    try {
      return x11::is_iconic(*kept->display, hwnd);
    } catch (const x11::ConnectionLost&) {
      kept->display->abandon();
      // Emptied so that the next round, or the next call, opens a new connection instead of using
      // the dead one.
      kept->display.reset();
    }
  }
  return false;
}

}  // namespace dc::capture
