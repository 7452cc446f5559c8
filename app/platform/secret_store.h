// Protection of small secrets for the current user: a random 256-bit key kept in the desktop's
// Secret Service seals the data with AES-256-GCM.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dc::platform {

struct ProtectError {
  std::string message;
};

// Seals `clear`; the key is created in the Secret Service on first use.
// The result is binary: version byte, 12-byte nonce, ciphertext, 16-byte tag.
std::variant<std::string, ProtectError> protect(std::string_view clear);

// Opens bytes sealed by protect(); none when they are not sealed data, the key is missing or
// unreachable, or authentication fails. Never creates a key.
std::optional<std::string> unprotect(std::string_view sealed);

// Standard base64 (with padding) for the sealed bytes in text files.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace dc::platform
