/*
 * Checks how BackendConfig gets its API and web addresses from two environment variables or a
 * given base, and which time limits its two clients carry. The environment belongs to the whole
 * process, so the table test sets both variables anew for each case and removes them at the end.
 */
#include "app/backend/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using dc::backend::BackendConfig;

// No value removes the variable, which is a different input from an empty string; the table has
// cases for both.
void put(const char* name, const std::optional<std::string>& v) {
  if (v) setenv(name, v->c_str(), 1);
  else unsetenv(name);
}

TEST(BackendConfig, AddressesFromTheEnvironment) {
  using std::nullopt;
  const std::string api = dc::backend::kBuiltinApiBase;
  const std::string web = dc::backend::kBuiltinWebBase;
  struct Case {
    std::optional<std::string> backend, web;
    std::string api_base, web_base;
  };
  // White space, including Unicode spaces, is trimmed, then trailing slashes go. A blank or
  // invalid value counts as unset. An unset web address follows a given backend and otherwise uses
  // the built-in one. "///" is not blank, so it ends up empty instead of falling back.
  const Case cases[] = {
      {nullopt, nullopt, api, web},
      {"http://h:1", nullopt, "http://h:1", "http://h:1"},
      {"  http://h:1/x//  ", nullopt, "http://h:1/x", "http://h:1/x"},
      {nullopt, "http://w/", api, "http://w"},
      {"http://h", "   ", "http://h", "http://h"},
      {nullopt, " \t ", api, web},
      {"http://h", "http://w/site/", "http://h", "http://w/site"},
      {"///", nullopt, "", ""},
      {"http://h\\", nullopt, "http://h\\", "http://h\\"},
      {"\xc2\xa0http://h\xe3\x80\x80", nullopt, "http://h", "http://h"},  // no-break space, ideographic space
      {"\xff\xfe", nullopt, api, web},                                     // not valid text: unset
      {"", "", api, web},
  };
  for (const auto& c : cases) {
    put("DESK_CAST_BACKEND", c.backend);
    put("DESK_CAST_WEB", c.web);
    auto cfg = BackendConfig::from_env();
    EXPECT_EQ(cfg.api_base, c.api_base) << c.backend.value_or("<unset>") << " / " << c.web.value_or("<unset>");
    EXPECT_EQ(cfg.web_base, c.web_base) << c.backend.value_or("<unset>") << " / " << c.web.value_or("<unset>");
  }
  unsetenv("DESK_CAST_BACKEND");
  unsetenv("DESK_CAST_WEB");
}

TEST(BackendConfig, ClientsAndTheirTimeOuts) {
  using namespace std::chrono_literals;
  auto cfg = BackendConfig::make("http://h//");
  EXPECT_EQ(cfg.api_base, "http://h");
  EXPECT_EQ(cfg.web_base, "http://h");
  ASSERT_TRUE(cfg.client && cfg.stream_client);
  // Ordinary calls end after 10 seconds in total, which would cut off a long event stream. The
  // stream client therefore has no total limit and gives up after 40 seconds without data.
  EXPECT_NE(cfg.client, cfg.stream_client);
  EXPECT_EQ(cfg.client->options().connect_timeout, 5s);
  EXPECT_EQ(cfg.client->options().total_timeout, 10s);
  EXPECT_EQ(cfg.client->options().read_timeout, 0s);
  EXPECT_EQ(cfg.stream_client->options().connect_timeout, 5s);
  EXPECT_EQ(cfg.stream_client->options().total_timeout, 0s);
  EXPECT_EQ(cfg.stream_client->options().read_timeout, 40s);
  auto copy = cfg;
  // Copies of a config share the same client object.
  EXPECT_EQ(copy.client, cfg.client);
}

}  // namespace
