/*
 * Runs the helper processes the capture tests talk to. Child owns one forked process with its
 * pipes, and the X server, sound server and test window fixtures are built on it, so destroying a
 * fixture kills its processes. The two server constructors block until the server really answers,
 * or throw. They publish its address through setenv, which is process-wide state: the latest
 * server wins, and children spawned afterwards inherit it. An XServer must therefore exist before
 * TestWindows starts its helper, which finds its display that way.
 */
#include "capture/tests/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dc::capture::testing {

void sleep_20ms() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Each channel wraps at 256. Seed 1 at (10, 20) gives r = 30 + 40 = 0x46, g = 100 + 7 = 0x6B and b
// = (10 ^ 20) + 1 = 0x1F, so 0xFF466B1F. The window helper carries the same formula without the
// alpha, and the two must change together.
uint32_t pattern_pixel(uint32_t seed, uint32_t x, uint32_t y) {
  uint32_t r = (x * 3 + seed * 40) & 0xFF;
  uint32_t g = (y * 5 + seed * 7) & 0xFF;
  uint32_t b = ((x ^ y) + seed) & 0xFF;
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

Child Child::spawn(const std::vector<std::string>& argv, bool pipes, const std::vector<std::string>& extra_env) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other children. dup2 below clears the flag on the copies at
  // 0 and 1, so those alone survive this child's exec.
  if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) throw std::runtime_error("pipe");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The key keeps its '=', so an extra "HOME=/x" replaces HOME but leaves a variable such as
    // HOMEPAGE alone.
    std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || x.rfind(key, 0) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& e : extra_env) env_strings.push_back(e);
  // The pointer arrays are built before fork, because allocating in the child of a multi-threaded
  // process can deadlock. They point into argv and env_strings, so neither may change from here
  // on.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child has already been given a new parent and must leave by itself.
    if (getppid() != parent) _exit(1);
    // A group of its own lets kill() reach the processes this child starts as well.
    setpgid(0, 0);
    if (pipes) {
      dup2(in[0], 0);
      dup2(out[1], 1);
    } else {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
    }
    execve(args[0], args.data(), env.data());
    // Reached only when execve failed. This second try looks a bare program name up in PATH.
    execvpe(args[0], args.data(), env.data());
    _exit(127);
  }
  Child c;
  c.pid_ = pid;
  if (pipes) {
    // The parent drops the child's ends. If it kept out[1] open, read_line() would never see the
    // end of the output after the child exits.
    close(in[0]);
    close(out[1]);
    c.in_ = in[1];
    c.out_ = out[0];
  }
  return c;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_), buffer_(std::move(o.buffer_)) {
  // The emptied source must not kill the process or close the pipes it gave away when it is
  // destroyed.
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    buffer_ = std::move(o.buffer_);
    o.pid_ = -1;
    o.in_ = o.out_ = -1;
  }
  return *this;
}

Child::~Child() { kill(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // The process is reaped here and its pid may be reused, so it is forgotten and a later kill()
    // cannot hit a stranger. The pipes stay open, so remaining output can still be read.
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::kill() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
  // The guard matters: with pid_ at -1 the plain kill would signal every process this user may
  // signal. The group goes first; the second call covers a child that has not reached setpgid yet.
  // waitpid then leaves no zombie.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

bool Child::send(const std::string& line) {
  std::string l = line + "\n";
  return in_ >= 0 && write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered data is looked at before the clock, so a line already received is returned even
    // with a zero timeout. After reading "ok\ner" the call returns "ok" and keeps "er" for the
    // next one.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll that timed out or was interrupted goes round again, where the remaining time is
    // worked out afresh.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dc-capture-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl itself.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

XServer::XServer(int width, int height, bool window_manager) {
  int fds[2];
  if (pipe2(fds, 0) != 0) throw std::runtime_error("pipe");
  // With -displayfd the server picks a free display number itself and writes it to the pipe once
  // it accepts connections. -noreset keeps its state when the last client disconnects.
  std::vector<std::string> argv = {"/usr/bin/Xvfb",   "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "-nolisten",        "tcp",        "-noreset"};
  // The write end must survive exec: spawn with it inherited.
  xvfb_ = Child::spawn(argv);
  // With our write end closed, read() returns 0 if Xvfb exits early, and the loop stops instead of
  // waiting out the 30 seconds.
  close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char c;
      ssize_t n = read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      number += c;
    }
  }
  close(fds[0]);
  // Throwing here skips ~XServer, but the members already built are destroyed and so still kill
  // their processes.
  if (number.empty()) throw std::runtime_error("Xvfb não iniciou");
  display_ = ":" + number;
  // Must come before openbox is spawned, since spawn() copies the environment at that moment.
  setenv("DISPLAY", display_.c_str(), 1);
  if (window_manager) {
    wm_ = Child::spawn({"/usr/bin/openbox", "--sm-disable"});
    // Ready when a probe window gets managed (mapped with WM_STATE); map requests sent while the
    // window manager is still starting can be lost.
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) throw std::runtime_error("display");
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    bool ready = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      // Each probe gets 25 checks 20 ms apart, about half a second, and is then replaced by a new
      // one whose map request the window manager may catch.
      Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(d, probe);
      XSync(d, False);
      for (int i = 0; i < 25 && !ready; ++i) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, probe, wm_state, 0, 2, False, wm_state, &type, &format, &n, &after, &data) ==
                Success &&
            n > 0) {
          ready = true;
        }
        if (data) XFree(data);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      XDestroyWindow(d, probe);
      XSync(d, False);
    }
    XCloseDisplay(d);
    if (!ready) throw std::runtime_error("openbox não iniciou");
  }
}

XServer::~XServer() {
  wm_.kill();
  xvfb_.kill();
}

void XServer::kill_server() {
  wm_.kill();
  xvfb_.kill();
}

PulseServer::PulseServer() {
  std::string socket = dir_.path() + "/native";
  server_ = "unix:" + socket;
  // No D-Bus (a shared session bus would let only one daemon register) and no X11 autolaunch.
  std::vector<std::string> env = {"HOME=" + dir_.path(), "XDG_RUNTIME_DIR=" + dir_.path(),
                                   "PULSE_RUNTIME_PATH=" + dir_.path(), "PULSE_STATE_PATH=" + dir_.path(),
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "DISPLAY="};
  daemon_ = Child::spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--disallow-exit", "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "--system=no",
                          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                          "--load=module-null-sink sink_name=teste rate=48000 channels=2 format=float32le",
                          },
                         false, env);
  setenv("PULSE_SERVER", server_.c_str(), 1);
  // The socket file can exist before the daemon answers, so pactl must get a reply as well. The
  // pauses alone add up to 10 seconds.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(socket) && pactl("info").find("Server Name") != std::string::npos) {
      pactl("set-default-sink teste");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("PulseAudio não iniciou");
}

// The daemon is stopped in the body, before the member dir_ removes the folder that holds its
// socket and state.
PulseServer::~PulseServer() { daemon_.kill(); }

void PulseServer::kill_server() { daemon_.kill(); }

std::string PulseServer::pactl(const std::string& args) {
  std::string cmd = "PULSE_SERVER=" + server_ + " /usr/bin/pactl " + args + " 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string helper(const std::string& name) {
  const char* dir = std::getenv("DC_BINARY_DIR");
  std::string base = dir ? std::string(dir) + "/capture/tests/" : "./";
  return base + name;
}

TestWindows::TestWindows() { child_ = Child::spawn({helper("capture_test_window")}, true); }

std::string TestWindows::command(const std::string& line) {
  // Commands and replies go in strict turns, since a reply carries nothing that ties it to its
  // command.
  if (!child_.send(line)) throw std::runtime_error("janela de teste não responde");
  auto reply = child_.read_line();
  if (!reply) throw std::runtime_error("janela de teste não respondeu a: " + line);
  return *reply;
}

uint64_t TestWindows::create(const std::string& args) { return std::stoull(command("create " + args)); }

}  // namespace dc::capture::testing
