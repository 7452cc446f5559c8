// The whole browser sign-in against the testbed backend, with a real headless Chromium as the browser.
#include "app/auth.h"

#include "app/tests/support/testbed.h"
#include "base/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using LoginResult = std::variant<dc::backend::Session, std::string>;

// Runs the browser sign-in from end to end and checks what the user, the backend and the log see
// of it. The fixture starts a testbed backend and points the browser launcher at a headless
// script; begin() prepares a login and start() runs complete_login on the runtime and returns a
// future. The tests then compare the result with the page shown and the requests the backend
// received. Env changes the process environment for this and puts the old values back when it is
// destroyed.
class Env {
 public:
  void set(const char* k, std::optional<std::string> v) {
    const char* old = std::getenv(k);
    // The old value is copied, since the pointer from getenv may not survive the setenv below. An
    // unset variable is saved as nullopt and so is unset again later.
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) setenv(k, v->c_str(), 1);
    else unsetenv(k);
  }
  ~Env() {
    // Going backwards matters when a variable was set twice. BROWSER is set in SetUp and again in
    // two tests: the script's path comes back first, then the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A plain connect to the loopback address: it succeeds only while something listens on the port,
// so false after a sign-in means the listener was closed.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    config = dc::backend::BackendConfig::make(server.http_base());
    // xdg-open without a desktop hands the URL to $BROWSER.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("XDG_CURRENT_DESKTOP", std::nullopt);
    env.set("DESKTOP_SESSION", std::nullopt);
    env.set("BROWSER", (dc::testing::testbed_dir() / "browser" / "open-headless").string());
    // dom() reads the final page from this file, and TearDown reads the process group to kill from
    // the next one.
    env.set("DC_BROWSER_DOM", (dir / "dom.html").string());
    env.set("DC_BROWSER_PIDFILE", (dir / "browser.pid").string());
    // Chromium's profile goes under the test's folder, removed even when the browser is killed.
    fs::create_directories(dir / "tmp");
    env.set("TMPDIR", (dir / "tmp").string());
    server.control("POST", "/_control/signin", nlohmann::json{{"strict", true}});
  }
  void TearDown() override {
    std::ifstream in(dir / "browser.pid");
    int pgid = 0;
    // A negative id signals the whole process group, so the browser's child processes end too. The
    // test for more than 1 matters because kill(-1) would reach every process the user may signal.
    // Without a pid file the read fails and nothing is killed.
    if (in >> pgid && pgid > 1) ::kill(-pgid, SIGKILL);
  }

  // The login is moved into the coroutine, so a test has to copy the port, verifier or state it
  // needs beforehand. The work runs on the runtime's threads while the test blocks on the future.
  std::future<LoginResult> start(dc::auth::PendingLogin login, dc::auth::ListenerLimits limits = {}) {
    return dc::asio::co_spawn(rt.executor(), dc::auth::complete_login(config, std::move(login), limits),
                              dc::asio::use_future);
  }
  dc::auth::PendingLogin begin() {
    auto r = dc::auth::begin_login(config.web_base);
    // If begin_login returned its other alternative, std::get throws and the test fails here.
    return std::move(std::get<dc::auth::PendingLogin>(r));
  }
  // The final page Chromium showed.
  std::string dom() {
    // 1200 rounds of 50 ms wait up to 60 s for the page. If it never comes the text is empty, and
    // the searches in it fail.
    for (int i = 0; i < 1200 && !fs::exists(dir / "dom.html"); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(dir / "dom.html");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  nlohmann::json done_page_visit() {
    auto seen = server.requests("/app/pronto", 60s);
    // With no visit this is a null JSON value; looking up "query" in it gives null, so the
    // comparison fails without a crash.
    return seen.empty() ? nlohmann::json() : seen.back();
  }
  // Nothing secret in any log line.
  void expect_no_secrets(const std::vector<std::string>& secrets) {
    // Empty strings are left out because find("") matches at position 0 of every message.
    // exchanged_code() returns one when no exchange took place.
    for (const auto& r : logs.records())
      for (const auto& s : secrets)
        if (!s.empty()) {
          EXPECT_EQ(r.message.find(s), std::string::npos) << r.message;
        }
  }
  std::string exchanged_code() {
    auto seen = server.requests("/api/app/token");
    if (seen.empty()) return {};
    return nlohmann::json::parse(seen.back()["body"].get<std::string>())["code"];
  }

  // Members are destroyed in reverse order: the runtime goes before the environment is restored,
  // and the folder is removed only after that, so sign-in work never sees the old variables.
  dc::testing::TestBackend server;
  dc::testing::TempDir dir;
  dc::backend::BackendConfig config;
  Env env;
  dc::Runtime rt{2, 2};
  dc::log::Capture logs;
};

TEST_F(BrowserSignIn, ChromiumCompletesTheSignIn) {
  auto login = begin();
  // Copied now because the login is moved into start() below.
  const auto verifier = login.verifier, state = login.state;
  const auto port = login.port;
  auto result = start(std::move(login)).get();
  ASSERT_TRUE(std::holds_alternative<dc::backend::Session>(result)) << std::get<std::string>(result);
  const auto& session = std::get<dc::backend::Session>(result);
  // rfind with position 0 looks only at the beginning, so this is a prefix test.
  EXPECT_EQ(session.token.rfind("sessao-", 0), 0u);
  EXPECT_EQ(session.account.id, 42);
  EXPECT_EQ(session.account.name, "Ana Teste");

  auto visit = done_page_visit();
  // An empty query marks success; the cancelled and failed sign-ins reach the same page with
  // r=cancelado and r=erro.
  EXPECT_EQ(visit["query"], "");
  EXPECT_NE(dom().find("Login concluído"), std::string::npos);
  auto info = server.control("GET", "/_control/signin");
  EXPECT_EQ(info["exchanged"], 1);
  EXPECT_EQ(info["refused"], 0);
  EXPECT_EQ(info["last_device_name"].get<std::string>().rfind("Linux \u00b7 ", 0), 0u);
  // The code exchange carries exactly the three members, in this order.
  auto body = server.requests("/api/app/token").back()["body"].get<std::string>();
  EXPECT_EQ(body.rfind("{\"code\":\"", 0), 0u) << body;
  EXPECT_NE(body.find("\",\"device_name\":\"Linux \u00b7 "), std::string::npos) << body;
  // The closing brace in the pattern shows that the verifier is the last member of the body.
  EXPECT_NE(body.find("\",\"verifier\":\"" + verifier + "\"}"), std::string::npos) << body;
  // The listener is gone once the sign-in ended.
  EXPECT_FALSE(port_accepts(port));
  expect_no_secrets({verifier, state, session.token, exchanged_code()});
}

TEST_F(BrowserSignIn, CancelledInTheBrowser) {
  server.control("POST", "/_control/signin", nlohmann::json{{"mode", "error"}});
  auto result = start(begin()).get();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "o login foi cancelado no navegador");
  EXPECT_EQ(done_page_visit()["query"], "r=cancelado");
  EXPECT_NE(dom().find("Login cancelado"), std::string::npos);
  // A cancelled sign-in has no code to exchange, so the token endpoint must not be called.
  EXPECT_TRUE(server.requests("/api/app/token").empty());
}

TEST_F(BrowserSignIn, FailedExchangesEndOnTheErrorPage) {
  // A refusal by the backend, and a verifier that does not match the challenge sent to the web site.
  for (bool wrong_verifier : {false, true}) {
    server.reset();
    // Strict mode is set again after the reset, as SetUp does, before the next sign-in begins.
    server.control("POST", "/_control/signin", nlohmann::json{{"strict", true}});
    // Without this, the second pass would find the first pass's page at once and never wait for
    // its own.
    fs::remove(dir / "dom.html");
    if (!wrong_verifier)
      server.script({{"method", "POST"}, {"path", "/api/app/token"}, {"status", 400},
                     {"json", {{"error", "código expirado"}}}, {"times", 1}});
    auto login = begin();
    // The verifier is swapped after begin_login has made the login, so the backend gets one that
    // doesn't fit the challenge and answers with its own error text.
    if (wrong_verifier) login.verifier = dc::auth::random_token(32);
    auto result = start(std::move(login)).get();
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              wrong_verifier ? "o backend recusou a operação: verificador não confere (HTTP 400)"
                             : "o backend recusou a operação: código expirado (HTTP 400)");
    EXPECT_EQ(done_page_visit()["query"], "r=erro");
    EXPECT_NE(dom().find("Não foi possível entrar"), std::string::npos);
  }
}

TEST_F(BrowserSignIn, NoCallbackInTimeAndABrokenLauncher) {
  // The command "false" exits with a failure, so the launch is reported as failed. That only gives
  // a warning; the sign-in goes on waiting and ends by the 300 ms limit.
  env.set("BROWSER", "false");
  auto login = begin();
  auto port = login.port;
  dc::auth::ListenerLimits limits;
  limits.overall = 300ms;
  auto result = start(std::move(login), limits).get();
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "o login não terminou a tempo; tente de novo");
  EXPECT_FALSE(port_accepts(port));
  bool warned = false;
  // The |= keeps an earlier match while the later records are read.
  for (const auto& r : logs.records())
    warned |= r.level == dc::log::Level::Warn && r.target == "app::auth" &&
              r.message.rfind("não foi possível abrir o navegador: ", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST_F(BrowserSignIn, AbortingClosesTheListenerWithoutAResult) {
  // The command "true" succeeds without opening anything, so no callback arrives and the sign-in
  // stays waiting until it is aborted.
  env.set("BROWSER", "true");
  auto login = begin();
  auto port = login.port;
  dc::asio::cancellation_signal cancel;
  std::promise<bool> finished;
  dc::asio::co_spawn(rt.executor(), dc::auth::complete_login(config, std::move(login)),
                     dc::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ep, LoginResult r) {
                       if (!ep) ADD_FAILURE() << "result: " << (r.index() == 1 ? std::get<1>(r) : "session");
                       finished.set_value(ep != nullptr);
                     }));
  // Let it reach the wait for the callback, then abort.
  std::this_thread::sleep_for(300ms);
  // Coroutines started with co_spawn react only to terminal cancellation by default, so this type
  // is needed. The signal is emitted on the runtime's executor, not on the test's thread.
  dc::asio::post(rt.executor(), [&] { cancel.emit(dc::asio::cancellation_type::terminal); });
  auto f = finished.get_future();
  // The bounded wait turns an abort that has no effect into a failure after 30 s instead of a
  // hang.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());  // ended by the abort, not with a result
  EXPECT_FALSE(port_accepts(port));
}

}  // namespace
