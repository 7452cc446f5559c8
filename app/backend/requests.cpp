/*
 * Builds the backend's HTTP requests, runs them as coroutines and turns failures into BackendError
 * values. Endpoints with a reply record go through the `call` template and the others through
 * call_unit; both chain prepare, send and check_status and stop at the first failure. The event
 * stream differs: events_request builds a request and leaves performing it to the caller. The
 * coroutines take their parameters by value, so these live in the coroutine frame across
 * suspensions.
 */
#include "app/backend/requests.h"

namespace dc::backend {

// Ids are escaped so that a slash or question mark inside one cannot change the route: in "a/b"
// the slash is 0x2F, whose halves 2 and 15 pick '2' and 'F', giving "a%2Fb". Reading bytes as
// unsigned keeps the table index within 0..15 for values above 0x7F.
std::string path_segment(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // "." and ".." alone would be taken as dot segments.
  if (out == "." || out == "..") {
    std::string enc;
    for (size_t i = 0; i < out.size(); ++i) enc += "%2E";
    return enc;
  }
  return out;
}

// The replace handler turns invalid UTF-8 inside a string into U+FFFD; under the default strict
// handler dump would throw.
std::string json_body(const nlohmann::json& object) { return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Base and path are joined as they stand, so the path must bring its leading slash and already
// escaped ids. The token is copied into the header, so the view need not outlive the call.
HttpRequest prepare(const BackendConfig& config, Method method, std::string_view path, std::optional<std::string_view> token,
                    std::optional<std::string> body) {
  HttpRequest r;
  r.method = method;
  r.url = config.api_base + std::string(path);
  if (token) r.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

BackendError network_error(const BackendConfig& config, const TransportError& e) {
  std::string message;
  switch (e.kind) {
    case TransportError::Kind::Timeout: message = "tempo esgotado"; break;
    case TransportError::Kind::Connect: message = "conexão recusada (o backend está rodando?)"; break;
    default: message = e.description; break;
  }
  return BackendError::network(config.api_base, std::move(message));
}

// A reply with an error status still counts as success here, because its head did arrive;
// check_status has to follow.
awaitable<Result<Reply>> send(BackendConfig config, HttpRequest request) {
  auto r = co_await config.client->perform_async(std::move(request));
  if (!r) co_return unexpected(network_error(config, r.error()));
  co_return std::move(*r);
}

// Status 204 passes and 304 is refused. The refusal text is the body's non-empty `error`, else the
// reason phrase, else "erro", so it is never empty. A 2xx reply passes even with body_error set,
// which decode_reply tests later and call_unit does not.
Result<Reply> check_status(Reply reply) {
  auto status = reply.head.status;
  if (status >= 200 && status <= 299) return reply;
  std::string message;
  if (!reply.body_error) {
    auto body = ApiErrorBody::deserialize(reply.body);
    if (body && !body->error.empty()) message = body->error;
  }
  if (message.empty()) {
    auto phrase = reason_phrase(status);
    message = phrase.empty() ? "erro" : std::string(phrase);
  }
  return unexpected(BackendError::refused(std::move(message), status));
}

awaitable<Result<void>> call_unit(BackendConfig config, Method method, std::string path, std::optional<std::string> token,
                                  std::optional<std::string> body) {
  auto request = prepare(config, method, path, token, std::move(body));
  // Has to be set before the request is moved into send. It covers success alone, since
  // check_status reads the body of a refused reply for its message.
  request.discard_success_body = true;
  auto reply = co_await send(config, std::move(request));
  if (!reply) co_return unexpected(std::move(reply).error());
  auto ok = check_status(std::move(*reply));
  if (!ok) co_return unexpected(std::move(ok).error());
  co_return Result<void>{};
}

awaitable<Result<Resp>> exchange_code(BackendConfig config, std::string code, std::string verifier, std::string device_name) {
  nlohmann::json b = {{"code", code}, {"verifier", verifier}, {"device_name", device_name}};
  co_return co_await call<Resp>(config, Method::Post, "/api/app/token", std::nullopt, json_body(b));
}

awaitable<Result<Account>> fetch_account(BackendConfig config, std::string token) {
  co_return co_await call<Account>(config, Method::Get, "/api/me", std::move(token));
}

awaitable<Result<Body>> fetch_app_version(BackendConfig config) {
  co_return co_await call<Body>(config, Method::Get, "/api/app/version");
}

awaitable<Result<StreamInfo>> create_stream(BackendConfig config, std::string token, std::optional<std::string> quality) {
  nlohmann::json b = nlohmann::json::object();
  b["title"] = "";
  b["p2p"] = true;
  // An absent quality is sent as an explicit null, so the key stays in the body:
  // {"p2p":true,"quality":null,"title":""}.
  b["quality"] = quality ? nlohmann::json(*quality) : nlohmann::json(nullptr);
  co_return co_await call<StreamInfo>(config, Method::Post, "/api/streams", std::move(token), json_body(b));
}

awaitable<Result<void>> end_stream(BackendConfig config, std::string token, std::string stream_id) {
  co_return co_await call_unit(config, Method::Delete, "/api/streams/" + path_segment(stream_id), std::move(token));
}

awaitable<Result<HostToken>> renew_host_token(BackendConfig config, std::string token, std::string stream_id) {
  co_return co_await call<HostToken>(config, Method::Post, "/api/streams/" + path_segment(stream_id) + "/token", std::move(token));
}

awaitable<Result<void>> report_quality(BackendConfig config, std::string token, std::string stream_id, std::string quality) {
  nlohmann::json b = {{"quality", quality}};
  co_return co_await call_unit(config, Method::Put, "/api/streams/" + path_segment(stream_id) + "/quality", std::move(token),
                               json_body(b));
}

// The action is a path segment too and is escaped like the ids; "approve" passes through
// unchanged.
awaitable<Result<void>> post_request_action(BackendConfig config, std::string token, std::string stream_id,
                                            std::string request_id, std::string action) {
  co_return co_await call_unit(config, Method::Post,
                               "/api/streams/" + path_segment(stream_id) + "/requests/" + path_segment(request_id) + "/" +
                                   path_segment(action),
                               std::move(token));
}

awaitable<Result<void>> send_signal(BackendConfig config, std::string token, std::string stream_id, std::string request_id,
                                    nlohmann::json message) {
  co_return co_await call_unit(config, Method::Post,
                               "/api/streams/" + path_segment(stream_id) + "/requests/" + path_segment(request_id) + "/signal",
                               std::move(token), json_body(message));
}

awaitable<Result<void>> logout(BackendConfig config, std::string token) {
  co_return co_await call_unit(config, Method::Post, "/api/app/logout", std::move(token));
}

HttpRequest events_request(const BackendConfig& config, std::string_view token, std::string_view stream_id) {
  auto r = prepare(config, Method::Get, "/api/streams/" + path_segment(stream_id) + "/events", token);
  r.headers.emplace_back("Accept", "text/event-stream");
  return r;
}

// The optional is filled on failure, the reverse of Result. "approve" and "reject" are the words
// in the URL, while the Portuguese verbs appear in the text for the user alone.
awaitable<std::optional<std::string>> decide_request(BackendConfig config, std::string token, std::string stream_id,
                                                     std::string request_id, bool approve) {
  auto r = co_await post_request_action(config, std::move(token), std::move(stream_id), std::move(request_id),
                                        approve ? "approve" : "reject");
  if (r) co_return std::nullopt;
  co_return fmt::format("Não foi possível {} o pedido: {}", approve ? "aceitar" : "recusar", r.error().display());
}

}  // namespace dc::backend
