/*
 * Turns a byte stream that arrives in arbitrary chunks into event/data pairs. `feed` cuts the
 * bytes at line feeds and keeps an unfinished tail in line_buffer_ for the next call; `line`
 * decodes one whole line, gathers fields in event_ and data_, and emits a pair at a blank line.
 * Decoding waits for the whole line, so a character split between two chunks survives. Exceeding
 * the limit is final for the parser.
 */
#include "app/backend/sse.h"

#include "app/util/text.h"

namespace dc::backend {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // n is the sequence length given by the lead byte; 0 marks a byte that cannot start one. The
    // narrowed second-byte ranges shut out overlong forms, surrogates and values above U+10FFFF.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < n; ++k) {
      if (i + k >= s.size()) break;
      auto b = static_cast<unsigned char>(s[i + k]);
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
    }
    if (k == n) {
      out.append(s.substr(i, n));
    } else {
      out += kReplacement;
    }
    // Skips just the bytes that matched: E2 82 41 stops at k = 2, yields one U+FFFD, and 41 is
    // then read as "A".
    i += k;
  }
  return out;
}

std::vector<SsePair> SseParser::feed(std::string_view bytes) {
  std::vector<SsePair> out;
  if (overflowed_) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view piece = bytes.substr(start, lf + 1 - start);
    // The line feed counts towards the limit, so a line of exactly limit_ bytes still passes.
    // Pairs finished earlier in this call are returned even on overflow.
    if (line_buffer_.size() + piece.size() > limit_) {
      overflowed_ = true;
      return out;
    }
    if (line_buffer_.empty()) {
      line(piece, out);
    } else {
      line_buffer_.append(piece);
      std::string whole = std::move(line_buffer_);
      line_buffer_.clear();
      line(whole, out);
    }
    if (overflowed_) return out;
    start = lf + 1;
  }
  std::string_view rest = bytes.substr(start);
  if (line_buffer_.size() + rest.size() > limit_) {
    overflowed_ = true;
    return out;
  }
  line_buffer_.append(rest);
  return out;
}

void SseParser::line(std::string_view raw, std::vector<SsePair>& out) {
  std::string text = utf8_lossy(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  std::string_view l = text;
  if (l.empty()) {
    if (!event_.empty()) {
      // An event name without data is enough to emit a pair.
      out.push_back(SsePair{std::move(event_), std::move(data_)});
    } else if (!data_.empty()) {
      out.push_back(SsePair{"message", std::move(data_)});
    }
    event_.clear();
    data_.clear();
    return;
  }
  if (l.starts_with("event:")) {
    event_.assign(text::trim(l.substr(6)));
    return;
  }
  if (l.starts_with("data:")) {
    std::string_view rest = l.substr(5);
    // Drops one space at most, so "data:  x" keeps the second one as content.
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!data_.empty()) data_.push_back('\n');
    data_.append(rest);
    if (data_.size() > limit_) overflowed_ = true;
    return;
  }
  // Comments, id:, retry:, unknown fields and anything else are ignored.
}

}  // namespace dc::backend
