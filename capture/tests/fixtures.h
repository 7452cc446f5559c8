// Private X and sound servers and helper processes for the capture tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dc::capture::testing {

// A child process, killed (and reaped) when this object goes away or its parent dies.
class Child {
 public:
  Child() = default;
  // Starts `argv` with stdin and stdout as pipes when `pipes` is set.
  static Child spawn(const std::vector<std::string>& argv, bool pipes = false,
                     const std::vector<std::string>& extra_env = {});
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  void kill();
  // One line to the child's stdin; one line from its stdout (nullopt on time-out or end).
  bool send(const std::string& line);
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A private temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A private Xvfb (and optionally openbox) whose display is exported as DISPLAY.
class XServer {
 public:
  explicit XServer(int width = 1920, int height = 1080, bool window_manager = true);
  ~XServer();
  const std::string& display() const { return display_; }
  void kill_server();

 private:
  Child xvfb_;
  Child wm_;
  std::string display_;
};

// A private PulseAudio daemon with null sinks, exported as PULSE_SERVER.
class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  const std::string& server() const { return server_; }
  // pactl with the given arguments against this server; its output.
  std::string pactl(const std::string& args);
  void kill_server();

 private:
  TempDir dir_;
  Child daemon_;
  std::string server_;
};

// Path of a helper program built beside the tests.
std::string helper(const std::string& name);

// The test window process: a line protocol on stdin (see test_window.cpp).
class TestWindows {
 public:
  TestWindows();
  // Sends one command, returns the reply line (a window id for "create").
  std::string command(const std::string& line);
  uint64_t create(const std::string& args);
  pid_t pid() const { return child_.pid(); }
  void kill() { child_.kill(); }

 private:
  Child child_;
};

// The test pattern pixel (BGRA as a little-endian word, alpha 255) of a seed at (x, y).
uint32_t pattern_pixel(uint32_t seed, uint32_t x, uint32_t y);

void sleep_20ms();

// Polls `pred` every 20 ms until it holds or `timeout` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    sleep_20ms();
  }
  return pred();
}

}  // namespace dc::capture::testing
