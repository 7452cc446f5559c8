// WebSocket client for the room's signalling: plain or TLS (certificate chain and host name verified against
// the system's trust store, plus an optional extra CA file). Binary messages only. The request target may
// carry secrets in its query: it is never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "rtc/result.h"

namespace dc::rtc::livekit {

struct ServerUrl {
  bool tls = true;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string path;  // prefix without a trailing "/", may be empty
};

// Accepts wss://, ws://, https:// and http:// addresses; a query or fragment is refused.
Result<ServerUrl> parse_server_url(std::string_view url);
// The address without its query and fragment, for log lines.
std::string redact_url(std::string_view url);

struct WebSocketOptions {
  std::string ca_file;                               // extra trusted CA certificates (PEM), optional
  std::chrono::milliseconds timeout{10000};          // TCP connect, TLS and upgrade together
  std::size_t max_message = 4u << 20;                // larger incoming messages break the connection
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Connects and upgrades on `ex` (a strand: every later call must run there). `target` is path and query.
  // A refused upgrade names the HTTP status, e.g. 401 for a bad token.
  static awaitable<Result<std::shared_ptr<WebSocket>>> connect(const asio::any_io_executor& ex, const ServerUrl& url,
                                                               const std::string& target,
                                                               const WebSocketOptions& options);

  // The next binary or text message; a failure ends the connection (its text says why).
  virtual awaitable<Result<std::string>> read() = 0;
  // One message at a time: the caller serialises writes.
  virtual awaitable<Status> write(const std::string& bytes) = 0;
  // Polite close (bounded by the connect time-out), then the socket is closed.
  virtual awaitable<void> close() = 0;
  // Closes the socket at once: pending reads and writes fail.
  virtual void abort() = 0;
};

}  // namespace dc::rtc::livekit
