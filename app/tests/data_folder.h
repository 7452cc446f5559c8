// A private data folder for one test: APPDATA points into a fresh temporary folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace dc::testing {

// Sets a variable, or removes it when value is empty, and puts the earlier state back on
// destruction. The environment belongs to the whole process. The name is kept as a pointer and
// must outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer from getenv. An empty
    // old_ means the variable was not set.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDataFolder {
 public:
  TempDataFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "dc-data-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    appdata_.emplace("APPDATA", root_.string());
  }
  ~TempDataFolder() {
    // APPDATA is restored before the folder it names disappears.
    appdata_.reset();
    std::error_code ec;
    // Gives the owner access again in case a test took it away; the error codes keep the
    // destructor from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir() const { return root_ / "desk-cast"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }

  void write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(dir());
    std::ofstream(file(name), std::ios::binary) << bytes;
  }
  // A file that cannot be opened gives nullopt, an empty one an empty string.
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
  std::optional<EnvVar> appdata_;
};

}  // namespace dc::testing
