/*
 * Signs the user in through the browser. begin_login opens a loopback port and builds a URL
 * holding the port, a random state and the hash of a verifier; complete_login opens that URL,
 * serves the port until a request with the same state arrives, and trades its code and the
 * verifier for a session. The listening descriptor belongs to the PendingLogin until login_task
 * hands it to an acceptor. The browser's connection stays open during the exchange, so that the
 * redirect it gets can tell the outcome.
 */
#include "app/auth.h"

#include "app/backend/requests.h"
#include "app/platform/launcher.h"
#include "app/util/text.h"
#include "base/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <stdexcept>

namespace dc::auth {

namespace {

constexpr std::string_view kTarget = "app::auth";

std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  std::string_view s = v;
  if (!text::is_valid_utf8(s)) return {};
  return std::string(text::trim(s));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each 3 bytes become 4 characters of 6 bits; a rest of 1 byte gives 2 characters and a rest of 2
// gives 3, so 32 bytes give 40 + 3 = 43. The last two symbols are "-" and "_", which need no
// escaping in a URL query.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over the bits of their
    // neighbours.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// The argument counts random bytes, not characters of the result. Throws std::system_error when
// getrandom fails for a reason other than an interrupting signal.
std::string random_token(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
  return base64url(bytes);
}

// The hash covers the verifier's base64 text, the same text exchange_code receives, not the random
// bytes behind it.
std::string challenge_for(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string device_name() {
  std::string name = trimmed_env("COMPUTERNAME");
  if (name.empty()) name = trimmed_env("HOSTNAME");
  if (name.empty()) {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) {
      std::string h = buf;
      // Text that lossy_utf8 returns unchanged is valid UTF-8; any other host name is dropped
      // rather than shown with replacement marks.
      if (lossy_utf8(h) == h) name = h;
    }
  }
  if (name.empty()) return "Linux";
  return "Linux \u00b7 " + name;
}

// Closes the descriptor held so far and leaves -1 in the source, so that only one Listener closes
// each descriptor. The self-check keeps a self-move from closing the one it should keep.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<PendingLogin, std::error_code> begin_login(std::string_view web_base) {
  // Called inside the return expression, so errno is read before the Listener's destructor closes
  // the socket and may change it.
  auto os_error = [] { return std::error_code(errno, std::system_category()); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error();
  Listener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error();
  // Listening starts before the URL exists, so a browser that connects early waits in the kernel's
  // queue until login_task accepts.
  if (::listen(fd, SOMAXCONN) != 0) return os_error();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_error();
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return os_error();

  PendingLogin p;
  p.port = ntohs(addr.sin_port);
  // The state goes out in the URL and must come back in the callback. Only the hash of the
  // verifier enters the URL, so seeing the URL does not reveal the verifier.
  p.state = random_token(24);
  p.verifier = random_token(32);
  p.url = std::string(web_base) + "/app/entrar?port=" + std::to_string(p.port) + "&state=" + p.state +
          "&challenge=" + challenge_for(p.verifier);
  p.listener = std::move(listener);
  return p;
}

// Copies well-formed sequences and writes one U+FFFD for each broken piece. In E2 82 41 the first
// two bytes begin a three-byte character that 41 does not continue, so the result is one U+FFFD
// and then "A".
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds hold for the second byte only; later ones range from 80 to BF. The narrowed
    // cases shut out overlong forms (after E0 and F0), surrogates (after ED) and values above
    // U+10FFFF (after F4).
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Maximal subparts of an ill-formed sequence are replaced by one U+FFFD each.
    std::size_t j = 1;
    for (; j < len && i + j < s.size(); ++j) {
      unsigned char d = s[i + j];
      unsigned l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    // j is at least 1, so the loop advances; the byte that broke a sequence is examined again as a
    // possible start.
    i += j;
  }
  return out;
}

// UTF-8 is repaired only after all escapes are bytes, because one character can span several of
// them: %C3%A9 is a single "é".
std::string decode_query_value(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      // Both digits must lie inside the value: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" and
      // "%zz" are copied as they are.
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
               hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return lossy_utf8(bytes);
}

// Looks only at the first line, so a head cut short by the size limit can still be parsed.
// Anything but a GET for /callback with the expected state and either an error or a non-empty code
// is Invalid.
CallbackOutcome parse_callback(std::string_view request, std::string_view expected_state) {
  const CallbackOutcome invalid{};
  std::string_view line = request;
  if (auto lf = request.find('\n'); lf != std::string_view::npos) {
    line = request.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return invalid;
  if (line.substr(0, sp) != "GET") return invalid;
  std::string_view target = line.substr(sp + 1);
  if (auto sp2 = target.find(' '); sp2 != std::string_view::npos) target = target.substr(0, sp2);
  constexpr std::string_view kPrefix = "/callback?";
  if (target.substr(0, kPrefix.size()) != kPrefix) return invalid;
  std::string_view query = target.substr(kPrefix.size());

  std::optional<std::string> code, state, error;
  while (true) {
    auto amp = query.find('&');
    // Without a further "&", amp is npos and substr takes the whole rest. A repeated key
    // overwrites the earlier value, and a key without "=" counts as present but empty.
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      if (key == "code") code = decode_query_value(value);
      else if (key == "state") state = decode_query_value(value);
      else if (key == "error") error = decode_query_value(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The state is checked first, so a request that lacks it can neither deliver a code nor cancel
  // the login. After that an error, even an empty one, wins over a code.
  if (!state || *state != expected_state) return invalid;
  if (error) return {CallbackOutcome::Kind::Cancelled, {}};
  if (code && !code->empty()) return {CallbackOutcome::Kind::Code, *code};
  return invalid;
}

std::string LoginError::text() const {
  switch (kind) {
    case Kind::Cancelled:
      return "o login foi cancelado no navegador";
    case Kind::TimedOut:
      return "o login não terminou a tempo; tente de novo";
    case Kind::LocalPort:
      return "falha na porta local do login: " + detail;
    case Kind::Backend:
      return detail;
  }
  return detail;
}

// The location is inserted as it is, so it must not contain line breaks. no-referrer keeps the
// callback URL, with its code and state, out of the Referer header of the next request.
std::string redirect_response(std::string_view location) {
  std::string r = "HTTP/1.1 303 See Other\r\nLocation: ";
  r += location;
  r += "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  return r;
}

std::string not_found_response() {
  static const std::string body =
      "<!doctype html>\n"
      "<html lang=\"pt-BR\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Link inválido</title>\n"
      "<style>\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#0e1116;color:#e8ecf2;font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}\n"
      ".card{max-width:420px;padding:28px 24px;background:#171b22;border:1px solid #2a303b;border-radius:16px;"
      "text-align:center}\n"
      "h1{font-size:1.35rem;margin:0 0 8px}\n"
      "p{color:#9aa4b2;margin:0}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"card\">\n"
      "<h1>Link inválido</h1>\n"
      "<p>Volte ao app e clique em \"Entrar pelo navegador\" de novo.</p>\n"
      "</div>\n"
      "</body>\n"
      "</html>\n";
  return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Reads one request head under the deadline; none when it timed out or a read failed.
awaitable<std::optional<std::string>> read_head(tcp::socket& sock, const ListenerLimits& limits) {
  // A peer that closes early or sends too much still gets its buffer returned for parsing. The
  // size is tested after appending, so with the default limits the buffer can reach 8191 + 1024 =
  // 9215 bytes.
  auto reader = [&]() -> awaitable<std::optional<std::string>> {
    std::string buf;
    std::vector<char> piece(limits.piece);
    while (true) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) co_return buf;
      if (ec) co_return std::nullopt;
      buf.append(piece.data(), n);
      if (buf.find("\r\n\r\n") != std::string::npos) co_return buf;
      if (buf.size() >= limits.max_head) co_return buf;
    }
  };
  asio::steady_timer deadline(sock.get_executor(), limits.head_deadline);
  auto result = co_await (reader() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

}  // namespace

// The response is taken by value so that its bytes live in this coroutine's frame while the write
// is running.
awaitable<void> write_response(tcp::socket& connection, std::string response, ListenerLimits limits) {
  auto [ec, n] =
      co_await asio::async_write(connection, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  (void)n;
  error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
  if (ec) co_return;
  // Read what the peer still sends until it closes, so that closing does not reset the reply.
  auto drain = [&]() -> awaitable<void> {
    std::vector<char> sink(4096);
    std::size_t total = 0;
    // The byte limit stops a peer that keeps sending; the timer below stops one that stays
    // connected in silence.
    while (total < limits.max_drain) {
      auto [e, got] = co_await connection.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (e) co_return;
      total += got;
    }
  };
  asio::steady_timer timer(connection.get_executor(), limits.drain);
  co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Stray requests do not end the wait: an unreadable head is dropped, an invalid one gets the 404
// page, and the loop accepts again. Connections are served in turn, so a silent one holds up the
// next until head_deadline.
awaitable<std::variant<CallbackCode, LoginError>> serve_callback(tcp::acceptor& listener, std::string state,
                                                                  std::string done_url, ListenerLimits limits) {
  while (true) {
    auto accepted = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    auto& [ec, sock] = accepted;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // aborted by the caller
    if (ec) co_return LoginError(LoginError::Kind::LocalPort, ec.message());
    auto head = co_await read_head(sock, limits);
    if (!head) {
      log::debug(kTarget, "conexão do navegador descartada sem resposta");
      continue;
    }
    auto outcome = parse_callback(lossy_utf8(*head), state);
    switch (outcome.kind) {
      case CallbackOutcome::Kind::Invalid: {
        std::string page = not_found_response();
        co_await write_response(sock, page, limits);
        continue;
      }
      case CallbackOutcome::Kind::Cancelled: {
        std::string target = done_url + "?r=cancelado";
        std::string response = redirect_response(target);
        co_await write_response(sock, response, limits);
        co_return LoginError(LoginError::Kind::Cancelled);
      }
      case CallbackOutcome::Kind::Code:
        // No reply is sent here: the open connection goes to login_task, which answers once the
        // exchange has succeeded or failed.
        co_return CallbackCode(std::move(outcome.code), std::move(sock));
    }
  }
}

}  // namespace dc::auth

namespace dc::auth {

std::optional<std::string> open_browser(const std::string& url) { return platform::open_url(url); }

namespace {

using namespace asio::experimental::awaitable_operators;

awaitable<std::variant<backend::Session, std::string>> login_task(backend::BackendConfig config, PendingLogin login,
                                                                  ListenerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  // 1. The browser; a launcher that fails only costs a warning: the URL can be opened by hand.
  // The job is a named local and only a bool crosses the pool: g++ 12 mishandles lambdas with
  // captured strings built inside a co_await expression.
  auto launch_failure = std::make_shared<std::optional<std::string>>();
  auto job = [url = login.url, launch_failure]() noexcept {
    try {
      *launch_failure = open_browser(url);
      return true;
    } catch (...) {
      return false;  // the job died: nothing to report
    }
  };
  bool launched = co_await Runtime::global().run_blocking(std::move(job));
  if (launched && *launch_failure) log::warn(kTarget, "não foi possível abrir o navegador: {}", **launch_failure);

  // 2. The listener joins the runtime.
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.assign(tcp::v4(), login.listener.fd(), ec);
  if (ec) {
    std::string failure = LoginError(LoginError::Kind::LocalPort, ec.message()).text();
    co_return failure;
  }
  // Released only after assign has succeeded: on failure the Listener still closes the descriptor,
  // on success only the acceptor does.
  login.listener.release();

  // 3-4. Wait for the callback under the overall limit.
  const std::string done_url = config.web_base + "/app/pronto";
  // The limit starts after the launcher has finished and covers the wait for the callback, not the
  // exchange.
  asio::steady_timer limit(ex, limits.overall);
  // Wrapped in an optional so that the operator does not merge the two variants.
  auto serve = [&]() -> awaitable<std::optional<std::variant<CallbackCode, LoginError>>> {
    co_return co_await serve_callback(acceptor, login.state, done_url, limits);
  };
  // The timer's wait throws when the task is aborted, so an abort never reads as the time limit.
  auto waited = co_await (serve() || limit.async_wait(asio::use_awaitable));
  std::string failure;
  if (waited.index() == 1) {
    failure = LoginError(LoginError::Kind::TimedOut).text();
    co_return failure;
  }
  auto served = std::move(*std::get<0>(waited));
  if (auto* err = std::get_if<LoginError>(&served)) {
    failure = err->text();
    co_return failure;
  }
  auto& callback = std::get<CallbackCode>(served);

  // 5. No further callbacks.
  acceptor.close(ec);
  std::string device = device_name();

  // 6. The exchange; 7. the browser goes to the done page either way.
  // (Named locals throughout: g++ 12 mishandles temporaries inside co_await expressions.)
  std::string code = std::move(callback.code);
  std::string verifier = login.verifier;
  auto exchanged = co_await backend::exchange_code(config, code, verifier, device);
  std::string target = done_url;
  if (!exchanged) target += "?r=erro";
  std::string response = redirect_response(target);
  // write_response reports no failure, so a browser that has gone away does not cost the user a
  // session already obtained.
  co_await write_response(callback.connection, response, limits);
  callback.connection.close(ec);
  if (!exchanged) {
    failure = LoginError(LoginError::Kind::Backend, exchanged.error().display()).text();
    co_return failure;
  }
  backend::Session session;
  session.token = std::move(exchanged->token);
  session.account = std::move(exchanged->user);
  co_return session;
}

}  // namespace

awaitable<std::variant<backend::Session, std::string>> complete_login(backend::BackendConfig config,
                                                                       PendingLogin login, ListenerLimits limits) {
  // One strand: the listener and the browser connection are used by one operation at a time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Config and login are moved into the task, which owns them across its suspensions.
  co_return co_await asio::co_spawn(strand, login_task(std::move(config), std::move(login), limits),
                                    asio::use_awaitable);
}

}  // namespace dc::auth
