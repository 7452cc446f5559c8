/*
 * Checks how filter text becomes a level per target, how the environment's values are read, and
 * what a logged line holds. The filter and colour cases work on returned values alone and need no
 * installed logger. The capture case reads admitted lines back as records. The time stamp case
 * installs the real logger in a child process and matches what it prints, because installation
 * takes effect only once per process.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using dc::log::Filter;
using dc::log::Level;

TEST(LogFilter, DirectivesAndPrefixes) {
  struct Case {
    const char* filter_text;
    const char* target;
    Level expected;
  };
  // With "app=debug,app::backend=error" the target app::backend matches both directives and the
  // longer name gives Error, while app::publisher matches only app and gets Debug. A directive
  // with an unknown level is dropped alone: "bogus=notalevel,debug" still sets the default to
  // Debug. Empty text leaves the default at Error.
  const Case cases[] = {
      {"info", "app::backend", Level::Info},
      {"warn,app=debug", "app::backend", Level::Debug},
      {"warn,app=debug", "capture", Level::Warn},
      {"app=debug,app::backend=error", "app::backend", Level::Error},
      {"app=debug,app::backend=error", "app::publisher", Level::Debug},
      {"app::backend=off", "app::backend", Level::Off},
      {"", "x", Level::Error},
      {"bogus=notalevel,debug", "x", Level::Debug},
      {" trace , capture=info ", "capture::windows::video", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter_text).level_for(c.target), c.expected) << c.filter_text << " / " << c.target;
  }
}

TEST(LogFilter, BuiltinDefaultQuietsRenderingAndText) {
  Filter f = Filter::builtin_default();
  EXPECT_TRUE(f.enabled(Level::Info, "desk_cast_host"));
  EXPECT_TRUE(f.enabled(Level::Info, "app::backend"));
  EXPECT_FALSE(f.enabled(Level::Debug, "app::backend"));
  EXPECT_FALSE(f.enabled(Level::Info, "qt.text.font.db"));
  EXPECT_TRUE(f.enabled(Level::Warn, "qt.rhi.general"));
  EXPECT_FALSE(f.enabled(Level::Info, "gui::render"));
}

TEST(LogFilter, FromTheEnvironment) {
  // Unset, or not valid text: the built-in default.
  for (auto v : {std::optional<std::string_view>{}, std::optional<std::string_view>("\xff=debug")}) {
    // The byte 0xff cannot occur in UTF-8, so the second value is refused whole and its debug
    // level has no effect.
    Filter f = dc::log::filter_from_env(v);
    EXPECT_TRUE(f.enabled(Level::Info, "app::backend"));
    EXPECT_FALSE(f.enabled(Level::Info, "qt.text.layout"));
  }
  // A set value replaces the default wholly: the quiet components are not added to it.
  Filter f = dc::log::filter_from_env("debug");
  EXPECT_TRUE(f.enabled(Level::Debug, "qt.text.layout"));
  EXPECT_TRUE(f.enabled(Level::Debug, "app::backend"));
}

TEST(LogColorStyle, Values) {
  using dc::log::ColorStyle;
  EXPECT_EQ(dc::log::parse_color_style(std::nullopt), ColorStyle::Auto);
  EXPECT_EQ(dc::log::parse_color_style("always"), ColorStyle::Always);
  EXPECT_EQ(dc::log::parse_color_style("never"), ColorStyle::Never);
  // An unknown word gives the same style as an unset variable.
  EXPECT_EQ(dc::log::parse_color_style("sometimes"), ColorStyle::Auto);
}

TEST(LogCapture, RecordsFormattedLines) {
  dc::log::Capture cap;
  dc::log::info("app::backend", "olá {} {}", 1, "dois");
  EXPECT_TRUE(cap.contains(Level::Info, "app::backend", "olá 1 dois"));
  EXPECT_FALSE(cap.any_contains("três"));
}

// Lines carry the UTC time with a "Z", also when the local time zone is three hours behind.
TEST(LogLine, TimeStampIsUtc) {
  auto utc_minute = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &tm);
    return std::string(text);
  };
  const std::time_t now = std::time(nullptr);
  // The child may log just after the minute turns, so the pattern takes this minute or the next:
  // read at 12:00:59, it also admits 12:01. A stamp in local time would be three hours off and
  // match neither.
  const std::string stamp = "\\[(" + utc_minute(now) + "|" + utc_minute(now + 60) + "):[0-9]{2}\\.[0-9]{3}Z [A-Za-z]+ +desk_cast_host\\] linha";
  // The block runs in a child process, so the changed time zone and the installed logger do not
  // reach the other tests. The pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        setenv("TZ", "BRT3", 1);
        tzset();
        dc::log::init(Filter::parse("info"), dc::log::ColorStyle::Never);
        dc::log::info("desk_cast_host", "linha");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), stamp);
}
