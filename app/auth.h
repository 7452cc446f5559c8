// Browser sign-in: one-time callback listener on 127.0.0.1, state/verifier/challenge, code exchange.
// Saved session: conta.json with the token sealed through the platform's secret store.
#pragma once

#include "app/backend/config.h"
#include "app/backend/records.h"
#include "base/runtime.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace dc::auth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bytes from the system's cryptographic source, in URL-safe base64 without padding.
std::string random_token(std::size_t bytes);
std::string base64url(std::string_view bytes);
// URL-safe base64 without padding of SHA-256(verifier).
std::string challenge_for(std::string_view verifier);

// "Linux · " + COMPUTERNAME, else HOSTNAME, else the host name; "Linux" alone when none gives a name.
std::string device_name();

// A bound, non-blocking listening socket that is closed when dropped.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int fd() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

struct PendingLogin {
  std::string state;     // 32 characters
  std::string verifier;  // 43 characters, sent to the backend only
  std::string url;       // the sign-in URL for the browser
  Listener listener;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1:0 and builds the sign-in URL on `web_base`; no network traffic, no browser.
std::variant<PendingLogin, std::error_code> begin_login(std::string_view web_base);
inline std::variant<PendingLogin, std::error_code> begin_login(const backend::BackendConfig& config) {
  return begin_login(config.web_base);
}

struct CallbackOutcome {
  enum class Kind { Code, Cancelled, Invalid };
  Kind kind = Kind::Invalid;
  std::string code;
  bool operator==(const CallbackOutcome&) const = default;
};

CallbackOutcome parse_callback(std::string_view request, std::string_view expected_state);
// Percent-decoding of one query value ("+" is a blank; bad escapes stay literal), invalid UTF-8 replaced.
std::string decode_query_value(std::string_view raw);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

struct LoginError {
  enum class Kind { Cancelled, TimedOut, LocalPort, Backend };
  // Not an aggregate: g++ 12 miscompiles aggregate temporaries with strings inside coroutines.
  explicit LoginError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
  Kind kind;
  std::string detail;  // the system's error text (LocalPort) or the backend error's own text (Backend)
  std::string text() const;
};

// Time and size limits of the callback listener.
struct ListenerLimits {
  std::chrono::steady_clock::duration overall = std::chrono::seconds(600);
  std::chrono::steady_clock::duration head_deadline = std::chrono::seconds(5);
  std::size_t max_head = 8192;
  std::size_t piece = 1024;
  // After a reply, unread input is discarded for at most this long before closing, so that the
  // kernel does not reset the connection under the reply.
  std::chrono::steady_clock::duration drain = std::chrono::milliseconds(500);
  std::size_t max_drain = 64 * 1024;
};

std::string redirect_response(std::string_view location);
std::string not_found_response();

struct CallbackCode {
  CallbackCode(std::string c, tcp::socket s) : code(std::move(c)), connection(std::move(s)) {}
  std::string code;
  tcp::socket connection;
};

// Serves connections one at a time until a valid callback arrives. Must run on a strand or a
// single-threaded context (it owns the acceptor and one connection at a time).
awaitable<std::variant<CallbackCode, LoginError>> serve_callback(tcp::acceptor& listener, std::string state,
                                                                  std::string done_url, ListenerLimits limits = {});

// Writes the whole response, shuts the sending side and drains what the peer still sends; never fails.
awaitable<void> write_response(tcp::socket& connection, std::string response, ListenerLimits limits = {});

// Hands the URL to the system's launcher (xdg-open, no shell) and waits for it; empty on success,
// else the launcher's error text.
std::optional<std::string> open_browser(const std::string& url);

// Opens the browser, waits for the callback, exchanges the code and redirects the browser to the done
// page. The result is the session or the text of the LoginError. Cancelling the awaiting operation
// closes the listener and any open browser connection without a reply.
awaitable<std::variant<backend::Session, std::string>> complete_login(backend::BackendConfig config,
                                                                       PendingLogin login, ListenerLimits limits = {});

// Saved session: "conta.json" in the data folder, the token sealed by the platform's secret store.
std::optional<backend::Session> load_session();
void save_session(const backend::Session& session);
void clear_session();
inline constexpr std::string_view kSessionFile = "conta.json";

}  // namespace dc::auth
