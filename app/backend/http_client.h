// HTTP client over libcurl: blocking exchanges run on the runtime's blocking pool.
#pragma once

#include "app/expected.h"
#include "base/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dc::backend {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Whole exchange, from sending the request to the end of the body; zero: none.
  std::chrono::milliseconds total_timeout{0};
  // Longest wait for the reply head and between two pieces of the body; zero: none.
  std::chrono::milliseconds read_timeout{0};
};

enum class Method { Get, Post, Put, Delete };
std::string_view method_name(Method m);

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;
  // perform(): a reply in 200..=299 is returned as soon as its head arrived, its body unread.
  bool discard_success_body = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TransportError {
  enum class Kind { Timeout, Connect, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string description;  // the client library's text
};

struct HttpHead {
  std::uint16_t status = 0;
  Headers headers;  // names in lower case
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
  // Set when the head arrived but the body could not be read to its end.
  std::optional<TransportError> body_error;
};

// A shared client with its own pool of connections; safe to use from any thread.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Throws std::runtime_error with the library's description when the client cannot be built.
  static std::shared_ptr<HttpClient> create(ClientOptions options);
  ~HttpClient();
  const ClientOptions& options() const { return options_; }

  // Blocking: the whole reply, or a TransportError when no reply head arrived.
  Expected<HttpResponse, TransportError> perform(const HttpRequest& req, const std::atomic<bool>* cancel = nullptr);

  // Blocking and streaming: on_head once when the head arrived, then on_data for each piece of the body.
  // Returning false from a callback ends the exchange (not an error). A failure after the head arrived
  // is returned with `after_head` set.
  struct StreamFailure {
    TransportError error;
    bool after_head = false;
  };
  Expected<void, StreamFailure> stream(const HttpRequest& req, const std::function<bool(const HttpHead&)>& on_head,
                                       const std::function<bool(std::string_view)>& on_data,
                                       const std::atomic<bool>* cancel = nullptr);

  // perform() on the global runtime's blocking pool. Cancelling the awaiting operation (for example by
  // a time limit through awaitable operators) aborts the transfer.
  awaitable<Expected<HttpResponse, TransportError>> perform_async(HttpRequest req);

  // Largest body kept in memory by perform().
  static constexpr size_t kMaxBody = 64u << 20;

 private:
  explicit HttpClient(ClientOptions options);
  void* take_handle();
  void give_back(void* handle);

  ClientOptions options_;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

// Process-wide set-up of the HTTP and TLS libraries; safe to call more than once.
void global_http_init();

}  // namespace dc::backend
