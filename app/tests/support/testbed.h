// Test helpers: the testbed backend double, private temporary folders and running the program.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dc::testing {

// A private temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// testbed/backend/server.py on 127.0.0.1, HTTP and HTTPS on ephemeral ports; stopped when destroyed
// (and when the test process dies: the double exits when its standard input closes).
class TestBackend {
 public:
  TestBackend();
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  // The self-signed certificate of the HTTPS port (PEM file).
  std::filesystem::path cert_file() const { return dir_.path() / "cert.pem"; }

  // POST /_control/script: {"method","path","status","json"|"text"|"body_b64","headers","delay","close","times"}.
  void script(const nlohmann::json& body);
  void clear_scripts();
  // POST /_control/state: account, qualities, min_version, livekit_url, livekit_api_key, livekit_api_secret,
  // ice_servers, p2p.
  void set_state(const nlohmann::json& body);
  nlohmann::json state();
  void reset();
  // Requests received (optionally only those with this raw path), waiting up to `wait` for `count`.
  nlohmann::json requests(std::optional<std::string> path = std::nullopt,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(0), int count = 1);

  // Control call: method and path under the HTTP port, optional JSON body; returns the reply's JSON.
  nlohmann::json control(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt);

 private:
  TempDir dir_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

// The first value of a recorded request's header (case-insensitive name), none when absent.
std::optional<std::string> header_of(const nlohmann::json& recorded, const std::string& name);

// Standard base64 with padding (for "body_b64" in scripts).
std::string base64(std::string_view bytes);

// A loopback port where nothing listens.
int closed_port();

struct ProcessResult {
  int exit_code = -1;  // -1: killed or did not end in time
  std::string out;
  std::string err;
};
// Runs a program with the environment (`env` overrides; a value of nullopt removes the variable).
ProcessResult run_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                          const std::map<std::string, std::optional<std::string>>& env,
                          std::chrono::seconds limit = std::chrono::seconds(60));

// The built program and the source tree's testbed folder.
std::filesystem::path host_binary();
std::filesystem::path testbed_dir();

}  // namespace dc::testing
