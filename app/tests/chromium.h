// Headless Chromium for tests that open a page of the testbed backend.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/support/testbed.h"

namespace dc::testing {

// Headless Chromium in its own process group, stopped with the test.
class Chromium {
 public:
  explicit Chromium(const std::string& url) {
    // A private profile keeps the run apart from the user's own browser data and from other
    // instances.
    const std::string profile = "--user-data-dir=" + dir_.path().string();
    std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--disable-extensions", "--allow-loopback-in-peer-connection",
                                     "--autoplay-policy=no-user-gesture-required", "--remote-debugging-port=0",
                                     profile, url};
    // The pointers refer to the strings in args, which must not change until the spawn is done.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, so the destructor
    // can signal the browser's helper processes as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "chromium", &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Chromium() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // Allows up to 50 × 100 ms, about 5 seconds, for an orderly exit before the forced kill.
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Only says that the process was spawned, not that the page has loaded.
  bool started() const { return pid_ > 0; }

 private:
  // Members are destroyed after the destructor's body, so the profile directory outlasts the
  // browser.
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace dc::testing
