/*
 * Checks UTF-8 and strips white space or slashes from the ends of text. The check and trim share
 * one strict decoder that returns 0 for malformed bytes: the check fails on it, while trim just
 * stops there. trim returns a view into the caller's bytes, so that buffer must outlive the
 * result.
 */
#include "app/util/text.h"

#include <cstdint>

namespace dc::text {
namespace {

// Decodes one code point at s[i]; returns its length, 0 when malformed.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  // C0 and C1 could only start overlong forms and F5 upward would exceed U+10FFFF, so these lead
  // bytes fall to the zero return, as do stray continuation bytes.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 AF decodes to
  // 0x2F, which fits one byte.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  char32_t cp;
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    size_t n = decode(s, i, cp);
    if (n == 0 || !is_space(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: walk back to the start of the last code point.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t n = decode(s, start, cp);
    // The decoded length must reach the end exactly. For a space followed by a stray 0x80 the
    // decoder returns 1 of 2 bytes, and trimming stops.
    if (n == 0 || start + n != s.size() || !is_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace dc::text
