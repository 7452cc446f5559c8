/*
 * Settles the addresses of the backend and the web pages and builds the two HTTP clients, one for
 * short calls and one for the event stream. Environment variables take precedence over the
 * built-in addresses.
 */
#include "app/backend/config.h"

#include "app/util/text.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace dc::backend {

using namespace std::chrono_literals;

// The values are the limits for connecting, for the whole exchange and between reads; 0ms sets no
// limit.
ClientOptions api_client_options() { return ClientOptions{5000ms, 10000ms, 0ms}; }
ClientOptions stream_client_options() { return ClientOptions{5000ms, 0ms, 40000ms}; }

std::optional<std::string> env_var(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view v(raw);
  if (!text::is_valid_utf8(v)) return std::nullopt;
  v = text::trim(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

namespace {
std::shared_ptr<HttpClient> build_client(ClientOptions o) {
  try {
    return HttpClient::create(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cliente HTTP: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}
}  // namespace

BackendConfig BackendConfig::make(std::string api_base, ClientOptions api, ClientOptions stream) {
  BackendConfig c;
  c.client = build_client(api);
  c.stream_client = build_client(stream);
  c.api_base = text::trim_trailing_slashes(std::move(api_base));
  c.web_base = c.api_base;
  return c;
}

BackendConfig BackendConfig::from_env() {
  auto backend = env_var("DESK_CAST_BACKEND");
  auto web = env_var("DESK_CAST_WEB");
  // DESK_CAST_BACKEND alone moves the web address too, while DESK_CAST_WEB alone leaves the API at
  // its built-in address.
  std::string web_addr = web ? *web : backend ? *backend : std::string(kBuiltinWebBase);
  std::string api_addr = backend ? *backend : std::string(kBuiltinApiBase);
  auto c = make(std::move(api_addr));
  c.web_base = text::trim_trailing_slashes(std::move(web_addr));
  return c;
}

}  // namespace dc::backend
