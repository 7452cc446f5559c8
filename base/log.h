// Leveled logger with per-target filtering, written to standard error.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dc::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// `target=level` pairs and a bare default level, separated by commas.
// A directive applies to every target that starts with its name; the longest one wins.
class Filter {
 public:
  static Filter parse(std::string_view filter_text);
  // Info for everything, warn for the GUI stack's rendering and text components.
  static Filter builtin_default();

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level != Level::Off && level >= level_for(target); }

  Level default_level = Level::Error;
  std::vector<std::pair<std::string, Level>> directives;
};

// The filter variable's value when it is set as valid UTF-8 (replacing the default wholly), else the default.
Filter filter_from_env(std::optional<std::string_view> value);

enum class ColorStyle { Auto, Always, Never };
ColorStyle parse_color_style(std::optional<std::string_view> value);

// Installs the process-wide logger once; later calls return false and change nothing.
bool init(Filter filter, ColorStyle color);
// Reads DESK_CAST_LOG and DESK_CAST_LOG_STYLE; a set filter variable replaces the default wholly.
bool init_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Test hook: captures every admitted line (target, level, message) instead of printing it.
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  bool any_contains(std::string_view fragment) const;
};

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::Error, t, f, std::forward<A>(a)...); }

}  // namespace dc::log
