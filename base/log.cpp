/*
 * Filters log lines by target and level and writes them to stderr through an spdlog sink. The
 * filter text and colour choice come from the environment in init_from_env(), and the first init()
 * installs them. Each write() then goes one of three ways: into the capture buffer while a Capture
 * lives, to plain stderr lines before a sink exists, or to the sink. The filter, the sink and the
 * capture pointer sit in one State behind a mutex, which is held for the whole of a write.
 */
#include "base/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace dc::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

struct State {
  std::mutex mutex;
  Filter filter = Filter::builtin_default();
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::vector<Record>* capture = nullptr;
};

// Built on first use, so logging also works from code that runs before main.
State& state() {
  static State s;
  return s;
}

std::atomic<bool> g_installed{false};

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string t;
  for (char c : trim(text)) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "off") return Level::Off;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

// Reads comma-separated parts in order, a later default replacing an earlier one. "warn,
// gui=debug, net" gives default Warn, "gui" at Debug and "net" at Trace. A part with nothing
// before "=", such as "=info", sets the default.
Filter Filter::parse(std::string_view filter_text) {
  Filter f;
  while (!filter_text.empty()) {
    auto comma = filter_text.find(',');
    std::string_view part = trim(filter_text.substr(0, comma));
    // Advances before the part is examined, so the `continue` statements below can't loop on the
    // same text.
    filter_text = comma == std::string_view::npos ? std::string_view{} : filter_text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is either a level or a target admitted at every level.
      if (auto level = parse_level(part)) {
        f.default_level = *level;
      } else {
        f.directives.emplace_back(std::string(part), Level::Trace);
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(part.substr(eq + 1));
    if (!level) continue;  // malformed directive: ignored
    if (target.empty()) {
      f.default_level = *level;
    } else {
      f.directives.emplace_back(std::string(target), *level);
    }
  }
  return f;
}

Filter Filter::builtin_default() {
  Filter f;
  f.default_level = Level::Info;
  // Qt's rendering hardware interface, platform layer, shader tools, text layout, and our painter.
  for (const char* t : {"qt.rhi", "qt.qpa", "qt.shader", "qt.text", "gui::render"}) f.directives.emplace_back(t, Level::Warn);
  return f;
}

// The longest directive that begins the target wins: with "gui" at Info and "gui::render" at Warn,
// "gui::render::text" gets Warn. The match is by characters, so "gui" also covers "guide".
Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : directives) {
    // >= lets the later of two equally long directives win, so "gui=info,gui=debug" means Debug.
    if (target.starts_with(d.first) && (!best || d.first.size() >= best->first.size())) best = &d;
  }
  return best ? best->second : default_level;
}

ColorStyle parse_color_style(std::optional<std::string_view> value) {
  if (!value) return ColorStyle::Auto;
  std::string_view v = trim(*value);
  if (v == "always") return ColorStyle::Always;
  if (v == "never") return ColorStyle::Never;
  return ColorStyle::Auto;
}

namespace {

// Takes the sequence length from the lead byte. A continuation byte in lead position, 0xC0, 0xC1
// and anything above 0xF4 get length 0 and fail, as does a sequence cut off by the end of the
// text.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Only the second byte has narrower bounds. They shut out overlong forms (after E0 and F0),
    // surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

// The built-in filter applies only when the variable is unset or not UTF-8. Any other value
// replaces it entirely, including its Warn limits for the Qt targets.
Filter filter_from_env(std::optional<std::string_view> value) {
  if (!value || !valid_utf8(*value)) return Filter::builtin_default();
  return Filter::parse(*value);
}

bool init(Filter filter, ColorStyle color) {
  bool expected = false;
  // The exchange lets exactly one caller through, even with several threads. Later calls return
  // false and their filter and colour are dropped.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  auto mode = color == ColorStyle::Always  ? spdlog::color_mode::always
              : color == ColorStyle::Never ? spdlog::color_mode::never
                                           : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  // Time stamps in UTC, as the "Z" says.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v",
                                                                   spdlog::pattern_time_type::utc));
  // Opens the sink to every level, leaving State::filter as the only place that decides.
  sink->set_level(spdlog::level::trace);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.sink = std::move(sink);
  return true;
}

bool init_from_env() {
  const char* filter_text = std::getenv("DESK_CAST_LOG");
  const char* style = std::getenv("DESK_CAST_LOG_STYLE");
  Filter filter = filter_from_env(filter_text ? std::optional<std::string_view>(filter_text) : std::nullopt);
  return init(std::move(filter), parse_color_style(style ? std::optional<std::string_view>(style) : std::nullopt));
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // During a capture the filter is bypassed here just as in write(), so callers that ask first
  // still produce their Trace and Debug messages.
  if (s.capture) return level != Level::Off;
  return s.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Comes before the filter, so tests see records that the filter would drop; captured lines
  // aren't printed.
  if (s.capture) {
    s.capture->push_back(Record{level, std::string(target), std::string(message)});
    return;
  }
  if (!s.filter.enabled(level, target)) return;
  if (!s.sink) {
    // Not installed yet: plain lines so nothing is lost.
    fmt::print(stderr, "[{} {}] {}\n", level_name(level), target, message);
    return;
  }
  // Handed straight to the sink without an spdlog logger. The target takes the logger name's place
  // and appears as %n in the pattern. The message only views the caller's strings, which must last
  // until log() returns.
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spd(level),
                               spdlog::string_view_t(message.data(), message.size()));
  s.sink->log(msg);
  // Flushed at once from Warn up, so these lines aren't left in a buffer if the process dies soon
  // after.
  if (level >= Level::Warn) s.sink->flush();
}

namespace {
std::vector<Record>& capture_buffer() {
  static std::vector<Record> buffer;
  return buffer;
}
}  // namespace

// All captures share one buffer and one pointer, so keep a single one alive at a time: a second
// clears the first one's records, and the end of either stops capturing.
Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  capture_buffer().clear();
  s.capture = &capture_buffer();
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.capture = nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<Record> Capture::records() const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return capture_buffer();
}

// Needs all three to be equal, with the message compared whole; any_contains() accepts a fragment
// and ignores level and target.
bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  for (const auto& r : records())
    if (r.level == level && r.target == target && r.message == message) return true;
  return false;
}

bool Capture::any_contains(std::string_view fragment) const {
  for (const auto& r : records())
    if (r.message.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace dc::log
