/*
 * Gives tests temporary folders, whole-file reading and writing, a scriptable backend process and
 * a way to run a program and collect its output. TestBackend starts a Python server, waits for it
 * to publish its ports in files, and then sends its scripting, state and request queries through
 * control() over HTTP. run_program merges environment changes, forks, polls for the end and reads
 * the output back from files. Both keep their working files in a TempDir that disappears with its
 * owner.
 */
#include "app/tests/support/testbed.h"

#include "app/backend/http_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dc::testing {

using namespace std::chrono_literals;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in this buffer, so the string must be writable and is
  // copied to path_ afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "dc-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which matters in a
  // destructor, where an escaping exception would end the process.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string. Callers that poll, such as the /proc
// check in the startup tests, then simply find no match and try again.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::filesystem::path host_binary() { return DC_HOST_BINARY; }
std::filesystem::path testbed_dir() { return DC_TESTBED_DIR; }

namespace {

std::shared_ptr<backend::HttpClient> control_client() {
  // Created on first use and shared by all TestBackend objects in the process.
  static auto c = backend::HttpClient::create(backend::ClientOptions{10s, 60s, 0ms});
  return c;
}

}  // namespace

TestBackend::TestBackend() {
  auto port_file = dir_ / "port";
  auto tls_file = dir_ / "tls-port";
  std::string script = (testbed_dir() / "backend" / "server.py").string();
  // Port 0 lets the system choose free ports, so test processes running side by side do not
  // collide. The server reports the chosen numbers through the two port files.
  std::vector<std::string> args = {"/usr/bin/python3", script, "--host", "127.0.0.1", "--port", "0", "--tls-port", "0",
                                   "--port-file", port_file.string(), "--tls-port-file", tls_file.string(),
                                   "--cert-out", cert_file().string(), "--exit-on-stdin-eof"};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, closing ours
  // would not give it end of file on stdin. The dup2 to descriptor 0 clears the flag on the read
  // end it needs.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string log = (dir_ / "server.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above, because stderr copies whatever descriptor 1 refers to at that
  // moment.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    throw std::runtime_error("could not start the testbed backend");
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  // Waits up to 600 * 50 ms, about 30 seconds. Each round also checks whether the process has
  // ended, so a startup crash is reported at once together with its log.
  for (int i = 0; i < 600 && !std::filesystem::exists(port_file); ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the testbed backend ended at start: " + read_file(dir_ / "server.log"));
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!std::filesystem::exists(port_file)) throw std::runtime_error("the testbed backend did not start");
  http_port_ = std::stoi(read_file(port_file));
  https_port_ = std::stoi(read_file(tls_file));
}

// Closing stdin gives the server its end of file and SIGTERM follows. It then has 100 * 20 ms,
// about 2 seconds, before SIGKILL. Each path ends with a successful wait, so no zombie stays
// behind.
TestBackend::~TestBackend() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

// A method other than GET or DELETE is sent as POST. The call throws when there is no reply, the
// body breaks off, or the status is not 200. The reply must also be JSON, since parsing an empty
// body throws.
nlohmann::json TestBackend::control(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body) {
  backend::HttpRequest r;
  r.method = method == "GET" ? backend::Method::Get : method == "DELETE" ? backend::Method::Delete : backend::Method::Post;
  r.url = http_base() + path;
  if (body) {
    r.body = body->dump();
    r.headers.emplace_back("Content-Type", "application/json");
  }
  auto reply = control_client()->perform(r);
  if (!reply || reply->body_error || reply->head.status != 200) throw std::runtime_error("control call failed: " + path);
  return nlohmann::json::parse(reply->body);
}

void TestBackend::script(const nlohmann::json& body) { control("POST", "/_control/script", body); }
void TestBackend::clear_scripts() { control("DELETE", "/_control/script"); }
void TestBackend::set_state(const nlohmann::json& body) { control("POST", "/_control/state", body); }
nlohmann::json TestBackend::state() { return control("GET", "/_control/state"); }
void TestBackend::reset() { control("POST", "/_control/reset"); }

nlohmann::json TestBackend::requests(std::optional<std::string> path, std::chrono::milliseconds wait, int count) {
  // The wait is sent in seconds: 1500 ms becomes 1.500000. Dividing by 1000.0 keeps the fraction
  // that integer division would lose.
  std::string q = "/_control/requests?count=" + std::to_string(count) + "&wait=" + std::to_string(wait.count() / 1000.0);
  if (path) {
    std::string enc;
    // Unsigned bytes are needed because isalnum is undefined for negative values. A space becomes
    // %20, and a two-byte character becomes two escapes, such as %C3%A9.
    for (unsigned char c : *path) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
        enc.push_back(static_cast<char>(c));
      } else {
        // Holds the percent sign, two hex digits and the terminating zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        enc += buf;
      }
    }
    q += "&path=" + enc;
  }
  return control("GET", q);
}

// Each header is a [name, value] pair. Names match without regard to case, and the first match
// wins when a header is repeated.
std::optional<std::string> header_of(const nlohmann::json& recorded, const std::string& name) {
  for (const auto& h : recorded.at("headers")) {
    std::string k = h.at(0).get<std::string>();
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return h.at(1).get<std::string>();
  }
  return std::nullopt;
}

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts stop bytes from 0x80 up from being sign-extended and spilling into their
    // neighbours' bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One or two bytes may remain; the missing bits are zero and "=" fills the group. "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Binding with port 0 makes the system choose a number, which getsockname reads back. The socket
// never listens, and closing it releases the port, so connections are refused as long as nobody
// else takes it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Output goes to files, so a talkative program cannot block on a full pipe. A relative program
// path is resolved from cwd, because chdir comes before execve. Death by signal gives -1; after a
// timeout the process is killed and exit_code keeps its initial value.
ProcessResult run_program(const std::filesystem::path& program, const std::filesystem::path& cwd,
                          const std::map<std::string, std::optional<std::string>>& env, std::chrono::seconds limit) {
  TempDir io;
  auto out_path = io / "out";
  auto err_path = io / "err";
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    // Splits at the first "=", so values may contain more of them.
    auto eq = s.find('=');
    if (eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken in a second loop, once env_strings has stopped growing, since a
  // reallocation would invalidate them. Everything is built before fork, so the child has no
  // memory to allocate.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  char* argv[] = {prog.data(), nullptr};

  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(prog.c_str(), argv, envp.data());
    // _exit skips the exit handlers and buffered output copied from the parent. Status 127 means
    // the program could not be started, and 126 that the folder could not be entered.
    _exit(127);
  }
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Read after the process has been reaped, so both files hold all that it wrote.
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

}  // namespace dc::testing
