#include "encoder/rc_tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dc::encoder::windows {
namespace {

using V = std::vector<std::string>;

TEST(RcTokens, Parsing) {
  EXPECT_EQ(parse_rc_tokens(std::nullopt), V{});
  EXPECT_EQ(parse_rc_tokens(""), V{});
  EXPECT_EQ(parse_rc_tokens(" cbr +  buffer:1000 \t"), (V{"cbr", "buffer:1000"}));
  EXPECT_EQ(parse_rc_tokens("++a+ +b"), (V{"a", "b"}));
  // Unicode white space (U+00A0, U+3000) is trimmed too.
  EXPECT_EQ(parse_rc_tokens("\xC2\xA0" "cbr" "\xE3\x80\x80"), (V{"cbr"}));
  // Not valid UTF-8: no tokens at all.
  EXPECT_EQ(parse_rc_tokens("cbr+\xFF"), V{});
}

TEST(RcTokens, Numbers) {
  EXPECT_EQ(parse_u32("40"), 40u);
  EXPECT_EQ(parse_u32("+40"), 40u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-1", "4294967296", " 4", "4 ", "abc", "1e3"}) EXPECT_FALSE(parse_u32(bad)) << bad;
}

class RcEnv : public ::testing::Test {
 protected:
  void set(const char* v) { ::setenv("ENCODER_RC", v, 1); }
  void TearDown() override { ::unsetenv("ENCODER_RC"); }
};

TEST_F(RcEnv, FlagsAndValues) {
  ::unsetenv("ENCODER_RC");
  EXPECT_FALSE(rc_flag("cbr"));
  EXPECT_FALSE(rc_value("quality"));

  set("CBR+quality:abc+quality:40+minqp-late:20+buffer");
  EXPECT_FALSE(rc_flag("cbr"));           // case matters
  EXPECT_EQ(rc_value("quality"), 40u);    // the first valid value
  EXPECT_FALSE(rc_value("minqp"));        // minqp-late is not minqp
  EXPECT_EQ(rc_value("minqp-late"), 20u);
  EXPECT_TRUE(rc_flag("buffer"));
  EXPECT_FALSE(rc_value("buffer"));       // a bare name is a flag only
  EXPECT_FALSE(rc_flag("quality"));       // a value token is not a flag
}

TEST_F(RcEnv, ValueEdgeCases) {
  struct Case {
    const char* env;
    std::optional<uint32_t> quality;
  } cases[] = {{"quality:", std::nullopt},          {"quality:040", 40u},
               {"quality:-1", std::nullopt},        {"quality:4294967296", std::nullopt},
               {"quality: 40", std::nullopt},       {"minqp:20", std::nullopt},
               {"quality:7+quality:9", 7u}};
  for (const auto& c : cases) {
    set(c.env);
    EXPECT_EQ(rc_value("quality"), c.quality) << c.env;
  }
  set("minqp:20");
  EXPECT_FALSE(rc_value("minqp-late"));
  set("cbr");
  EXPECT_TRUE(rc_flag("cbr"));
  set("nozerocopy");
  EXPECT_TRUE(rc_flag("nozerocopy"));  // re-read on every query
}

}  // namespace
}  // namespace dc::encoder::windows
