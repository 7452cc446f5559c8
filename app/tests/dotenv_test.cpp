/*
 * Checks how .env text is parsed and how its values reach the process environment. The parsing
 * tests hand parse a text and a display name, then compare the ordered pairs and the exact
 * warnings, whose prefix holds that name and a line number. The loading test writes real files
 * into temporary folders and goes through setenv and getenv, so it changes state that the whole
 * test process shares.
 */
#include "app/dotenv.h"
#include "app/tests/support/testbed.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using dc::dotenv::parse;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, LineRules) {
  struct Case {
    std::string line;
    Pairs pairs;
    std::string warning;  // the part after "aviso: F:1: ", empty for none
  };
  const std::string no_eq = "esperado CHAVE=valor; linha ignorada";
  const std::string empty_key = "chave vazia; linha ignorada";
  const Case cases[] = {
      {"A=1", {{"A", "1"}}, ""},
      {"  A = 1  ", {{"A", "1"}}, ""},
      {"export NAME=1", {{"NAME", "1"}}, ""},
      {"exported=1", {{"exported", "1"}}, ""},
      {"export", {}, no_eq},
      {"export  X=1", {{"X", "1"}}, ""},
      {"export export X=1", {{"export X", "1"}}, ""},
      {"EXPORT X=1", {{"EXPORT X", "1"}}, ""},
      {"A=", {{"A", ""}}, ""},
      {"=1", {}, empty_key},
      {"  = 1", {}, empty_key},
      {"A=b=c", {{"A", "b=c"}}, ""},
      {"A= \" spaced \" ", {{"A", " spaced "}}, ""},
      {"A='x'", {{"A", "x"}}, ""},
      {"A='x\"", {{"A", "'x\""}}, ""},
      {"A=\"", {{"A", "\""}}, ""},
      {"A=\"\"", {{"A", ""}}, ""},
      {"A=\"a\\nb\"", {{"A", "a\\nb"}}, ""},
      {"A=1 # not a comment", {{"A", "1 # not a comment"}}, ""},
      {"A=$HOME", {{"A", "$HOME"}}, ""},
      {"# comment", {}, ""},
      {"   # indented comment", {}, ""},
      {"", {}, ""},
      {"\xc2\xa0\xe2\x80\x83 A=1\xe3\x80\x80", {{"A", "1"}}, ""},  // Unicode spaces trimmed
      {"\xef\xbb\xbf" "A=1", {{"\xef\xbb\xbf" "A", "1"}}, ""},    // a byte-order mark is no white space
      {"A=1\r", {{"A", "1"}}, ""},
      {"no equals here", {}, no_eq},
      {std::string("A=x\0y", 5), {}, "caractere nulo; linha ignorada"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.line, "F");
    EXPECT_EQ(p.pairs, c.pairs) << c.line;
    if (c.warning.empty()) {
      EXPECT_TRUE(p.warnings.empty()) << c.line;
    } else {
      // Exactly one warning must exist before element 0 is read. A refused line such as "=1" gives
      // no pair and "aviso: F:1: chave vazia; linha ignorada".
      ASSERT_EQ(p.warnings.size(), 1u) << c.line;
      EXPECT_EQ(p.warnings[0], "aviso: F:1: " + c.warning) << c.line;
    }
  }
}

TEST(Dotenv, LineNumbersCountEveryLine) {
  auto p = parse("# c\n\nA=1\r\nB=2\nbad\nC=3\n=x\nA=9", "/p/.env");
  EXPECT_EQ(p.pairs, (Pairs{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"A", "9"}}));
  ASSERT_EQ(p.warnings.size(), 2u);
  EXPECT_EQ(p.warnings[0], "aviso: /p/.env:5: esperado CHAVE=valor; linha ignorada");
  EXPECT_EQ(p.warnings[1], "aviso: /p/.env:7: chave vazia; linha ignorada");
}

TEST(Dotenv, FirstReadableCandidateOnlyAndPresentVariablesWin) {
  dc::testing::TempDir a, b;
  // The byte 0xff is not valid UTF-8, so this candidate is passed over for the next one and
  // DC_T_BAD stays unset.
  dc::testing::write_file(a / ".env", "DC_T_BAD=\xff\n");
  dc::testing::write_file(b / ".env", "DC_T_A=1\nDC_T_PRESENT=file\nDC_T_EMPTY=file\nDC_T_A=2\n");
  setenv("DC_T_PRESENT", "env", 1);
  // An empty value still counts as present, so the file must not replace it.
  setenv("DC_T_EMPTY", "", 1);
  unsetenv("DC_T_A");
  auto used = dc::dotenv::load_from({a / "missing", a / ".env", b / ".env", a / ".env"});
  EXPECT_EQ(used, b / ".env");
  // DC_T_A is in the file twice; once the first value is set it counts as present, so 2 does not
  // replace it.
  EXPECT_STREQ(std::getenv("DC_T_A"), "1");
  EXPECT_STREQ(std::getenv("DC_T_PRESENT"), "env");
  EXPECT_STREQ(std::getenv("DC_T_EMPTY"), "");
  EXPECT_EQ(std::getenv("DC_T_BAD"), nullptr);
  EXPECT_EQ(dc::dotenv::load_from({a / "missing", a.path()}), std::nullopt);  // a folder does not read
}

}  // namespace
