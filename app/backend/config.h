// Where the backend is and the two HTTP clients every exchange with it goes through.
#pragma once

#include "app/backend/http_client.h"

#include <memory>
#include <optional>
#include <string>

namespace dc::backend {

inline constexpr const char* kBuiltinApiBase = "https://api.deskcast.com.br";
inline constexpr const char* kBuiltinWebBase = "https://deskcast.com.br";

// API calls: 5 s to connect, 10 s for the whole exchange.
ClientOptions api_client_options();
// Event stream: 5 s to connect, 40 s between reads, no limit on the whole exchange.
ClientOptions stream_client_options();

// The variable, trimmed of Unicode white space; none when absent, not valid UTF-8 or blank.
std::optional<std::string> env_var(const char* name);

struct BackendConfig {
  std::string api_base;  // no trailing "/"
  std::string web_base;  // no trailing "/"
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<HttpClient> stream_client;

  // Builds both clients; web_base becomes a copy of api_base. A client that cannot be built ends the
  // process with "cliente HTTP: <description>".
  static BackendConfig make(std::string api_base, ClientOptions api = api_client_options(),
                            ClientOptions stream = stream_client_options());
  // DESK_CAST_BACKEND and DESK_CAST_WEB with the built-in addresses as fallback.
  static BackendConfig from_env();
};

}  // namespace dc::backend
