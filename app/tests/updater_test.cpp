/*
 * Checks how versions are ordered and which statuses an update run reports for a given release,
 * failure and minimum version. A run is spawned detached on the runtime and seen through its
 * channel, which the test drains inside block_on, and through the captured log and the fake
 * framework's record. The first fixture scripts both the update framework and the minimum; the
 * second asks a local backend for the minimum over HTTP. Throughout, the installed version is
 * 0.2.1, so minimums are chosen just below, at or above it.
 */
#include "app/updater.h"

#include "app/tests/fake_update_framework.h"
#include "app/tests/support/testbed.h"
#include "base/log.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using dc::updater::UpdateStatus;
using K = UpdateStatus::Kind;

// Text of a block when no update was found and the installed version is below the minimum.
const std::string kNotAccepted =
    "Esta versão não é mais aceita e a atualização ainda não está disponível. Tente de novo em alguns minutos.";
// Text of a block when the update attempt itself failed and the installed version is below the
// minimum.
const std::string kDownloadFailed =
    "Não foi possível baixar a atualização obrigatória. Confira a internet e tente de novo.";

}  // namespace

namespace dc::updater {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// UpdateStatus. The percent is cast because a std::uint8_t would be printed as a character: 50
// would show as the digit 2.
void PrintTo(const UpdateStatus& s, std::ostream* os) {
  *os << static_cast<int>(s.kind) << "/" << static_cast<int>(s.percent) << "/" << s.text;
}
}  // namespace dc::updater

namespace {

// Builds an expected status. The percent is narrowed to eight bits, so p has to stay within 0 to
// 255.
UpdateStatus st(K k, int p = 0, std::string t = {}) { return UpdateStatus{k, static_cast<std::uint8_t>(p), t}; }

TEST(Versions, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numeric parts compare as numbers, so 0.2.1 is below 0.10.0 and +9 below +10, and a numeric
  // identifier is below an alphabetic one. Unlike in Semantic Versioning, the part after the plus
  // sign counts: 0.2.1 is below 0.2.1+7. The last pair holds the largest 64-bit value, which must
  // still parse.
  const Case cases[] = {
      {"0.2.1", "0.2.2", -1},          {"0.2.1", "0.2.1", 0},           {"0.2.1", "0.10.0", -1},
      {"1.0.0-alpha", "1.0.0", -1},    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},                        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},                            {"1.0.0-rc.1", "1.0.0", -1},
      {"0.2.1", "0.2.1+7", -1},        {"0.2.1+7", "0.2.1+8", -1},      {"0.2.1+9", "0.2.1+10", -1},
      {"0.2.1+9", "0.2.1+a", -1},      {"0.2.1+a", "0.2.1+a.1", -1},    {"0.2.1-beta", "0.2.1", -1},
      {"2.0.0", "10.0.0", -1},         {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    // std::get throws if parsing gave an error text, so a rejected version fails the test instead
    // of being compared.
    auto a = std::get<dc::updater::Version>(dc::updater::parse_version(c.a));
    auto b = std::get<dc::updater::Version>(dc::updater::parse_version(c.b));
    EXPECT_EQ(dc::updater::compare(a, b), c.want) << c.a << " vs " << c.b;
    // The swapped order must give the opposite sign, which also covers the greater-than results.
    EXPECT_EQ(dc::updater::compare(b, a), -c.want) << c.b << " vs " << c.a;
  }
  // A rejected version comes back as a string in the variant. 18446744073709551616 is one more
  // than 64 bits hold, so it is refused and does not wrap to 0.
  for (const char* bad : {"", "v1.0.0", "1.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1..0", "1.0.0 ",
                          " 1.0.0", "1.0.0-a_b", "1.0.0.0", "1.0.x", "18446744073709551616.0.0", "-1.0.0"})
    EXPECT_TRUE(std::holds_alternative<std::string>(dc::updater::parse_version(bad))) << bad;
  // A leading zero is refused in a pre-release number, as in 1.0.0-01 above, but accepted after
  // the plus sign.
  EXPECT_TRUE(std::holds_alternative<dc::updater::Version>(dc::updater::parse_version("1.0.0-0.3.7+001.x-y")));
}

TEST(Versions, BelowMinimum) {
  dc::log::Capture logs;
  EXPECT_FALSE(dc::updater::is_below_minimum("0.2.1", "0.2.1"));
  EXPECT_FALSE(dc::updater::is_below_minimum("0.2.1", "0.2.1-beta"));
  // A minimum with a build part ranks above the same version without one, so plain 0.2.1 does not
  // satisfy it.
  EXPECT_TRUE(dc::updater::is_below_minimum("0.2.1", "0.2.1+7"));
  EXPECT_TRUE(dc::updater::is_below_minimum("0.2.1", "0.2.2"));
  EXPECT_FALSE(dc::updater::is_below_minimum("0.2.1", "0.1.99"));
  // Checked before the invalid minimum is tried, so the single record counted below can come from
  // that call alone.
  EXPECT_TRUE(logs.records().empty());
  // A minimum that does not parse blocks nobody: the answer is false and a warning is logged.
  EXPECT_FALSE(dc::updater::is_below_minimum("0.2.1", "v1.0.0"));
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, dc::log::Level::Warn);
  EXPECT_EQ(recs[0].target, "app::updater");
  // rfind at position 0 can match at the start alone, which makes this a prefix test; the parser's
  // reason after the colon is left open.
  EXPECT_EQ(recs[0].message.rfind("versão mínima inválida vinda do backend (v1.0.0): ", 0), 0u) << recs[0].message;
}

// The parameters are taken by value because the coroutine keeps them in its own frame, where they
// outlive the call that created it.
dc::awaitable<dc::updater::MinVersion> scripted_minimum(dc::updater::MinVersion answer, bool hang,
                                                        std::shared_ptr<std::atomic<int>> cancelled) {
  if (hang) {
    try {
      co_await dc::sleep_for(1h);
    } catch (const boost::system::system_error&) {
      // Cancelling ends the sleep with a system_error. It is counted for the test and thrown on,
      // so the caller still sees the cancellation.
      ++*cancelled;
      throw;
    }
  }
  co_return answer;
}

// Scripts the answer to the minimum version question. The counter is shared, so the test can read
// it while a coroutine started from a copy is still running.
struct Fetch {
  dc::updater::MinVersion answer{std::nullopt, std::nullopt};
  bool hang = false;  // never answers unless cancelled
  std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);
  dc::updater::MinVersionFetch fn() const {
    // Captures copies and not this, so the function stays usable after a temporary Fetch is gone,
    // as in the tests that pass Fetch{...}.fn() directly.
    return [a = answer, hang = hang, cancelled = cancelled] { return scripted_minimum(a, hang, cancelled); };
  }
};

dc::updater::MinVersion min_of(std::optional<std::string> v) { return {std::move(v), std::nullopt}; }

class UpdateRun : public ::testing::Test {
 protected:
  // Plays one update against the scripted framework and returns the statuses up to and including
  // the final one. A consumer_delay makes the reader slower than the sender.
  std::vector<UpdateStatus> run(dc::testing::FakeUpdateScript script, const Fetch& fetch,
                                std::chrono::milliseconds consumer_delay = 0ms) {
    dc::updater::Deps deps{std::make_shared<dc::testing::FakeUpdateFramework>(script, record), fetch.fn(),
                           rt.blocking_executor()};
    dc::Channel<UpdateStatus> ch(rt.executor(), 16);
    dc::asio::co_spawn(rt.executor(), dc::updater::run_with(deps, "http://api.test/updates", ch),
                       dc::asio::detached);
    // The lambda is a coroutine that reaches its captures through the closure object. That
    // temporary lives until the end of this full expression, so block_on has to finish within the
    // same statement.
    return dc::block_on(rt.executor(), [&]() -> dc::awaitable<std::vector<UpdateStatus>> {
      std::vector<UpdateStatus> got;
      while (true) {
        // as_tuple turns a closed channel into an error code, which ends the loop instead of
        // throwing.
        auto received = co_await ch.async_receive(dc::asio::as_tuple(dc::asio::use_awaitable));
        auto& [ec, s] = received;
        if (ec) break;
        got.push_back(s);
        if (s.is_final()) break;
        if (consumer_delay.count()) co_await dc::sleep_for(consumer_delay);
      }
      co_return got;
    }());
  }
  dc::Runtime rt{2, 2};
  // Shared by the runs of one test, so tests that call run in a loop see what those runs recorded
  // together.
  std::shared_ptr<dc::testing::FakeUpdateRecord> record = std::make_shared<dc::testing::FakeUpdateRecord>();
  dc::log::Capture logs;
};

TEST_F(UpdateRun, NotInstalledSkipsTheMinimum) {
  Fetch fetch;
  // The minimum never arrives in time, so the run can finish only by not waiting for it.
  fetch.hang = true;
  auto got = run({.not_installed = true}, fetch);
  EXPECT_EQ(got, (std::vector{st(K::Checking), st(K::UpToDate)}));
  EXPECT_EQ(record->feeds, std::vector<std::string>{"http://api.test/updates"});
  // The cancellation happens on the runtime's threads and may come after the final status, so it
  // is polled for up to 5 seconds (500 times 10 ms).
  for (int i = 0; i < 500 && *fetch.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*fetch.cancelled, 1);
  EXPECT_TRUE(logs.any_contains("sem atualização (sem instalação de teste)"));
}

TEST_F(UpdateRun, SystemLayerReportsNotInstalled) {
  // Uses the platform's own framework. The minimum of 9.0.0 would block an installed 0.2.1, so
  // ending on UpToDate shows that it has no say here.
  dc::updater::Deps deps{dc::platform::system_update_framework(), Fetch{min_of("9.0.0")}.fn(),
                         rt.blocking_executor()};
  dc::Channel<UpdateStatus> ch(rt.executor(), 16);
  dc::asio::co_spawn(rt.executor(), dc::updater::run_with(deps, "http://x/updates", ch), dc::asio::detached);
  auto got = dc::block_on(rt.executor(), [&]() -> dc::awaitable<std::vector<UpdateStatus>> {
    std::vector<UpdateStatus> v;
    // Reads exactly two values. With use_awaitable a closed channel throws, so a run that ends
    // early fails the test.
    for (int i = 0; i < 2; ++i) v.push_back(co_await ch.async_receive(dc::asio::use_awaitable));
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector{st(K::Checking), st(K::UpToDate)}));
}

TEST_F(UpdateRun, NothingNewerAgainstTheMinimum) {
  struct Case {
    std::optional<std::string> minimum;
    UpdateStatus last;
  };
  // An empty script offers no release, so the minimum alone decides. Equal or lower passes, 0.2.2
  // and 0.2.1+7 block, and a missing or unparsable one such as 01.0.0 lets the app go on.
  const Case cases[] = {
      {"0.2.1", st(K::UpToDate)},          {"0.2.2", st(K::Blocked, 0, kNotAccepted)},
      {"0.2.1-beta", st(K::UpToDate)},     {"0.2.1+7", st(K::Blocked, 0, kNotAccepted)},
      {std::nullopt, st(K::UpToDate)},     {"01.0.0", st(K::UpToDate)},
  };
  for (const auto& c : cases) {
    auto got = run({}, Fetch{min_of(c.minimum)});
    EXPECT_EQ(got, (std::vector{st(K::Checking), c.last})) << c.minimum.value_or("<none>");
  }
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::updater", "app na última versão (0.2.1)"));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::updater", "versão 0.2.1 abaixo da mínima 0.2.2 e sem atualização"));
}

TEST_F(UpdateRun, MinimumUnavailableGoesOn) {
  // The failure to get the minimum is logged with its reason and does not block the app.
  auto got = run({}, Fetch{{std::nullopt, "o backend recusou a operação: Not Found (HTTP 404)"}});
  EXPECT_EQ(got, (std::vector{st(K::Checking), st(K::UpToDate)}));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::updater",
                            "versão mínima do app indisponível: o backend recusou a operação: Not Found (HTTP 404)"));
}

TEST_F(UpdateRun, DownloadWithProgressWinsOverTheMinimum) {
  // Progress outside 0 to 100 is clamped: -5 arrives as 0 and 150 as 100. One Downloading at 0
  // comes before the reported values, hence the two zeros and six Downloading statuses for five
  // values.
  dc::testing::FakeUpdateScript script{.release = "0.3.0", .progress = {-5, 10, 50, 150, 100}};
  // Neither a minimum above the offered release nor a failed lookup may change the outcome once an
  // update is found.
  for (auto minimum : {dc::updater::MinVersion{"9.9.9", {}}, dc::updater::MinVersion{{}, "sem rede"}}) {
    auto got = run(script, Fetch{minimum});
    EXPECT_EQ(got, (std::vector{st(K::Checking), st(K::Downloading, 0), st(K::Downloading, 0), st(K::Downloading, 10),
                                st(K::Downloading, 50), st(K::Downloading, 100), st(K::Downloading, 100),
                                st(K::ReadyToInstall)}));
  }
  EXPECT_TRUE(record->applied);
  EXPECT_FALSE(record->silent);
  EXPECT_TRUE(record->restart);
  EXPECT_TRUE(record->restart_args.empty());
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::updater", "atualização encontrada: 0.2.1 -> 0.3.0"));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::updater", "atualização baixada; fechando para instalar"));
}

TEST_F(UpdateRun, ManyProgressValuesReachASlowConsumerInOrder) {
  dc::testing::FakeUpdateScript script{.release = "1.0.0"};
  // 60 values are well over the channel's capacity of 16, so the sender has to wait for the slow
  // reader and may not drop or reorder values.
  for (int i = 0; i < 60; ++i) script.progress.push_back(static_cast<std::int16_t>(i));
  auto got = run(script, Fetch{min_of({})}, 1ms);
  ASSERT_EQ(got.size(), 1u + 1u + 60u + 1u);
  // Index 0 is Checking and index 1 the initial Downloading at 0, so progress value i is found at
  // 2 + i.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(got[2 + i], st(K::Downloading, i));
  EXPECT_EQ(got.back(), st(K::ReadyToInstall));
}

TEST_F(UpdateRun, FailuresDependOnTheMinimum) {
  struct Case {
    dc::testing::FakeUpdateScript script;
    std::string failure;
    std::size_t downloading;  // Downloading values before the end
  };
  // The count is the initial Downloading plus one for each progress value before the failure:
  // progress {20} gives 2, an error on apply without progress gives 1, and an error before the
  // download gives 0. Exceptions are reported like errors, with an internal failure prefix.
  const Case cases[] = {
      {{.release = "0.3.0", .progress = {20}, .download_error = "rede caiu"}, "rede caiu", 2},
      {{.release = "0.3.0", .apply_error = "sem permissão"}, "sem permissão", 1},
      {{.second_open_error = "feed sumiu", .release = "0.3.0"}, "feed sumiu", 1},
      {{.check_error = "feed quebrado"}, "feed quebrado", 0},
      {{.open_error = "fonte inválida"}, "fonte inválida", 0},
      {{.throw_on_check = true}, "falha interna na atualização: pânico no verificador", 0},
      {{.release = "0.3.0", .progress = {30}, .throw_on_download = true},
       "falha interna na atualização: pânico no download", 2},
  };
  for (const auto& c : cases) {
    for (bool below : {true, false}) {
      // Against 0.2.1 a minimum of 0.3.0 turns the failure into a block, while 0.2.0 lets the app
      // carry on.
      auto got = run(c.script, Fetch{min_of(below ? "0.3.0" : "0.2.0")});
      // The 2 stands for the leading Checking and the final status.
      ASSERT_EQ(got.size(), 2 + c.downloading) << c.failure;
      EXPECT_EQ(got.front(), st(K::Checking));
      for (std::size_t i = 1; i <= c.downloading; ++i) EXPECT_EQ(got[i].kind, K::Downloading);
      EXPECT_EQ(got.back(), below ? st(K::Blocked, 0, kDownloadFailed) : st(K::UpToDate)) << c.failure;
    }
    EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::updater", "não foi possível atualizar o app: " + c.failure))
        << c.failure;
  }
}

class MinimumFromBackend : public ::testing::Test {
 protected:
  dc::updater::MinVersion fetch() { return dc::block_on(rt.executor(), dc::updater::fetch_min_version(config)); }
  dc::testing::TestBackend server;
  // Must stay after server, since members are initialised in declaration order and this one needs
  // the port the backend got.
  dc::backend::BackendConfig config = dc::backend::BackendConfig::make(server.http_base());
  dc::Runtime rt{2, 2};
};

TEST_F(MinimumFromBackend, RepliesGiveTheTrimmedMinimumOrAFailure) {
  struct Case {
    nlohmann::json reply;  // a script for GET /api/app/version, or a state's min_version (a string)
    std::optional<std::string> minimum;
    std::string error_prefix;
  };
  // Surrounding whitespace is trimmed, and a blank or absent minimum means none, without an error.
  // An explicit null is an unexpected reply, and an HTTP failure carries its status in the error.
  const std::vector<Case> cases = {
      {"0.2.2", "0.2.2", ""},
      {" \t0.3.0-rc.1 \n", "0.3.0-rc.1", ""},
      {"   ", std::nullopt, ""},
      {{{"status", 200}, {"json", nlohmann::json::object()}}, std::nullopt, ""},
      {{{"status", 200}, {"json", {{"min_version", nullptr}}}}, std::nullopt, "resposta inesperada do backend: "},
      {{{"status", 500}, {"text", "x"}}, std::nullopt, "o backend recusou a operação: Internal Server Error (HTTP 500)"},
  };
  for (const auto& c : cases) {
    // Starts the case afresh, so that a reply scripted for an earlier one does not answer this
    // one.
    server.reset();
    if (c.reply.is_string()) {
      server.set_state({{"min_version", c.reply}});
    } else {
      auto body = c.reply;
      body["method"] = "GET";
      body["path"] = "/api/app/version";
      server.script(body);
    }
    auto got = fetch();
    EXPECT_EQ(got.minimum, c.minimum) << c.reply.dump();
    if (c.error_prefix.empty()) {
      // The message is evaluated only when the check fails, which is when error holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(got.error) << *got.error;
    } else {
      ASSERT_TRUE(got.error) << c.reply.dump();
      EXPECT_EQ(got.error->rfind(c.error_prefix, 0), 0u) << *got.error;
    }
  }
}

TEST_F(MinimumFromBackend, InstalledBelowTheBackendsMinimumIsBlocked) {
  server.set_state({{"min_version", "0.2.2"}});
  auto record = std::make_shared<dc::testing::FakeUpdateRecord>();
  // Pairs the scripted framework, here without a release, with the real lookup over HTTP; the
  // lambda keeps its own copy of the configuration.
  dc::updater::Deps deps{std::make_shared<dc::testing::FakeUpdateFramework>(dc::testing::FakeUpdateScript{}, record),
                         [cfg = config] { return dc::updater::fetch_min_version(cfg); }, rt.blocking_executor()};
  dc::Channel<UpdateStatus> ch(rt.executor(), 16);
  dc::asio::co_spawn(rt.executor(), dc::updater::run_with(deps, config.api_base + "/updates", ch), dc::asio::detached);
  auto got = dc::block_on(rt.executor(), [&]() -> dc::awaitable<std::vector<UpdateStatus>> {
    std::vector<UpdateStatus> v;
    for (int i = 0; i < 2; ++i) v.push_back(co_await ch.async_receive(dc::asio::use_awaitable));
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector{st(K::Checking), st(K::Blocked, 0, kNotAccepted)}));
  // The framework must be given the feed address built from the configured base.
  EXPECT_EQ(record->feeds.front(), server.http_base() + "/updates");
}

TEST_F(MinimumFromBackend, ThisPlatformRunsOutsideAnInstallation) {
  server.set_state({{"min_version", "9.0.0"}});
  dc::Channel<UpdateStatus> ch(rt.executor(), 16);
  // Goes through the public entry point, which picks its own dependencies. As no installation is
  // found, even a minimum of 9.0.0 does not block.
  dc::asio::co_spawn(rt.executor(), dc::updater::run(config, ch), dc::asio::detached);
  auto got = dc::block_on(rt.executor(), [&]() -> dc::awaitable<std::vector<UpdateStatus>> {
    std::vector<UpdateStatus> v;
    for (int i = 0; i < 2; ++i) v.push_back(co_await ch.async_receive(dc::asio::use_awaitable));
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector{st(K::Checking), st(K::UpToDate)}));
}

}  // namespace
