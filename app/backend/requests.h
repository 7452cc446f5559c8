// The request chain of every backend call: prepare, send, check the status, decode the reply record.
#pragma once

#include "app/backend/config.h"
#include "app/backend/error.h"
#include "app/backend/records.h"
#include "app/expected.h"
#include "base/runtime.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace dc::backend {

template <class T>
using Result = Expected<T, BackendError>;

// A reply whose head arrived; the body is already read (or `body_error` says why it could not be).
using Reply = HttpResponse;

// Percent-encodes one path segment (everything but A-Z a-z 0-9 - . _ ~).
std::string path_segment(std::string_view id);

// Compact JSON with keys in ascending order.
std::string json_body(const nlohmann::json& object);

// api_base + path, the bearer header when a token is given, the JSON body with its content type.
HttpRequest prepare(const BackendConfig& config, Method method, std::string_view path,
                    std::optional<std::string_view> token = std::nullopt,
                    std::optional<std::string> body = std::nullopt);

// Performs the request on config.client; a failure before the reply head arrives is Network.
awaitable<Result<Reply>> send(BackendConfig config, HttpRequest request);
// Classifies a transport failure as the chain does (for callers with a client of their own).
BackendError network_error(const BackendConfig& config, const TransportError& error);
// A status outside 200..=299 becomes Status (message from the body's `error`, else the reason phrase).
Result<Reply> check_status(Reply reply);

// Decodes the reply's body as T (T::deserialize); failures are InvalidResponse.
template <class T>
Result<T> decode_reply(const Reply& reply) {
  if (reply.body_error) return unexpected(BackendError::invalid_response("falha ao ler o corpo da resposta: " + reply.body_error->description));
  auto v = T::deserialize(reply.body);
  if (!v) return unexpected(BackendError::invalid_response(std::move(v).error()));
  return std::move(*v);
}

// The whole chain for an endpoint with a reply record.
template <class T>
awaitable<Result<T>> call(BackendConfig config, Method method, std::string path,
                          std::optional<std::string> token = std::nullopt, std::optional<std::string> body = std::nullopt) {
  auto request = prepare(config, method, path, token, std::move(body));
  auto reply = co_await send(config, std::move(request));
  if (!reply) co_return unexpected(std::move(reply).error());
  auto ok = check_status(std::move(*reply));
  if (!ok) co_return unexpected(std::move(ok).error());
  co_return decode_reply<T>(*ok);
}

// The whole chain for an endpoint without a reply record (the body is dropped unread).
awaitable<Result<void>> call_unit(BackendConfig config, Method method, std::string path,
                                  std::optional<std::string> token = std::nullopt,
                                  std::optional<std::string> body = std::nullopt);

// Endpoints.
awaitable<Result<Resp>> exchange_code(BackendConfig config, std::string code, std::string verifier,
                                      std::string device_name);                                   // POST /api/app/token
awaitable<Result<Account>> fetch_account(BackendConfig config, std::string token);        // GET /api/me
awaitable<Result<Body>> fetch_app_version(BackendConfig config);                          // GET /api/app/version
awaitable<Result<StreamInfo>> create_stream(BackendConfig config, std::string token,
                                            std::optional<std::string> quality);                 // POST /api/streams
awaitable<Result<void>> end_stream(BackendConfig config, std::string token, std::string stream_id);
awaitable<Result<HostToken>> renew_host_token(BackendConfig config, std::string token, std::string stream_id);
awaitable<Result<void>> report_quality(BackendConfig config, std::string token, std::string stream_id,
                                       std::string quality);
awaitable<Result<void>> post_request_action(BackendConfig config, std::string token, std::string stream_id,
                                            std::string request_id, std::string action);
awaitable<Result<void>> send_signal(BackendConfig config, std::string token, std::string stream_id,
                                    std::string request_id, nlohmann::json message);
awaitable<Result<void>> logout(BackendConfig config, std::string token);                  // POST /api/app/logout
// GET /api/qualities has its record in the quality module: call<QualityTable>(config, Method::Get, "/api/qualities").

// The event stream's request (accept "text/event-stream"), to be performed on config.stream_client.
HttpRequest events_request(const BackendConfig& config, std::string_view token, std::string_view stream_id);

// Approves or refuses a join request; none on success, else the failure text.
awaitable<std::optional<std::string>> decide_request(BackendConfig config, std::string token, std::string stream_id,
                                                     std::string request_id, bool approve);

}  // namespace dc::backend
