// Starting a broadcast, the account refresh, the fetched quality table and the bounded stops.
#include "app/tests/control_fakes.h"

#include <gtest/gtest.h>

#include <thread>

namespace dc::control::testing {
namespace {

struct Flow : Fixture {
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<FakeStopper> stopper = std::make_shared<FakeStopper>();
  Flow() {
    app.ports.publisher = publisher;
    app.ports.stopper = stopper;
    app.stop_limit = std::chrono::milliseconds(200);
  }
  // Clicks "Iniciar transmissão" and runs the start task; returns the message it produced.
  std::optional<Message> start() {
    Command c = send(msg::StartBroadcast{});
    const Task* t = find_task(c, "start_broadcast");
    if (!t) return std::nullopt;
    auto out = run_task(*t);
    if (out.empty()) return std::nullopt;
    return std::move(out.front());
  }
};

TEST(FlowsStart, RefusedWithoutSelectionSessionOrOutsideIdle) {
  Flow f;
  f.app.show_windows = true;
  f.app.selected_window.reset();
  EXPECT_TRUE(f.send(msg::StartBroadcast{}).none());
  EXPECT_EQ(f.app.idle_notice, "Escolha o que transmitir antes de iniciar.");
  EXPECT_EQ(f.app.phase, BroadcastPhase::Idle);
  EXPECT_FALSE(f.app.vignette);

  Flow g;
  g.app.session.reset();
  EXPECT_TRUE(g.send(msg::StartBroadcast{}).none());
  EXPECT_EQ(g.app.phase, BroadcastPhase::Idle);

  Flow h;
  ASSERT_FALSE(h.send(msg::StartBroadcast{}).none());
  EXPECT_EQ(h.app.phase, BroadcastPhase::Starting);
  EXPECT_TRUE(h.app.vignette.has_value());
  EXPECT_TRUE(h.send(msg::StartBroadcast{}).none()) << "second click while starting";
}

TEST(FlowsStart, SettingsBuiltFromTheSelectionAtTheClick) {
  struct Case {
    const char* name;
    bool windows;
    std::optional<SourceRow> window;
    bool sound;
    bool vp8, gpu;
    capture::AudioSource audio;
    std::optional<std::string> process;
    VideoPath path;
  };
  std::vector<Case> cases = {
      {"screen with sound on", false, std::nullopt, true, false, true, capture::AudioSource::none(), std::nullopt,
       VideoPath::H264Gpu},
      {"window with sound", true, window_row(12, "Navegador"), true, false, false, capture::AudioSource::process(502),
       "navegador", VideoPath::H264Software},
      {"window, sound off", true, window_row(11, "Editor"), false, false, true, capture::AudioSource::none(),
       std::nullopt, VideoPath::H264Gpu},
      {"window gone from the listing", true, window_row(99, "Fechada"), true, false, true,
       capture::AudioSource::none(), std::nullopt, VideoPath::H264Gpu},
      {"vp8 with gpu on", false, std::nullopt, true, true, true, capture::AudioSource::none(), std::nullopt,
       VideoPath::Vp8Software},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    f.app.show_windows = c.windows;
    if (c.window) f.app.selected_window = c.window;
    f.app.send_sound = c.sound;
    f.app.codec_vp8 = c.vp8;
    f.app.use_gpu = c.gpu;
    auto result = f.start();
    ASSERT_TRUE(result);
    // A change of the choices after the click does not reach the running start.
    f.app.selected_quality.fps = 5;
    f.app.use_gpu = !c.gpu;
    ASSERT_EQ(f.publisher->starts.size(), 1u);
    const auto& s = f.publisher->starts[0].settings;
    EXPECT_EQ(s.audio, c.audio);
    EXPECT_EQ(s.video_path, c.path);
    EXPECT_FALSE(s.paused);
    EXPECT_FALSE(s.test_pattern);
    EXPECT_EQ(f.backend->created, std::vector<std::string>{"token-1 " + quality::builtin_default_preset().key()});
    EXPECT_EQ(f.publisher->starts[0].url, "ws://lk");
    EXPECT_EQ(f.publisher->starts[0].token, "lk-token");
    f.send(std::move(*result));
    ASSERT_EQ(f.app.phase, BroadcastPhase::Live);
    EXPECT_EQ(f.app.live->audio_process_name, c.process);
    EXPECT_EQ(f.app.live->use_gpu, c.gpu) << "the flags as they were at the click";
    EXPECT_EQ(f.app.live->quality, quality::builtin_default_preset());
    EXPECT_EQ(f.app.live->pending_quality, f.app.live->quality);
    EXPECT_EQ(f.app.live->source.video_path, c.path);
  }
}

TEST(FlowsStart, DirectConnectionsOnlyWhenTheStreamAllowsThem) {
  for (bool p2p : {false, true}) {
    Flow f;
    std::get<backend::StreamInfo>(f.backend->create_result).p2p = p2p;
    auto result = f.start();
    ASSERT_TRUE(result);
    EXPECT_EQ(f.publisher->starts[0].direct, p2p);
    EXPECT_EQ(f.publisher->direct_pct, quality::plan_entry(f.app.quality_table));
    f.send(std::move(*result));
    ASSERT_TRUE(f.app.live);
    EXPECT_EQ(f.app.live->direct != nullptr, p2p);
  }
}

TEST(FlowsStart, FailuresReturnToIdle) {
  struct Case {
    const char* name;
    std::optional<BackendFailure> create;
    std::optional<std::string> publish;
    std::optional<std::string> notice;
    bool signed_out;
  };
  std::vector<Case> cases = {
      {"401", BackendFailure{401, "o backend recusou a operação: não autorizado (HTTP 401)", "não autorizado"},
       std::nullopt, std::nullopt, true},
      {"409", BackendFailure{409, "o backend recusou a operação: já existe uma transmissão (HTTP 409)",
                             "já existe uma transmissão"},
       std::nullopt, "já existe uma transmissão", false},
      {"network", BackendFailure{std::nullopt, "não foi possível falar com o backend (http://x): tempo esgotado", ""},
       std::nullopt, "não foi possível falar com o backend (http://x): tempo esgotado", false},
      {"publication", std::nullopt, "falha ao conectar no LiveKit: recusado", "falha ao conectar no LiveKit: recusado",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    if (c.create) f.backend->create_result = *c.create;
    std::get_if<backend::StreamInfo>(&f.backend->create_result) &&
        (std::get<backend::StreamInfo>(f.backend->create_result).p2p = true);
    f.publisher->fail = c.publish;
    auto result = f.start();
    ASSERT_TRUE(result);
    Command after = f.send(std::move(*result));
    EXPECT_EQ(f.app.phase, BroadcastPhase::Idle);
    EXPECT_FALSE(f.app.live);
    EXPECT_EQ(f.app.idle_notice, c.notice);
    EXPECT_EQ(f.app.session.has_value(), !c.signed_out);
    if (c.signed_out) EXPECT_EQ(f.app.login_notice, "Sua sessão terminou. Entre de novo para transmitir.");
    EXPECT_EQ(find_task(after, "start_preview") != nullptr, !c.signed_out) << describe(after);
    if (c.publish) {
      // The manager is shut down and the stream ended with the host key.
      EXPECT_EQ(f.publisher->direct->shutdowns, 1);
      EXPECT_EQ(f.backend->ended, std::vector<std::string>{"s-9"});
    } else {
      EXPECT_TRUE(f.backend->ended.empty());
    }
  }
}

TEST(FlowsStart, CloseWhileStartingEndsOrExits) {
  {
    Flow f;
    auto result = f.start();
    f.app.close_after_start = true;
    Command c = f.send(std::move(*result));
    EXPECT_EQ(describe(c), "chain(task:stop_broadcast, exit)");
    EXPECT_TRUE(f.app.live->ending);
  }
  {
    Flow f;
    f.publisher->fail = "falha ao capturar o vídeo: x";
    auto result = f.start();
    f.app.close_after_start = true;
    Command c = f.send(std::move(*result));
    EXPECT_EQ(describe(c).find("exit") != std::string::npos, true) << describe(c);
    EXPECT_FALSE(f.app.idle_notice);
  }
}

TEST(FlowsStart, OutcomeIsTakenOnceAndNeverDropsARunningPublication) {
  Flow f;
  auto result = f.start();
  ASSERT_TRUE(result);
  Message copy = *result;  // the toolkit may copy a message
  f.send(std::move(*result));
  ASSERT_EQ(f.app.phase, BroadcastPhase::Live);
  auto* pub = f.app.live->publication.get();
  // The copy finds the outcome already taken: nothing changes.
  EXPECT_TRUE(f.send(std::move(copy)).none());
  EXPECT_EQ(f.app.live->publication.get(), pub);

  // A start result arriving while not starting is stopped and ended in the background, not dropped.
  Flow g;
  auto late = g.start();
  g.app.phase = BroadcastPhase::Idle;
  Command c = g.send(std::move(*late));
  const Task* stop = find_task(c, "stop_broadcast");
  ASSERT_TRUE(stop) << describe(c);
  run_task(*stop);
  EXPECT_EQ(g.stopper->list().size(), 1u);
  EXPECT_EQ(g.backend->ended, std::vector<std::string>{"s-9"});
}

TEST(FlowsAccount, RefreshRules) {
  backend::Account fresh;
  fresh.id = 7;
  fresh.name = "Nome novo";
  {
    Flow f;  // stale token: dropped
    EXPECT_TRUE(f.send(msg::AccountRefreshed{fresh, "outro"}).none());
    EXPECT_TRUE(f.files->sessions.empty());
  }
  {
    Flow f;  // 401 while idle: signed out
    f.send(msg::AccountRefreshed{AccountUnauthorized{}, "token-1"});
    EXPECT_FALSE(f.app.session);
    EXPECT_EQ(f.app.login_notice, "Sua sessão terminou. Entre de novo.");
    EXPECT_EQ(f.files->clears, 1);
  }
  for (bool live : {false, true}) {
    Flow f;  // 401 while starting or live: ignored
    if (live) f.go_live();
    else f.app.phase = BroadcastPhase::Starting;
    f.send(msg::AccountRefreshed{AccountUnauthorized{}, "token-1"});
    EXPECT_TRUE(f.app.session);
    EXPECT_EQ(f.files->clears, 0);
  }
  {
    Flow f;  // failure: kept
    f.send(msg::AccountRefreshed{std::string("fora do ar"), "token-1"});
    EXPECT_TRUE(f.app.session);
    EXPECT_TRUE(f.files->sessions.empty());
  }
  {
    Flow f;  // same account: nothing; another: saved
    f.send(msg::AccountRefreshed{f.app.session->account, "token-1"});
    EXPECT_TRUE(f.files->sessions.empty());
    f.send(msg::AccountRefreshed{fresh, "token-1"});
    ASSERT_EQ(f.files->sessions.size(), 1u);
    EXPECT_EQ(f.files->sessions[0].account.name, "Nome novo");
    EXPECT_EQ(f.app.session->account, fresh);
  }
  {
    Flow f;  // the task carries its token
    f.backend->account_result = AccountUnauthorized{};
    Command c = fetch_account(f.app);
    auto out = run_task(*find_task(c, "fetch_account"));
    ASSERT_EQ(out.size(), 1u);
    auto& m = std::get<msg::AccountRefreshed>(out[0]);
    EXPECT_EQ(m.token, "token-1");
    EXPECT_TRUE(std::holds_alternative<AccountUnauthorized>(m.result));
  }
}

TEST(FlowsQuality, FetchedTableEqualToTheOneInUseChangesNothing) {
  Flow f;
  auto gen = f.app.preview_generation;
  auto same = std::make_shared<const std::variant<quality::QualityTable, std::string>>(f.app.quality_table);
  EXPECT_TRUE(f.send(msg::QualityTableFetched{same}).none());
  EXPECT_EQ(f.app.preview_generation, gen);
  auto other = f.app.quality_table;
  ASSERT_FALSE(other.plans.empty());
  ASSERT_FALSE(other.plans.front().qualities.empty());
  other.plans.front().qualities.front().max_bitrate += 1000;
  auto changed = std::make_shared<const std::variant<quality::QualityTable, std::string>>(other);
  f.send(msg::QualityTableFetched{changed});
  EXPECT_EQ(f.app.quality_table, other);
}

TEST(FlowsQuality, ServerShareTable) {
  struct Case {
    std::uint64_t server, max, share;
  };
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  for (auto c : std::vector<Case>{{0, 2'000'000, 1000},
                                  {3'000'000, 2'000'000, 1000},
                                  {0, 0, 1},
                                  {1'200'000, 2'000'000, 600},
                                  {1, 2'000'000, 1},
                                  {kTop / 2, kTop, 1},  // saturates instead of wrapping
                                  {kTop, kTop, 1}}) {
    quality::Quality q;
    q.server_bitrate = c.server;
    q.max_bitrate = c.max;
    EXPECT_EQ(server_share(q), c.share) << c.server << " / " << c.max;
  }
}

TEST(FlowsStop, EveryStopIsBounded) {
  auto stopper = std::make_shared<FakeStopper>();
  stopper->hold = true;
  auto pub = std::make_shared<FakePublication>();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_publication_within(stopper, pub, std::chrono::milliseconds(100), "demorou"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stopper->release();
  EXPECT_TRUE(stop_publication_within(stopper, pub, std::chrono::seconds(5), "demorou"));
}

TEST(FlowsStop, EndWaitsAtMostTheLimitThenTellsTheBackend) {
  Flow f;
  f.go_live();
  f.stopper->hold = true;
  Command c = f.send(msg::EndBroadcast{});
  auto out = run_task(*find_task(c, "stop_broadcast"));
  EXPECT_EQ(f.backend->ended, std::vector<std::string>{"s-1"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(std::get<msg::BroadcastStopped>(out[0]).text);
  f.stopper->release();
}

}  // namespace
}  // namespace dc::control::testing
