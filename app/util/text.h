// Small text helpers: UTF-8 checks and trimming of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace dc::text {

bool is_valid_utf8(std::string_view s);
// Removes Unicode white space (White_Space property) at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s);
// Removes every trailing "/".
std::string trim_trailing_slashes(std::string s);

}  // namespace dc::text
