/*
 * Turns ".env" text into key and value pairs and puts them into the process environment without
 * replacing variables that exist. load() passes the candidate paths to load_from(), which reads
 * them in order, skips those that cannot be read or are not UTF-8, and stops at the first usable
 * one. parse() itself touches neither files nor the environment; it returns pairs and warnings,
 * and load_from() acts on both.
 */
#include "app/dotenv.h"

#include "app/util/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace dc::dotenv {
namespace {

// Carries the path and line number but not the line's text, so values from the file do not reach
// the error output.
std::string warning(std::string_view path, size_t line, std::string_view what) {
  return "aviso: " + std::string(path) + ":" + std::to_string(line) + ": " + std::string(what);
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is tried again; any other error discards what was read so
      // far, so half a file is not parsed.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Parsed parse(std::string_view text, std::string_view path) {
  Parsed out;
  size_t number = 0;
  size_t pos = 0;
  // The `<=` lets the last line be handled without a line break; setting pos to size + 1 then ends
  // the loop. Text ending in a line break gives one more empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++number;
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    // Splits at the first '=', so A=b=c gives key A and value b=c.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.warnings.push_back(warning(path, number, "esperado CHAVE=valor; linha ignorada"));
      continue;
    }
    std::string_view key = text::trim(line.substr(0, eq));
    if (key.empty()) {
      out.warnings.push_back(warning(path, number, "chave vazia; linha ignorada"));
      continue;
    }
    std::string_view value = text::trim(line.substr(eq + 1));
    // Removes one matching pair of quotes. The size test keeps a lone quote character from
    // counting as its own partner. Escapes and trailing # comments are not interpreted and stay in
    // the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      // The environment cannot hold a NUL character.
      out.warnings.push_back(warning(path, number, "caractere nulo; linha ignorada"));
      continue;
    }
    // Repeated keys are all kept; in load_from() the first one wins, because the variable then
    // exists for the next.
    out.pairs.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> list;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) list.push_back(cwd / ".env");
  // The link names the running executable, so this candidate does not depend on the working
  // folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) list.push_back(exe.parent_path() / ".env");
  return list;
}

std::optional<std::filesystem::path> load_from(const std::vector<std::filesystem::path>& list) {
  for (const auto& p : list) {
    auto text = read_file(p);
    if (!text || !text::is_valid_utf8(*text)) continue;
    auto parsed = parse(*text, p.string());
    for (const auto& w : parsed.warnings) {
      std::fputs(w.c_str(), stderr);
      std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    for (const auto& [k, v] : parsed.pairs) {
      // A variable that exists but is empty also counts as present and keeps its empty value.
      if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 0);
    }
    return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> load() { return load_from(candidates()); }

}  // namespace dc::dotenv
