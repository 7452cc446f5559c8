// The control's flows against the test backend on loopback: the real request chain behind the tasks.
#include "app/backend/events.h"
#include "app/control/adapters/backend_port.h"
#include "app/tests/control_fakes.h"
#include "app/tests/data_folder.h"
#include "app/tests/support/testbed.h"

#include <gtest/gtest.h>

namespace dc::control::testing {
namespace {

using namespace std::chrono_literals;
using dc::testing::header_of;
using dc::testing::TestBackend;
using nlohmann::json;

// One server serves the whole suite and is reset before each test, since the tests count requests
// exactly. The app's backend port is the real HTTP one, while publisher and stopper are fakes
// whose state the tests can read and change.
class FlowsBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestBackend>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    server_->reset();
    auto config = backend::BackendConfig::make(server_->http_base(), backend::ClientOptions{5s, 10s, 0ms});
    http_ = std::make_shared<HttpBackend>(config, rt_.executor(), 2s);
    f_.app.ports.backend = http_;
    f_.app.ports.publisher = publisher_;
    f_.app.ports.stopper = stopper_;
    f_.app.stop_limit = 500ms;
  }

  // Runs every task of a command (in order) and feeds their messages back; returns the commands produced.
  std::vector<Command> drive(const Command& c, const std::string& label) {
    // Runs only the task with this label, feeds each of its messages to the app and hands the
    // resulting commands back unrun, so the test picks the next task itself. An absent label is a
    // non-fatal failure with an empty result.
    std::vector<Command> next;
    const Task* t = find_task(c, label);
    EXPECT_TRUE(t) << label << " in " << describe(c);
    if (!t) return next;
    for (auto& m : run_task(*t)) next.push_back(f_.send(std::move(m)));
    return next;
  }
  json requests(const std::string& path) { return server_->requests(path); }
  void go_live() {
    drive(f_.send(msg::StartBroadcast{}), "start_broadcast");
    ASSERT_EQ(f_.app.phase, BroadcastPhase::Live);
  }
  std::string stream_path() { return "/api/streams/" + f_.app.live->stream.stream_id; }

  static std::unique_ptr<TestBackend> server_;
  dc::testing::TempDataFolder data_;
  // Declared before http_, which uses its executor, and before f_, which holds the port. Members
  // are destroyed in reverse order, so the runtime outlives both.
  Runtime rt_{1, 1};
  std::shared_ptr<HttpBackend> http_;
  std::shared_ptr<FakePublisher> publisher_ = std::make_shared<FakePublisher>();
  std::shared_ptr<FakeStopper> stopper_ = std::make_shared<FakeStopper>();
  Fixture f_;
};
std::unique_ptr<TestBackend> FlowsBackend::server_;

TEST_F(FlowsBackend, StartRequestsActionsAndEnd) {
  go_live();
  auto created = requests("/api/streams");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(header_of(created[0], "Authorization"), "Bearer token-1");
  // The server records the body as a string, so it is parsed again and compared as JSON,
  // independent of key order and spacing.
  EXPECT_EQ(json::parse(created[0]["body"].get<std::string>()),
            json({{"title", ""}, {"p2p", true}, {"quality", f_.app.selected_quality.key()}}));
  // The stream has its own key: the requests on it below carry this one, while creating it used
  // the session token.
  const std::string host = "Bearer " + f_.app.live->stream.host_key;
  const std::string base = stream_path();

  // Accepting: one POST with the host key.
  drive(f_.send(msg::Approve{"r1"}), "approve_request");
  auto approved = requests(base + "/requests/r1/approve");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(header_of(approved[0], "Authorization"), host);
  EXPECT_FALSE(f_.app.live->guest_notice);

  // Removing: a double click sends one POST; a refused removal brings the guest back.
  server_->script({{"times", 1}, {"method", "POST"}, {"path", base + "/requests/r2/remove"}, {"status", 503}});
  // The command is kept and not yet run, so the second click arrives while the first removal is
  // pending and yields nothing. The 503 then takes r2 out of removing_guests and leaves the
  // notice.
  Command first = f_.send(msg::RemoveGuest{"r2"});
  EXPECT_TRUE(f_.send(msg::RemoveGuest{"r2"}).none());
  drive(first, "remove_guest");
  EXPECT_EQ(requests(base + "/requests/r2/remove").size(), 1u);
  EXPECT_FALSE(f_.app.live->removing_guests.count("r2"));
  ASSERT_TRUE(f_.app.live->guest_notice);
  EXPECT_TRUE(f_.app.live->guest_notice->starts_with("Não foi possível remover o convidado: o backend recusou"))
      << *f_.app.live->guest_notice;

  // Ending: the DELETE carries the host key; back to idle, sources listed and preview restarted.
  Command end = f_.send(msg::EndBroadcast{});
  // Run directly rather than through drive, so the message can be inspected before the app
  // receives it. No text means the backend confirmed the end.
  auto stopped = run_task(*find_task(end, "stop_broadcast"));
  auto deleted = requests(base);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["method"], "DELETE");
  EXPECT_EQ(header_of(deleted[0], "Authorization"), host);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_FALSE(std::get<msg::BroadcastStopped>(stopped[0]).text);
  f_.app.vignette.reset();
  Command after = f_.send(std::move(stopped[0]));
  EXPECT_EQ(f_.app.phase, BroadcastPhase::Idle);
  EXPECT_TRUE(find_task(after, "start_preview")) << describe(after);
  EXPECT_TRUE(find_task(after, "list_sources")) << describe(after);
}

TEST_F(FlowsBackend, EndNotConfirmedGivesTheNotice) {
  go_live();
  server_->script({{"times", 1}, {"method", "DELETE"}, {"path", stream_path()}, {"status", 404}, {"json", {{"error", "sumiu"}}}});
  auto stopped = run_task(*find_task(f_.send(msg::EndBroadcast{}), "stop_broadcast"));
  EXPECT_EQ(std::get<msg::BroadcastStopped>(stopped[0]).text,
            "A captura foi parada, mas o backend não confirmou o encerramento do convite: o backend recusou a "
            "operação: sumiu (HTTP 404)");
  // A delay of 3600 outlasts the client's limits, so this end fails by time-out instead of by
  // status.
  server_->script({{"times", 1}, {"method", "DELETE"}, {"path", stream_path()}, {"delay", 3600}});
  // The first result was not fed back, so the broadcast still stands as ending; clearing the flag
  // lets a second EndBroadcast produce its task.
  f_.app.live->ending = false;
  stopped = run_task(*find_task(f_.send(msg::EndBroadcast{}), "stop_broadcast"));
  EXPECT_EQ(std::get<msg::BroadcastStopped>(stopped[0]).text,
            "A captura foi parada, mas o backend não confirmou o encerramento do convite: tempo esgotado ao falar "
            "com o backend");
}

TEST_F(FlowsBackend, StartRefusals) {
  // For a 409 the backend's own words reach the user. For the 401 below they do not: the session
  // is dropped and a fixed notice asks for a new login.
  server_->script({{"times", 1}, {"method", "POST"}, {"path", "/api/streams"}, {"status", 409},
                   {"json", {{"error", "Você já tem uma transmissão ativa."}}}});
  drive(f_.send(msg::StartBroadcast{}), "start_broadcast");
  EXPECT_EQ(f_.app.idle_notice, "Você já tem uma transmissão ativa.");
  server_->script({{"times", 1}, {"method", "POST"}, {"path", "/api/streams"}, {"status", 401}, {"json", {{"error", "x"}}}});
  drive(f_.send(msg::StartBroadcast{}), "start_broadcast");
  EXPECT_FALSE(f_.app.session);
  EXPECT_EQ(f_.app.login_notice, "Sua sessão terminou. Entre de novo para transmitir.");
}

TEST_F(FlowsBackend, RepublishAsksForANewTokenWithTheHostKey) {
  go_live();
  const std::string token_path = stream_path() + "/token";
  auto drop = [&] {
    // The publication comes from FakePublisher, which is what the cast relies on. Setting the room
    // state imitates a lost connection that the next tick notices.
    auto* pub = static_cast<FakePublication*>(f_.app.live->publication.get());
    pub->status->room = RoomState{RoomState::Kind::Disconnected, "desconhecido"};
  };
  drop();
  drive(f_.send(msg::LiveTick{}), "restart_publication");
  auto asked = requests(token_path);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(header_of(asked[0], "Authorization"), "Bearer " + f_.app.live->stream.host_key);
  EXPECT_FALSE(f_.app.live->republish_error);
  // starts[0] came from go_live, so index 1 is the reconnection. It uses a fresh token, while the
  // stream keeps its original one for the fallback further down.
  ASSERT_EQ(publisher_->starts.size(), 2u);
  EXPECT_TRUE(publisher_->starts[1].token.starts_with("lk-"));
  EXPECT_NE(publisher_->starts[1].token, f_.app.live->stream.livekit_token);

  // 404: the backend ended the stream.
  server_->script({{"times", 1}, {"method", "POST"}, {"path", token_path}, {"status", 404}, {"json", {{"error", "fim"}}}});
  drop();
  drive(f_.send(msg::LiveTick{}), "restart_publication");
  EXPECT_EQ(f_.app.live->republish_error,
            "Não foi possível reconectar: o backend encerrou a transmissão (o backend recusou a operação: fim (HTTP "
            "404))");
  EXPECT_EQ(publisher_->starts.size(), 2u);

  // 500: the original token is used again, no sooner than 5 s later.
  server_->script({{"times", 1}, {"method", "POST"}, {"path", token_path}, {"status", 500}});
  // No drop() is needed, as nothing replaced the disconnected publication after the 404. The
  // immediate tick yields no restart; once the fixture's clock has moved 5 s the next one tries
  // again.
  EXPECT_FALSE(find_task(f_.send(msg::LiveTick{}), "restart_publication"));
  f_.advance(5s);
  drive(f_.send(msg::LiveTick{}), "restart_publication");
  ASSERT_EQ(publisher_->starts.size(), 3u);
  EXPECT_EQ(publisher_->starts[2].token, f_.app.live->stream.livekit_token);
}

TEST_F(FlowsBackend, QualityChangeReportsOnlyANewKey) {
  go_live();
  auto presets = quality::presets(f_.app.quality_table);
  const quality::Quality current = f_.app.live->quality;
  std::optional<quality::Quality> other;
  for (const auto& p : presets)
    if (p.key() != current.key()) other = p;
  ASSERT_TRUE(other);
  const std::string path = stream_path() + "/quality";
  auto same = current;
  // Same key, different bitrate: the video is reconfigured, but the backend is told only of a new
  // key, so no report task may follow.
  same.max_bitrate += 100'000;
  f_.send(msg::SelectQuality{same});
  for (auto& c : drive(f_.send(msg::ApplyChanges{}), "reconfigure_video"))
    EXPECT_FALSE(find_task(c, "report_quality"));
  f_.send(msg::SelectQuality{*other});
  for (auto& c : drive(f_.send(msg::ApplyChanges{}), "reconfigure_video")) run_task(*find_task(c, "report_quality"));
  auto put = requests(path);
  // Two changes were applied, yet only the second sent a PUT.
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["method"], "PUT");
  EXPECT_EQ(json::parse(put[0]["body"].get<std::string>()), json({{"quality", other->key()}}));
}

TEST_F(FlowsBackend, AccountRefreshAndSignOut) {
  // 401 while live: ignored; 401 while idle: signed out with the notice.
  server_->script({{"times", 2}, {"method", "GET"}, {"path", "/api/me"}, {"status", 401}});
  go_live();
  drive(fetch_account(f_.app), "fetch_account");
  EXPECT_TRUE(f_.app.session);
  // Set directly instead of ending the broadcast, so no stop task or DELETE is involved.
  f_.app.live.reset();
  f_.app.phase = BroadcastPhase::Idle;
  drive(fetch_account(f_.app), "fetch_account");
  EXPECT_FALSE(f_.app.session);
  EXPECT_EQ(f_.app.login_notice, "Sua sessão terminou. Entre de novo.");

  // A changed account is stored; sign-out revokes with the session token and clears the file.
  f_.app.session = backend::Session{"token-2", backend::Account{}};
  drive(fetch_account(f_.app), "fetch_account");
  EXPECT_FALSE(f_.app.session->account.email.empty());
  EXPECT_EQ(f_.files->sessions.size(), 1u);
  Command out = f_.send(msg::SignOut{});
  run_task(*find_task(out, "revoke_session"));
  auto revoked = requests("/api/app/logout");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(header_of(revoked[0], "Authorization"), "Bearer token-2");
  // One clear came from the 401 while idle, the other from SignOut.
  EXPECT_EQ(f_.files->clears, 2);
}

TEST_F(FlowsBackend, QualityTableFetchedWithoutToken) {
  auto table = http_->fetch_qualities();
  // GoogleTest evaluates the streamed text only when the assertion fails, so std::get does not
  // throw while the variant holds a table.
  ASSERT_TRUE(std::holds_alternative<quality::QualityTable>(table)) << std::get<std::string>(table);
  auto got = requests("/api/qualities");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header_of(got[0], "Authorization"), std::nullopt);
  // A 200 with cut-off JSON must give an error text, not a table.
  server_->script({{"times", 1}, {"method", "GET"}, {"path", "/api/qualities"}, {"status", 200}, {"text", "{"}});
  auto bad = http_->fetch_qualities();
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_TRUE(std::get<std::string>(bad).starts_with("resposta inesperada do backend: ")) << std::get<std::string>(bad);
}

}  // namespace
}  // namespace dc::control::testing
