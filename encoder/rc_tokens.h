// Tuning tokens from ENCODER_RC ("+"-separated flags and name:value pairs), read afresh on every query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dc::encoder::windows {

std::vector<std::string> rc_tokens();
bool rc_flag(std::string_view name);
std::optional<uint32_t> rc_value(std::string_view name);

// The same rules over a given value (the environment variable's text, or none when unset).
std::vector<std::string> parse_rc_tokens(std::optional<std::string_view> value);
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace dc::encoder::windows
