// Incremental parser of a server-sent event stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dc::backend {

struct SsePair {
  std::string event;
  std::string data;
  bool operator==(const SsePair&) const = default;
};

class SseParser {
 public:
  // Bytes kept for one line, and text gathered for one event's data; past either the stream is broken.
  static constexpr std::size_t kDefaultLimit = 1 << 20;

  explicit SseParser(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // The pairs completed by these bytes, in order. Once overflowed() is true nothing more is parsed.
  std::vector<SsePair> feed(std::string_view bytes);
  bool overflowed() const { return overflowed_; }

 private:
  void line(std::string_view raw, std::vector<SsePair>& out);

  std::size_t limit_;
  bool overflowed_ = false;
  std::string line_buffer_;
  std::string event_;
  std::string data_;
};

// Text of the bytes with every invalid UTF-8 sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

}  // namespace dc::backend
