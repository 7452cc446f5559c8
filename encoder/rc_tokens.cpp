/*
 * Splits the text of one environment variable at plus signs, trims Unicode whitespace from each
 * piece, and answers flag and number lookups from the result. Both lookups go through rc_tokens,
 * which hands the text to parse_rc_tokens, so nothing is cached between calls. The whole text has
 * to pass valid_utf8 before trim runs, because trim ignores what decode returns and relies on the
 * length it sets. Text that is not valid UTF-8 yields no tokens at all.
 */
#include "encoder/rc_tokens.h"

#include <cstdlib>

namespace dc::encoder::windows {
namespace {

// Decodes one UTF-8 code point at `i`; false on invalid input.
bool decode(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  size_t n;
  char32_t min;
  if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07, min = 0x10000;
  else return false;
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. The pair C0 80 decodes
  // to 0, below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  size_t len;
  for (size_t i = 0; i < s.size(); i += len)
    if (!decode(s, i, cp, len)) return false;
  return true;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len;
    decode(s, i, cp, len);
    if (!is_space(cp)) break;
    i += len;
  }
  s.remove_prefix(i);
  // Trailing: find the end of the last non-space code point.
  size_t end = 0;
  for (size_t k = 0; k < s.size();) {
    char32_t cp;
    size_t len;
    decode(s, k, cp, len);
    k += len;
    if (!is_space(cp)) end = k;
  }
  return s.substr(0, end);
}

}  // namespace

std::vector<std::string> parse_rc_tokens(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (!value || !valid_utf8(*value)) return out;
  std::string_view rest = *value;
  for (;;) {
    size_t plus = rest.find('+');
    // On the last piece plus is npos, so substr takes all that remains. Empty pieces are dropped:
    // "a++b" gives a and b.
    auto piece = trim(rest.substr(0, plus));
    if (!piece.empty()) out.emplace_back(piece);
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  return out;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v stays below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::vector<std::string> rc_tokens() {
  const char* v = std::getenv("ENCODER_RC");
  return parse_rc_tokens(v ? std::optional<std::string_view>(v) : std::nullopt);
}

bool rc_flag(std::string_view name) {
  for (const auto& t : rc_tokens())
    if (t == name) return true;
  return false;
}

std::optional<uint32_t> rc_value(std::string_view name) {
  for (const auto& t : rc_tokens()) {
    if (t.size() <= name.size() || std::string_view(t).substr(0, name.size()) != name || t[name.size()] != ':')
      continue;
    // A matching token with a bad number is passed over, so "a:x+a:5" gives 5 for a.
    if (auto v = parse_u32(std::string_view(t).substr(name.size() + 1))) return v;
  }
  return std::nullopt;
}

}  // namespace dc::encoder::windows
