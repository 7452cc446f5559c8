/*
 * Starts the desktop's launcher as a child process and polls it until it ends or the time is up.
 * Each outcome other than exit code 0 becomes a text for the caller.
 */
#include "app/platform/launcher.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace dc::platform {

std::optional<std::string> open_url(const std::string& url, std::chrono::milliseconds wait) {
  std::string program = "xdg-open";
  // The URL is one argument of its own, so no shell interprets its characters. The list must end
  // with null.
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher gets no input; its output goes where ours goes.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group, so that a terminal's signals meant for us do not reach the browser.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group named after the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return fmt::format("{}: {}", program, std::strerror(rc));

  auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child runs. The child is asked before the clock, so even a zero
    // wait gets one check.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return fmt::format("{}: {}", program, std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Reap it later without holding up the caller.
      std::thread([pid] {
        // Own status variable and copied pid: the detached thread outlives this call's locals. The
        // launcher is not killed and may still open the page.
        int s;
        waitpid(pid, &s, 0);
      }).detach();
      return fmt::format("{} não respondeu a tempo", program);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) return fmt::format("{} terminou com o código {}", program, WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("{} terminou pelo sinal {}", program, WTERMSIG(status));
  return fmt::format("{} terminou de forma inesperada", program);
}

}  // namespace dc::platform
