// Source lists (monitors, windows, window icons) and small window helpers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/types.h"

namespace dc::capture {

Result<std::vector<MonitorSource>> list_monitors();
Result<std::vector<WindowSource>> list_windows();
std::shared_ptr<const WindowIcon> window_icon(const WindowSource& window);
void bring_to_front(WindowHandle hwnd);
bool is_minimized(WindowHandle hwnd);

namespace util {

enum class ProcessLookupError { NoSuchProcess, Other };
// The executable's full path (/proc/<pid>/exe).
std::variant<std::string, ProcessLookupError> process_image_path(uint32_t pid);
// The part after the last "/" (or "\").
std::variant<std::string, ProcessLookupError> process_name(uint32_t pid);
// The pid and every process descended from it.
std::vector<uint32_t> process_tree(uint32_t pid);

}  // namespace util

namespace list {

// Icon pixels (ARGB, as _NET_WM_ICON holds them) to a WindowIcon; nothing for an empty icon.
std::optional<WindowIcon> icon_to_rgba(uint32_t width, uint32_t height, const std::vector<uint32_t>& argb);
// Monitor name from its parts: "friendly (short)", friendly, short or "Monitor n".
std::string monitor_name(const std::optional<std::string>& friendly, const std::optional<std::string>& short_form,
                         size_t n);

}  // namespace list

}  // namespace dc::capture
