/*
 * Gives the update logic blocking calls over the asynchronous request chain. Each HTTP method
 * starts a coroutine on io_ and waits for its result, then maps it to what the port expects: an
 * empty optional for success, a variant with the failure, or a logged warning where nothing is
 * returned. Calls about an existing stream authenticate with the stream's host_key, while session
 * calls use the token passed in.
 */
#include "app/control/adapters/backend_port.h"

#include "app/auth.h"
#include "app/backend/requests.h"
#include "app/quality.h"
#include "base/log.h"

#include <future>

namespace dc::control {
namespace {

constexpr const char* kLog = "app::ui";

BackendFailure failure_of(const backend::BackendError& e) {
  BackendFailure f;
  f.status = e.http_status();
  f.text = e.display();
  f.message = e.message;
  return f;
}

}  // namespace

HttpBackend::HttpBackend(backend::BackendConfig config, asio::any_io_executor io, std::chrono::milliseconds end_limit)
    : config_(std::move(config)), io_(std::move(io)), end_limit_(end_limit) {}

// Unlike the block_on calls, this wait is bounded by end_limit_. On timeout the request is not
// cancelled: the coroutine owns copies of its arguments and goes on running on io_, so the stream
// may still end after the timeout text was returned.
std::optional<std::string> HttpBackend::end_stream(const backend::StreamInfo& stream) {
  auto done = asio::co_spawn(io_, backend::end_stream(config_, stream.host_key, stream.stream_id), asio::use_future);
  if (done.wait_for(end_limit_) != std::future_status::ready) return std::string("tempo esgotado ao falar com o backend");
  // The future is ready here, so get does not block; it rethrows an exception that left the
  // coroutine.
  auto result = done.get();
  if (result) return std::nullopt;
  return result.error().display();
}

void HttpBackend::revoke_session(const std::string& token) {
  auto result = block_on(io_, backend::logout(config_, token));
  if (!result) dc::log::warn(kLog, "não foi possível revogar a sessão no backend: {}", result.error().display());
}

void HttpBackend::report_quality(const backend::StreamInfo& stream, const std::string& key) {
  auto result = block_on(io_, backend::report_quality(config_, stream.host_key, stream.stream_id, key));
  if (!result) dc::log::warn(kLog, "não foi possível informar a qualidade ao backend: {}", result.error().display());
}

void HttpBackend::open_browser(const std::string& url) {
  if (auto error = auth::open_browser(url)) dc::log::warn(kLog, "não foi possível abrir o navegador: {}", *error);
}

// The key converts to a filled optional, so an empty key is sent as "" and not as null.
std::variant<backend::StreamInfo, BackendFailure> HttpBackend::create_stream(const std::string& token,
                                                                             const std::string& quality_key) {
  auto result = block_on(io_, backend::create_stream(config_, token, quality_key));
  if (!result) return failure_of(result.error());
  return std::move(*result);
}

std::variant<backend::HostToken, BackendFailure> HttpBackend::renew_token(const backend::StreamInfo& stream) {
  auto result = block_on(io_, backend::renew_host_token(config_, stream.host_key, stream.stream_id));
  if (!result) return failure_of(result.error());
  return std::move(*result);
}

std::optional<std::string> HttpBackend::request_action(const backend::StreamInfo& stream,
                                                       const std::string& request_id, const std::string& action) {
  auto result =
      block_on(io_, backend::post_request_action(config_, stream.host_key, stream.stream_id, request_id, action));
  if (result) return std::nullopt;
  return result.error().display();
}

std::variant<backend::Account, AccountUnauthorized, std::string> HttpBackend::fetch_account(const std::string& token) {
  auto result = block_on(io_, backend::fetch_account(config_, token));
  if (result) return std::move(*result);
  // A 401 gets its own type so the caller can tell a rejected token from other failures, which
  // carry just their text.
  if (result.error().http_status() == 401) return AccountUnauthorized{};
  return result.error().display();
}

// The order matters: the table is validated before it is cached, so a rejected one does not
// replace the saved copy. A failed save is logged, and the valid table is still returned.
std::variant<quality::QualityTable, std::string> HttpBackend::fetch_qualities() {
  auto result = block_on(io_, backend::call<quality::QualityTable>(config_, backend::Method::Get, "/api/qualities"));
  if (!result) return result.error().display();
  auto valid = quality::validate_table(std::move(*result));
  if (!valid) return valid.error();
  if (auto saved = quality::save_cache(*valid); !saved)
    dc::log::warn(kLog, "não foi possível guardar a tabela de qualidade: {}", saved.error());
  return std::move(*valid);
}

}  // namespace dc::control
