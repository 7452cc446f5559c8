// Runs the testbed's aiortc viewer (testbed/viewer/viewer.py) as a child process and talks JSON lines
// with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dc::rtc::testkit {

class ViewerProcess {
 public:
  // `args` go to viewer.py (e.g. "--codec", "h264", "--loopback"). The script is found through
  // DC_SOURCE_DIR or the source tree this file was built from.
  explicit ViewerProcess(const std::vector<std::string>& args);
  ~ViewerProcess();
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  void send(const nlohmann::json& message);
  // The next message, or nothing after `timeout` or at the end of the output.
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout);
  // The next message of the given "type", skipping others (kept for `seen()`).
  std::optional<nlohmann::json> wait_for(const std::string& type, std::chrono::milliseconds timeout);
  // Asks for a report and waits for it.
  std::optional<nlohmann::json> report(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::vector<nlohmann::json>& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<nlohmann::json> seen_;
};

}  // namespace dc::rtc::testkit
