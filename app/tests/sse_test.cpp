/*
 * Checks that an SSE parser turns a byte stream into (event, data) pairs, however the bytes are
 * split between feed calls. Each parser carries partial lines and unfinished events from one feed
 * to the next, so most tests build a fresh one per case to keep state from leaking. The tests
 * cover line and field rules, replacement of invalid UTF-8, and the byte limit that puts a parser
 * into its overflowed state.
 */
#include "app/backend/sse.h"

#include <gtest/gtest.h>

namespace {

using dc::backend::SsePair;
using dc::backend::SseParser;
using Pairs = std::vector<SsePair>;

// All pieces go through the one parser in order, so an event begun in one piece can be completed
// by a later one.
Pairs feed_all(SseParser& p, const std::vector<std::string>& pieces) {
  Pairs out;
  for (const auto& piece : pieces)
    for (auto& pair : p.feed(piece)) out.push_back(std::move(pair));
  return out;
}

TEST(SseParser, OneEventWhateverThePieces) {
  // The two-byte and four-byte characters and the CRLF endings matter here: some cuts fall inside
  // a character or between CR and LF.
  const std::string stream = "event: requests\r\ndata: {\"nome\":\"Jo\xC3\xA3o \xF0\x9F\x98\x80\"}\r\n\r\n";
  const Pairs expected{{"requests", "{\"nome\":\"Jo\xC3\xA3o \xF0\x9F\x98\x80\"}"}};
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    // Starting j at i lets the middle piece be empty, and the outer bounds let the first or last
    // be empty too, so empty feeds are covered.
    for (std::size_t j = i; j <= stream.size(); ++j) {
      SseParser p;
      ASSERT_EQ(feed_all(p, {stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), expected)
          << "cuts at " << i << " and " << j;
    }
  }
  SseParser bytewise;
  Pairs got;
  for (char c : stream)
    for (auto& pair : bytewise.feed(std::string(1, c))) got.push_back(pair);
  EXPECT_EQ(got, expected);
}

TEST(SseParser, LineRules) {
  struct Case {
    const char* name;
    std::string input;
    Pairs expected;
  };
  // Data lines are joined with a line feed once the buffer holds something. In the "empty data
  // line" case it grows from "" to "a", then "a\n", then "a\n\nb", so the leading empty line
  // leaves no trace.
  const Case cases[] = {
      {"two data lines", "event: x\ndata: a\ndata: b\n\n", {{"x", "a\nb"}}},
      {"no space and one space", "event:x\ndata:v\n\nevent:x\ndata: v\n\n", {{"x", "v"}, {"x", "v"}}},
      {"two spaces keep one", "event:x\ndata:  v\n\n", {{"x", " v"}}},
      {"data without event is a message", "data: a\n\n", {{"message", "a"}}},
      {"event without data", "event: ended\n\n", {{"ended", ""}}},
      {"empty event name", "event: x\nevent:\ndata: d\n\n", {{"message", "d"}}},
      {"event name trimmed", "event: \t signal  \ndata: d\n\n", {{"signal", "d"}}},
      {"event name trimmed of Unicode spaces", "event:\xC2\xA0signal\xE3\x80\x80\ndata: d\n\n", {{"signal", "d"}}},
      {"ignored lines", ": keep-alive\nevent\nid: 7\nretry: 10\nfoo: bar\ndata\nev\n:\nevent: e\ndata: d\n\n",
       {{"e", "d"}}},
      {"blank line alone dispatches nothing", "\n\r\n\n", {}},
      {"empty data line only separates", "event: x\ndata:\ndata: a\ndata:\ndata: b\n\n", {{"x", "a\n\nb"}}},
      {"state cleared after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      {"only line feed ends a line", "event: x\rdata: y\n\n", {{"x\rdata: y", ""}}},
      {"trailing carriage returns dropped", "event: x\r\r\ndata: y\r\r\n\r\r\n", {{"x", "y"}}},
      {"colon kept inside data", "data: a: b\n\n", {{"message", "a: b"}}},
      {"unfinished event stays", "event: x\ndata: y\n", {}},
  };
  for (const auto& c : cases) {
    SseParser p;
    EXPECT_EQ(p.feed(c.input), c.expected) << c.name;
    EXPECT_FALSE(p.overflowed());
  }
}

TEST(SseParser, InvalidUtf8IsReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A truncated but valid prefix becomes one U+FFFD: F0 9F 98 before "A" gives one. When the
  // second byte is already out of range, as in ED A0 80, each byte is replaced separately, giving
  // three.
  const Case cases[] = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3\x28", r + "("},
      {"\xF0\x9F\x98" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xC3", r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SseParser p;
    EXPECT_EQ(p.feed("data: " + c.in + "\n\n"), (Pairs{{"message", c.out}})) << testing::PrintToString(c.in);
    EXPECT_EQ(dc::backend::utf8_lossy(c.in), c.out);
  }
}

TEST(SseParser, LinesAndDataAreCapped) {
  {
    SseParser p(16);
    EXPECT_EQ(p.feed("data: 0123456789"), Pairs{});  // 16 bytes pending: still within
    EXPECT_FALSE(p.overflowed());
    EXPECT_EQ(p.feed("\n\n"), Pairs{});  // the line would be 17 bytes
    EXPECT_TRUE(p.overflowed());
    // Overflow is lasting: a well-formed event fed afterwards yields nothing.
    EXPECT_EQ(p.feed("\n\ndata: x\n\n"), Pairs{});
  }
  {
    SseParser p(16);
    EXPECT_EQ(p.feed("data: 0123456789012345678\n"), Pairs{});  // a whole long line in one piece
    EXPECT_TRUE(p.overflowed());
  }
  {
    SseParser p(16);
    // Each line is within the limit by itself; the joined data is not, since 8 + 1 + 8 makes 17
    // with the separator.
    EXPECT_EQ(p.feed("data: 01234567\ndata: 01234567\n"), Pairs{});  // 17 bytes of data
    EXPECT_TRUE(p.overflowed());
  }
  {
    SseParser p(16);
    // The input is 31 bytes in total, yet no single line passes 16, so the limit does not add up
    // over a connection.
    EXPECT_EQ(p.feed("event: ok\n: comment\n\n: another\n"), (Pairs{{"ok", ""}}));
    EXPECT_FALSE(p.overflowed());
  }
  EXPECT_EQ(SseParser::kDefaultLimit, 1u << 20);
}

}  // namespace
