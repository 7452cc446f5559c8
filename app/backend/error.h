// The one error type of every backend call.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dc::backend {

struct BackendError {
  enum class Kind { Network, Status, InvalidResponse };
  Kind kind = Kind::Network;
  std::string context;  // Network: the API base URL
  std::string message;  // Network and Status: the message; InvalidResponse: the decoding failure
  std::uint16_t status = 0;

  static BackendError network(std::string context, std::string message);
  static BackendError refused(std::string message, std::uint16_t status);
  static BackendError invalid_response(std::string description);

  // The HTTP status of a refusal, none for the other kinds.
  std::optional<std::uint16_t> http_status() const;
  // The Portuguese text shown to the user or logged.
  std::string display() const;
  bool operator==(const BackendError&) const = default;
};

// Standard reason phrase of an HTTP status; empty when it has none.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace dc::backend

template <>
struct fmt::formatter<dc::backend::BackendError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dc::backend::BackendError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
