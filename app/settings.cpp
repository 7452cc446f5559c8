/*
 * Keeps user settings as a JSON file in a per-user data folder. load() goes from data_dir()
 * through read_file() to parse(), and falls back to unset fields when no folder, file or valid
 * JSON is found. save() goes the other way, from to_json() to write_atomic(), which replaces the
 * old file in one step. An unset field is written as null and read back as unset, so to_json() and
 * parse() must agree on keys and on what null means.
 */
#include "app/settings.h"

#include "app/stored_json.h"
#include "base/log.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dc::settings {
namespace {

constexpr std::string_view kTarget = "app::settings";

// An empty variable counts as unset. The value is copied because the pointer from getenv can be
// invalidated by later changes to the environment.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Call it straight after the failing system call, since the next library call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// mkdir -p with mode 0700 for every folder it creates.
std::error_code create_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  // Parents come first, as mkdir creates one level at a time. The comparison ends the recursion at
  // the root, whose parent path is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto ec = create_folders(dir.parent_path())) return ec;
  }
  // EEXIST counts as success, because another process may create the folder between the stat above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

void write_window(json::Writer& w, const WindowGeometry& g) {
  w.begin_object();
  w.key("width").f32(g.width);
  w.key("height").f32(g.height);
  w.key("x");
  // Either branch supplies the value that must follow key(). A coordinate that is not finite also
  // becomes null in f32(), so it reads back as unset.
  g.x ? w.f32(*g.x) : w.null();
  w.key("y");
  g.y ? w.f32(*g.y) : w.null();
  w.key("maximized").boolean(g.maximized);
  w.end_object();
}

WindowGeometry read_window(const json::Value& v) {
  json::Record r(v, "WindowGeometry", {"width", "height", "x", "y", "maximized"});
  WindowGeometry g;
  for (const auto& [k, m] : r.members()) {
    if (k == "width") g.width = json::as_f32(m);
    else if (k == "height") g.height = json::as_f32(m);
    else if (k == "x") g.x = m.kind == json::Value::Kind::Null ? std::nullopt : std::optional(json::as_f32(m));
    else if (k == "y") g.y = m.kind == json::Value::Kind::Null ? std::nullopt : std::optional(json::as_f32(m));
    else if (k == "maximized") g.maximized = json::as_bool(m);
  }
  // Width and height are required, while absent coordinates stay unset and an absent maximized
  // stays false. missing() throws, so a half-read geometry is not returned.
  if (!r.has("width")) r.missing("width");
  if (!r.has("height")) r.missing("height");
  return g;
}

bool is_null(const json::Value& v) { return v.kind == json::Value::Kind::Null; }

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  if (auto appdata = env_nonempty("APPDATA")) return std::filesystem::path(*appdata) / "desk-cast";
  if (auto xdg = env_nonempty("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg) / "desk-cast";
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home) / ".config" / "desk-cast";
  return std::nullopt;
}

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (auto ec = create_folders(target.parent_path())) return ec;
  // The temporary file sits beside the target so that the rename stays within one folder; rename
  // cannot cross file systems.
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  std::error_code ec;
  // The mode given to open applies only when the file is created, so a leftover temporary file
  // would otherwise keep its old permissions.
  if (::fchmod(fd, 0600) != 0) ec = last_error();
  std::size_t done = 0;
  while (!ec && done < bytes.size()) {
    // write may accept fewer bytes than asked; the loop resumes at the first unwritten byte.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must be on the disk before the rename, or a crash could leave the new name pointing
  // at incomplete contents.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  // On an error up to here the target still has its old contents. The temporary file stays behind
  // and is truncated by the next save.
  if (ec) return ec;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return last_error();
  // The rename itself reaches the disk with the folder.
  int dfd = ::open(target.has_parent_path() ? target.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// An empty file gives an empty string, not none, so load() passes it to parse(), which throws and
// leads to the warning.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string to_json(const Settings& s) {
  json::Writer w;
  w.begin_object();
  w.key("quality");
  s.quality ? w.string(*s.quality) : w.null();
  w.key("use_gpu");
  s.use_gpu ? w.boolean(*s.use_gpu) : w.null();
  w.key("codec");
  s.codec ? w.string(*s.codec) : w.null();
  w.key("send_sound");
  s.send_sound ? w.boolean(*s.send_sound) : w.null();
  w.key("window");
  // A window without a finite size would not read back (its size is required): it is left unset.
  if (s.window && std::isfinite(s.window->width) && std::isfinite(s.window->height)) {
    write_window(w, *s.window);
  } else {
    w.null();
  }
  w.end_object();
  return w.text();
}

Settings parse(std::string_view bytes) {
  json::Value v = json::parse(bytes);
  json::Record r(v, "Settings", {"quality", "use_gpu", "codec", "send_sound", "window"});
  Settings s;
  for (const auto& [k, m] : r.members()) {
    // Null means unset, matching to_json(). Without this skip, the typed readers would throw on
    // null and load() would discard the whole file.
    if (is_null(m)) continue;
    if (k == "quality") s.quality = json::as_text(m);
    else if (k == "use_gpu") s.use_gpu = json::as_bool(m);
    else if (k == "codec") s.codec = json::as_text(m);
    else if (k == "send_sound") s.send_sound = json::as_bool(m);
    else if (k == "window") s.window = read_window(m);
  }
  return s;
}

Settings load() {
  auto dir = data_dir();
  if (!dir) return {};
  auto bytes = read_file(*dir / kFileName);
  if (!bytes) return {};
  try {
    return parse(*bytes);
  } catch (const json::Error& e) {
    log::warn(kTarget, "configurações ilegíveis, usando os padrões: {}", e.what());
    return {};
  }
}

void save(const Settings& s) {
  auto dir = data_dir();
  if (!dir) return;
  if (auto ec = write_atomic(*dir / kFileName, to_json(s))) {
    log::warn(kTarget, "não foi possível guardar as configurações: {}", error_text(ec));
  }
}

}  // namespace dc::settings
