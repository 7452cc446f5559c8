// Data folder, atomic save and the settings file "configuracoes.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace dc::settings {

struct WindowGeometry {
  float width = 0;
  float height = 0;
  std::optional<float> x;
  std::optional<float> y;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

struct Settings {
  std::optional<std::string> quality;
  std::optional<bool> use_gpu;
  std::optional<std::string> codec;
  std::optional<bool> send_sound;
  std::optional<WindowGeometry> window;
  bool operator==(const Settings&) const = default;
};

// `$APPDATA/desk-cast` when APPDATA is set and not empty, else `$XDG_CONFIG_HOME/desk-cast`, else
// `$HOME/.config/desk-cast`; none when none of them is usable. Creates nothing.
std::optional<std::filesystem::path> data_dir();

// Creates the missing parent folders (mode 0700), writes `bytes` to "<target>.tmp" (mode 0600), flushes it
// to the disk and renames it over the target. Returns the operating system's error, or an empty code.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Text of an error returned by write_atomic.
std::string error_text(const std::error_code& ec);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The settings file's layout; `parse` throws json::Error.
std::string to_json(const Settings& s);
Settings parse(std::string_view bytes);

// Never fails: a missing file gives every field unset; an unreadable one also logs a warning.
Settings load();
// Failures are logged only.
void save(const Settings& s);

inline constexpr std::string_view kFileName = "configuracoes.json";

}  // namespace dc::settings
