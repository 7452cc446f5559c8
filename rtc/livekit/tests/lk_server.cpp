/*
 * Runs a Python signalling server as a child process and talks to its control API over HTTP. The
 * constructor forks the child, collects the KEY=value lines it prints until the ready line, and
 * takes the control host and port from them. Requests build on those two values, so they make
 * sense only once ok() is true. Closing the child's stdin is the request to exit, and the
 * destructor kills it if that takes too long. Startup trouble becomes a test failure, while
 * connection errors in a request are thrown.
 */
#include "rtc/livekit/tests/lk_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace dc::rtc::livekit::testing {
namespace {
namespace beast = boost::beast;
namespace http = beast::http;

// The environment variable wins over the path compiled in, so a built test can be pointed at
// another source tree.
std::string source_dir() {
  if (const char* d = std::getenv("DC_SOURCE_DIR")) return d;
  return DC_SOURCE_TREE;
}
}  // namespace

LkServer::LkServer(const std::vector<std::string>& extra_args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  std::string script = source_dir() + "/testbed/lk/server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, "--api-key", api_key(), "--exit-on-stdin-eof",
                                   "--ping-interval", "1", "--ping-timeout", "4"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // Everything the child needs is built before the fork: other threads may hold the allocator's lock then,
  // and the child may only make async-signal-safe calls until it execs.
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change from here until the
  // exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // The inherited value is skipped so that the one appended below is the only entry of that
    // name.
    if (std::string_view(*e).starts_with("LK_API_SECRET=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("LK_API_SECRET=" + api_secret());
  std::vector<char*> envp;
  // Taken only after env_text is complete, since a growing vector may move its strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept its copy of the write end, its own stdin would never reach end of file.
    close(in[1]);
    close(out[0]);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit leaves out the exit handlers and stdio buffers copied
    // from the test process.
    _exit(127);
  }
  close(in[0]);
  // With the parent's write end closed, read returns 0 once the child is gone, so a crash at
  // startup ends the wait before the deadline.
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  std::string buffer;
  // Loading aiortc takes a while on a busy machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The whole buffer is searched because the marker may be split between two reads. Reading stops
  // at this line, so the values the tests need must be printed before it.
  while (buffer.find("LK_READY=1\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    auto n = read(stdout_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  size_t pos = 0;
  while (pos < buffer.size()) {
    auto end = buffer.find('\n', pos);
    if (end == std::string::npos) break;
    auto line = buffer.substr(pos, end - pos);
    auto eq = line.find('=');
    // Splits at the first '=', so a value may itself contain one.
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  ready_ = env_.count("LK_READY") && env_.count("LK_CONTROL");
  if (!ready_) {
    ADD_FAILURE() << "testbed/lk did not start";
    return;
  }
  // http://127.0.0.1:PORT/_control
  auto control = env_["LK_CONTROL"];
  auto host_start = control.find("://") + 3;
  auto path_start = control.find('/', host_start);
  auto hostport = control.substr(host_start, path_start - host_start);
  control_host_ = hostport.substr(0, hostport.rfind(':'));
  control_port_ = hostport.substr(hostport.rfind(':') + 1);
}

// Polls 50 times at 100 ms, about five seconds, before SIGKILL. Both ways out reap the child, so
// no zombie stays behind.
LkServer::~LkServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(100000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

static nlohmann::json request(const std::string& host, const std::string& port, http::verb verb,
                              const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  boost::asio::ip::tcp::resolver resolver(io);
  stream.expires_after(std::chrono::seconds(40));
  stream.connect(resolver.resolve(host, port));
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, host);
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // Exceptions are off: a body that is not JSON gives a discarded value, and an HTTP error still
  // returns what was parsed.
  auto parsed = nlohmann::json::parse(res.body(), nullptr, false);
  if (res.result_int() >= 400) ADD_FAILURE() << target << ": HTTP " << res.result_int() << " " << res.body();
  return parsed;
}

nlohmann::json LkServer::get(const std::string& path_and_query) {
  return request(control_host_, control_port_, http::verb::get, "/_control" + path_and_query, "");
}

nlohmann::json LkServer::post(const std::string& path, const nlohmann::json& body) {
  return request(control_host_, control_port_, http::verb::post, "/_control" + path, body.dump());
}

std::string LkServer::token(const std::string& identity, const std::string& room, const nlohmann::json& extra) {
  nlohmann::json body = {{"identity", identity}, {"room", room}};
  // Fields in extra replace identity or room when they share the name. The default argument is
  // null, which update would reject, hence the check.
  if (extra.is_object()) body.update(extra);
  auto r = post("/token", body);
  // An object without a token gives an empty string; a reply that is not an object makes value()
  // throw.
  return r.value("token", "");
}

}  // namespace dc::rtc::livekit::testing
