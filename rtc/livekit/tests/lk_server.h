// Runs testbed/lk (the LiveKit-protocol test server) for a test and talks to its control API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace dc::rtc::livekit::testing {

class LkServer {
 public:
  // Starts the server on ephemeral ports and waits for its ready line; fails the test when it does not start.
  explicit LkServer(const std::vector<std::string>& extra_args = {});
  ~LkServer();
  LkServer(const LkServer&) = delete;
  LkServer& operator=(const LkServer&) = delete;

  bool ok() const { return ready_; }
  const std::string& url() const { return env_.at("LK_URL"); }          // wss://localhost:PORT
  const std::string& plain_url() const { return env_.at("LK_URL_PLAIN"); }
  const std::string& ca_file() const { return env_.at("LK_CA_FILE"); }
  // The test server's own key pair (dev defaults, for a double that mints tokens the server accepts).
  static std::string api_key() { return "testkey"; }
  static std::string api_secret() { return "testsecret-0123456789-abcdef"; }

  // A token for `identity` in `room` (extra fields merged into the request).
  std::string token(const std::string& identity, const std::string& room, const nlohmann::json& extra = {});

  nlohmann::json get(const std::string& path_and_query);
  nlohmann::json post(const std::string& path, const nlohmann::json& body);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool ready_ = false;
  std::map<std::string, std::string> env_;
  std::string control_host_;
  std::string control_port_;
};

}  // namespace dc::rtc::livekit::testing
