/*
 * Starts the Python viewer with its stdin and stdout on two pipes and exchanges one JSON object
 * per line. Incoming bytes collect in buffer_; read cuts lines from it and records each parsed
 * message, and wait_for and report are built on read. The destructor asks the child to quit, then
 * kills it if it lingers, so no process is left behind.
 */
#include "rtc/testkit/viewer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace dc::rtc::testkit {

namespace {
std::string script_path() {
  const char* top = std::getenv("DC_SOURCE_DIR");
  // A variable that is set but empty counts as unset.
  std::string dir = top && *top ? top : DC_SOURCE_TREE;
  return dir + "/testbed/viewer/viewer.py";
}
}  // namespace

ViewerProcess::ViewerProcess(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own stdin open and never see its end. The dup2 copies on 0 and 1 lose the flag and survive the
  // exec.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Unbuffered output (-u) makes each line reach the pipe at once instead of waiting in Python's
  // buffer.
  std::vector<std::string> argv_s = {"/usr/bin/python3", "-u", script_path()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change until the spawn is done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn do visualizador falhou");
  in_ = to_child[1];
  out_ = from_child[0];
}

ViewerProcess::~ViewerProcess() {
  if (in_ >= 0) {
    send({{"cmd", "quit"}});
    ::close(in_);
  }
  if (pid_ > 0) {
    // Give it a moment to close its connection, then make sure it is gone.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

void ViewerProcess::send(const nlohmann::json& message) {
  std::string line = message.dump() + "\n";
  size_t off = 0;
  // A pipe may take only part of a long line, so the rest is written from the offset. With SIGPIPE
  // ignored, a dead child shows up as a failed write and the message is dropped silently.
  while (off < line.size()) {
    ssize_t n = ::write(in_, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<nlohmann::json> ViewerProcess::read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the deadline is checked, so several messages from one chunk
    // come out without another poll.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      // Lines that are not JSON, such as stray prints, are skipped and not recorded.
      if (j.is_discarded()) continue;
      seen_.push_back(j);
      return j;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Time-out or interruption: the top of the loop decides by the deadline whether to go on.
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // End of output or a read error; an unfinished last line stays in buffer_.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> ViewerProcess::wait_for(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all skipped messages, so a chatty viewer cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = read(left);
    if (!m) return std::nullopt;
    if (m->value("type", "") == type) return m;
  }
}

std::optional<nlohmann::json> ViewerProcess::report(std::chrono::milliseconds timeout) {
  send({{"cmd", "report"}});
  return wait_for("report", timeout);
}

}  // namespace dc::rtc::testkit
