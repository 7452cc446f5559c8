/*
 * Tests the browser sign-in: tokens and challenge, parsing of the callback request, the exact
 * replies, the device name, the local listener and the launching of the browser. The parsing tests
 * call pure functions with tables of input. The listener tests run serve_callback on a runtime and
 * talk to it over real loopback sockets, with the outcome arriving through a future. The launcher
 * tests put a fake xdg-open first in PATH. Tests that change the environment do so through
 * EnvGuard, which puts the old values back.
 */
#include "app/auth.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using dc::auth::CallbackOutcome;
using Kind = CallbackOutcome::Kind;
namespace fs = std::filesystem;

// An empty string passes, so the length checks must stand beside this one. Base64 padding with =
// fails it.
bool url_safe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(SignInTokens, LengthsAlphabetAndKnownChallenge) {
  for (int i = 0; i < 20; ++i) {
    auto state = dc::auth::random_token(24);
    // 32 bytes are 256 bits, which take 43 characters of 6 bits without padding; 24 bytes divide
    // evenly into 32 characters.
    auto verifier = dc::auth::random_token(32);
    auto challenge = dc::auth::challenge_for(verifier);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(url_safe(state) && url_safe(verifier) && url_safe(challenge)) << state << verifier << challenge;
  }
  EXPECT_NE(dc::auth::random_token(32), dc::auth::random_token(32));
  // Example pair from the PKCE standard.
  EXPECT_EQ(dc::auth::challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(dc::auth::base64url(""), "");
  // The inputs of one, two and three bytes cover both unpadded tails and a full group. 0xFB splits
  // into 62 and 48, which are - and w; the results also show - and _ in place of + and /.
  EXPECT_EQ(dc::auth::base64url("\xfb"), "-w");
  EXPECT_EQ(dc::auth::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(dc::auth::base64url("\xfb\xff\xbf"), "-_-_");
}

TEST(SignInCallback, ParseTable) {
  // Mixed case, so that the row with s7ate shows the state being compared exactly.
  const std::string st = "S7aTe";
  // A want of {} is the default outcome, expected when the request is to be ignored and the wait
  // continues.
  struct Case {
    std::string request;
    CallbackOutcome want;
  };
  // The rows fix these rules: the last of several state keys counts, values are percent-decoded
  // but keys are not, an error key beats a code even without a value, and an empty code is no
  // code. Method and path must match exactly, while the HTTP version may be absent.
  const std::vector<Case> cases = {
      {"GET /callback?code=abc&state=S7aTe HTTP/1.1\r\nHost: x\r\n\r\n", {Kind::Code, "abc"}},
      {"GET /callback?state=S7aTe&code=abc HTTP/1.1\r\n\r\n", {Kind::Code, "abc"}},
      {"GET /callback?state=bad&code=abc&state=S7aTe HTTP/1.1\r\n\r\n", {Kind::Code, "abc"}},
      {"GET /callback?state=S7aTe&code=abc&state=bad HTTP/1.1\r\n\r\n", {}},
      {"GET /callback?state=S7aTe&code=a+b%2Bc%zz%4", {Kind::Code, "a b+c%zz%4"}},
      {"GET /callback?&&state=S7aTe&&code=x&junk HTTP/1.1\n\n", {Kind::Code, "x"}},
      {"GET /callback?state=S7aTe&error=access_denied&code=abc HTTP/1.1\r\n\r\n", {Kind::Cancelled, ""}},
      {"GET /callback?state=S7aTe&error HTTP/1.1\r\n\r\n", {Kind::Cancelled, ""}},
      {"GET /callback?state=S7aTe&code= HTTP/1.1\r\n\r\n", {}},
      {"GET /callback?state=S7aTe HTTP/1.1\r\n\r\n", {}},
      {"GET /callback?state=S7aTe&co%64e=abc HTTP/1.1\r\n\r\n", {}},
      {"GET /callback?state=s7ate&code=abc HTTP/1.1\r\n\r\n", {}},
      {"GET /callback?code=abc HTTP/1.1\r\n\r\n", {}},
      {"GET /callback HTTP/1.1\r\n\r\n", {}},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", {}},
      {"POST /callback?state=S7aTe&code=abc HTTP/1.1\r\n\r\n", {}},
      {"get /callback?state=S7aTe&code=abc HTTP/1.1\r\n\r\n", {}},
      {"GET/callback?state=S7aTe&code=abc", {}},
      {"", {}},
      // The request line ends at the first line feed.
      {"GET /x HTTP/1.1\r\nGET /callback?state=S7aTe&code=abc HTTP/1.1\r\n\r\n", {}},
      {"GET /callback?state=%53%37aTe&code=%C3%A9 HTTP/1.1\r\n\r\n", {Kind::Code, "\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto got = dc::auth::parse_callback(c.request, st);
    EXPECT_EQ(got, c.want) << c.request;
  }
}

TEST(SignInCallback, ValuesDecodeLossily) {
  // A plus becomes a space and %2B a plus, while malformed or cut-off escapes stay as written
  // instead of failing the whole value.
  EXPECT_EQ(dc::auth::decode_query_value("a+b%2Bc%zz%4"), "a b+c%zz%4");
  EXPECT_EQ(dc::auth::decode_query_value("%"), "%");
  EXPECT_EQ(dc::auth::decode_query_value("%4"), "%4");
  EXPECT_EQ(dc::auth::decode_query_value("%41%4a%4A"), "AJJ");
  EXPECT_EQ(dc::auth::decode_query_value("x%FFy"), "x\xEF\xBF\xBDy");
  // A cut-off but so far valid sequence gives one replacement character. In the surrogate below,
  // A0 cannot follow ED, so the three bytes are replaced one by one.
  EXPECT_EQ(dc::auth::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(dc::auth::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(dc::auth::lossy_utf8("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
}

TEST(SignInCallback, ResponsesAreExact) {
  EXPECT_EQ(dc::auth::redirect_response("http://w/app/pronto?r=erro"),
            "HTTP/1.1 303 See Other\r\nLocation: http://w/app/pronto?r=erro\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
  auto nf = dc::auth::not_found_response();
  auto split = nf.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Keeps the line break of the last header and leaves out the blank line; the body starts after
  // all four characters.
  auto head = nf.substr(0, split + 2);
  auto body = nf.substr(split + 4);
  // The length is counted in bytes, which matters because the accented letters of the page take
  // two each in UTF-8.
  EXPECT_EQ(head, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n");
  for (const char* part : {"lang=\"pt-BR\"", "<title>Link inválido</title>", "<h1>Link inválido</h1>",
                           "<p>Volte ao app e clique em \"Entrar pelo navegador\" de novo.</p>", "#0e1116"})
    EXPECT_NE(body.find(part), std::string::npos) << part;
  EXPECT_EQ(body.find("<script"), std::string::npos);
  EXPECT_EQ(body.find("href"), std::string::npos);
}

// Changes environment variables and restores them at the end of the scope; a null value unsets the
// variable. The environment belongs to the whole process, so a leftover change would reach later
// tests.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) setenv(k, v, 1);
    else unsetenv(k);
  }
  ~EnvGuard() {
    // Backwards, so that a variable set twice ends at its first value: after A, B, C the guard
    // restores B and then A.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
};

TEST(SignInDevice, NameFromEnvironment) {
  {
    EnvGuard env;
    env.set("COMPUTERNAME", "  SALA-02\t");
    env.set("HOSTNAME", "outra");
    EXPECT_EQ(dc::auth::device_name(), "Linux \u00b7 SALA-02");
  }
  {
    EnvGuard env;
    // A name that is empty after trimming counts as absent, so HOSTNAME is used next. Trimming has
    // to know Unicode spaces, not just the ASCII ones.
    env.set("COMPUTERNAME", "\xC2\xA0\xE3\x80\x80");  // Unicode white space only
    env.set("HOSTNAME", "\xE2\x80\x83sala\xC2\xA0");
    EXPECT_EQ(dc::auth::device_name(), "Linux \u00b7 sala");
  }
  {
    EnvGuard env;
    env.set("COMPUTERNAME", "   ");
    env.set("HOSTNAME", " estúdio ");
    EXPECT_EQ(dc::auth::device_name(), "Linux \u00b7 estúdio");
  }
  {
    EnvGuard env;
    // Bytes that are not UTF-8 are passed over too, and with HOSTNAME unset the system's host name
    // is the last resort.
    env.set("COMPUTERNAME", "\xff\xfe");
    env.set("HOSTNAME", nullptr);
    char host[256] = {};
    // The last byte of the zeroed buffer is held back, because a truncated name may come without a
    // terminator.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(dc::auth::device_name(), std::string("Linux \u00b7 ") + host);
  }
}

// A plain blocking client: connects, sends, optionally shuts its side, reads the reply to the end.
struct Client {
  int fd = -1;
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    // Bounds each read to 60 seconds, so a server that never closes fails the test instead of
    // hanging it.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
      // would end the test program. The error is ignored, since the server may rightly close
      // early; the reply decides the test.
      auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes; "<reset>" appended when the connection was reset.
  std::string read_all() {
    std::string out;
    char buf[4096];
    while (true) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      // A read that times out ends up here as well and gets the same mark.
      if (n < 0) {
        out += "<reset>";
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Each test gets a fresh pending login whose listener is already bound, so clients can connect as
// soon as serve() is called.
class CallbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = dc::auth::begin_login("http://127.0.0.1:1");
    ASSERT_TRUE(std::holds_alternative<dc::auth::PendingLogin>(r));
    login = std::move(std::get<dc::auth::PendingLogin>(r));
  }
  // Runs serve_callback on the runtime; the result arrives through the future.
  std::future<std::variant<std::string, dc::auth::LoginError>> serve(dc::auth::ListenerLimits limits) {
    auto ex = rt.executor();
    // The descriptor passes to the acceptor in the coroutine, so a test can call serve() only
    // once. The port and state stay readable in login.
    auto fd = login.listener.release();
    // The lambda is handed over uncalled so that co_spawn keeps its captures alive across
    // suspensions; called here, the coroutine would outlive the closure it refers to.
    return dc::asio::co_spawn(
        ex,
        [ex, fd, limits, state = login.state]() -> dc::awaitable<std::variant<std::string, dc::auth::LoginError>> {
          dc::auth::tcp::acceptor acc(ex, dc::auth::tcp::v4(), fd);
          auto r = co_await dc::auth::serve_callback(acc, state, "http://web/app/pronto", limits);
          // On an error nothing is written here, as serve_callback has answered the browser
          // itself. On success the connection comes back open and the caller owes the reply.
          if (auto* e = std::get_if<dc::auth::LoginError>(&r)) co_return *e;
          auto& got = std::get<dc::auth::CallbackCode>(r);
          co_await dc::auth::write_response(got.connection, dc::auth::redirect_response("http://web/app/pronto"),
                                            limits);
          co_return got.code;
        },
        dc::asio::use_future);
  }
  std::string callback(const std::string& query) { return "GET /callback?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  dc::Runtime rt{1, 1};
  dc::auth::PendingLogin login;
};

TEST_F(CallbackServer, BeginLoginBuildsTheUrlOnTheBoundPort) {
  auto r = dc::auth::begin_login("https://site.example");
  auto& p = std::get<dc::auth::PendingLogin>(r);
  EXPECT_EQ(p.url, "https://site.example/app/entrar?port=" + std::to_string(p.port) + "&state=" + p.state +
                       "&challenge=" + dc::auth::challenge_for(p.verifier));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Asks the socket itself, which shows that it is bound to loopback and not to all interfaces.
  ASSERT_EQ(getsockname(p.listener.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(p.port, 0);
  EXPECT_NE(p.state, login.state);
}

TEST_F(CallbackServer, StrayRequestsGetNotFoundAndTheWaitGoesOn) {
  dc::auth::ListenerLimits limits;
  // Short enough to keep the silent and slow clients quick, yet well above the 50 ms that the
  // request in five pieces takes.
  limits.head_deadline = 300ms;
  auto result = serve(limits);
  auto port = login.port;
  const auto state = login.state;

  auto expect_404 = [&](const std::string& req, const char* what) {
    Client c(port);
    c.send(req);
    auto reply = c.read_all();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found") << what;
    EXPECT_NE(reply.find("Link inválido"), std::string::npos) << what;
  };
  expect_404("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "favicon");
  expect_404("POST /callback?state=" + state + "&code=abc HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "post");
  expect_404(callback("state=wrong&code=abc"), "wrong state");
  expect_404(callback("state=" + state + "&code="), "empty code");
  // Header block in several small pieces, still read to its blank line.
  {
    Client c(port);
    for (std::string piece : {"GET /fav", "icon.ico HT", "TP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
      c.send(piece);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 404 Not Found");
  }
  // Oversized: reading stops near the cap and the request is answered, without exhausting anything.
  {
    Client c(port);
    // No blank line ever comes, and the valid state sits behind 20000 bytes of padding, so the
    // answer shows that the server stops reading before it gets there.
    c.send("GET /callback?code=abc&pad=" + std::string(20000, 'x') + "&state=" + state);
    EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 404 Not Found");
  }
  // A client that never sends is dropped without a reply.
  {
    Client silent(port);
    EXPECT_EQ(silent.read_all(), "");
  }
  // A client that trickles its head slower than the deadline is dropped too.
  {
    Client slow(port);
    std::string got;
    // Reads while the main thread is still sending; got may be looked at only after the join.
    std::thread reader([&] { got = slow.read_all(); });
    const std::string head = callback("state=" + state + "&code=lento");
    // 40 bytes at 20 ms each take 800 ms against a deadline of 300 ms for the whole head. They end
    // inside the state value, so the request is never complete.
    for (std::size_t i = 0; i < head.size() && i < 40; ++i) {
      slow.send(head.substr(i, 1));
      std::this_thread::sleep_for(20ms);
    }
    reader.join();
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << got;
  }
  // A client that closes at once does not stop the loop.
  {
    Client gone(port);
  }
  // Still pending: none of the requests above has finished the login or broken the loop.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

  Client good(port);
  good.send(callback("code=c%C3%B3digo-1&state=" + state));
  auto reply = good.read_all();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 303 See Other");
  EXPECT_NE(reply.find("\r\nLocation: http://web/app/pronto\r\n"), std::string::npos);
  auto r = result.get();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  // The literal is split because d is a hexadecimal digit and would otherwise be read as part of
  // the escape \xB3.
  EXPECT_EQ(std::get<std::string>(r), "c\xC3\xB3" "digo-1");
}

TEST_F(CallbackServer, ErrorKeyCancels) {
  auto result = serve({});
  Client c(login.port);
  // Carries a valid code as well, to show over the socket that the error takes precedence.
  c.send(callback("error=access_denied&state=" + login.state + "&code=abc"));
  auto reply = c.read_all();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 303 See Other");
  EXPECT_NE(reply.find("\r\nLocation: http://web/app/pronto?r=cancelado\r\n"), std::string::npos);
  auto r = result.get();
  ASSERT_TRUE(std::holds_alternative<dc::auth::LoginError>(r));
  EXPECT_EQ(std::get<dc::auth::LoginError>(r).text(), "o login foi cancelado no navegador");
}

TEST(SignInErrors, Texts) {
  using E = dc::auth::LoginError;
  EXPECT_EQ((E{E::Kind::TimedOut, {}}).text(), "o login não terminou a tempo; tente de novo");
  // A local port failure gets a prefix, whereas the backend text below is passed through
  // unchanged.
  EXPECT_EQ((E(E::Kind::LocalPort, "Bad file descriptor")).text(),
            "falha na porta local do login: Bad file descriptor");
  EXPECT_EQ((E(E::Kind::Backend, "o backend recusou a operação: x (HTTP 400)")).text(),
            "o backend recusou a operação: x (HTTP 400)");
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("dc-launcher-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The fake directory comes first and so hides any installed xdg-open; the system directories
    // stay for the programs the code may need.
    env.set("PATH", (dir.string() + ":/usr/bin:/bin").c_str());
  }
  void TearDown() override { fs::remove_all(dir); }
  void fake_launcher(const std::string& script) {
    auto p = dir / "xdg-open";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(p) << "#!/bin/sh\n" << script;
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir;
  EnvGuard env;
};

TEST_F(Launcher, UrlIsOneArgumentAndNoShellRunsIt) {
  // The script writes one line per argument, so a URL that was split would show up as a higher
  // count.
  fake_launcher("for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + (dir / "args").string() + "\"; done\n");
  // Holds command substitution in both forms, an ampersand, a semicolon and a pipe. If a shell
  // interpreted it, the marker file would appear or the recorded text would differ.
  const std::string url = "http://127.0.0.1:9/app/entrar?port=1&state=$(touch " + (dir / "pwned").string() +
                          ")&x=`id`;echo oi|cat";
  EXPECT_EQ(dc::auth::open_browser(url), std::nullopt);
  // Read without waiting, so the test also relies on open_browser returning only after the
  // launcher has finished.
  std::ifstream in(dir / "args");
  std::string line, all;
  int count = 0;
  while (std::getline(in, line)) {
    all = line;
    ++count;
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(all, url);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(Launcher, FailuresAreReported) {
  fake_launcher("exit 3\n");
  auto err = dc::auth::open_browser("http://x/");
  ASSERT_TRUE(err.has_value());
  // The launcher's exit status has to appear in the error text.
  EXPECT_NE(err->find("3"), std::string::npos) << *err;
  // With the system directories gone from PATH, removing the script leaves no launcher to find,
  // whatever the machine has installed.
  env.set("PATH", dir.string().c_str());
  fs::remove(dir / "xdg-open");
  EXPECT_TRUE(dc::auth::open_browser("http://x/").has_value());
}

}  // namespace
