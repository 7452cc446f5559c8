// The direct-connection manager's rules on a fake clock: creation, guest tables, the state message,
// path verdicts, returns, server presence, the bandwidth hint and key-frame merging.
#include <gtest/gtest.h>

#include "app/p2p/direct_connections.h"
#include "app/p2p/signals.h"
#include "app/tests/p2p_test_support.h"
#include "base/log.h"

namespace {

using namespace std::chrono_literals;
using dc::FakeClock;
using dc::backend::GuestPath;
using dc::backend::JoinRequestStatus;
using namespace dc::p2p;
using namespace dc::p2p::testing;

TEST(P2pStart, NoManagerWithoutDirectConnections) {
  FakeClock clock;
  StartOptions o;
  o.clock = &clock;
  o.make_media = false;
  auto config = dc::backend::BackendConfig::make("http://127.0.0.1:9");
  // A weak pointer watches the client without owning it, so it expires only if start has let go of
  // the moved configuration. A shared pointer here would keep the client alive and hide a leak on
  // this refusal path.
  std::weak_ptr<dc::backend::HttpClient> client = config.client;
  EXPECT_EQ(start(std::move(config), stream_record(false), preset(1000000), 50, o), nullptr);
  EXPECT_TRUE(client.expired()) << "the configuration given to it is released";
}

TEST(P2pStart, FieldsFromTheRecordAndPreset) {
  FakeClock clock;
  StartOptions o;
  o.clock = &clock;
  o.make_media = false;
  auto rec = stream_record();
  // The middle entry has no URLs and must be dropped although it carries credentials. The other
  // two keep their order, so the turn entry ends up at index 1.
  rec.ice_servers = {{{"stun:a"}, "u", "c"}, {{}, "x", "y"}, {{"turn:b", "turn:c"}, "", ""}};
  auto m = start(dc::backend::BackendConfig::make("http://127.0.0.1:9/"), rec, preset(2000000, 1200000), 0, o);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->ice_servers.size(), 2u);
  EXPECT_EQ(m->ice_servers[0].urls, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(m->ice_servers[1].urls.size(), 2u);
  // The percentage passed in was 0, which is raised to 1. Together with the calls at the end,
  // where 250 becomes 100 and 55 stays 55, this fixes the range as 1 to 100.
  EXPECT_EQ(m->p2p_min_pct, 1u);
  // In permille: 1200000 * 1000 / 2000000 = 600.
  EXPECT_EQ(m->server_ratio_permille.load(), 600u);
  EXPECT_EQ(m->stream_id, "str-1");
  EXPECT_EQ(m->host_key, "chave-1");
  EXPECT_FALSE(m->someone_on_server.load());
  EXPECT_TRUE(m->shared_encoder.load());
  EXPECT_FALSE(m->closed.load());
  EXPECT_EQ(m->state.send_cap, 2000000u);
  EXPECT_EQ(m->state.frame_width, 1280u);
  EXPECT_EQ(m->state.frame_height, 720u);
  // The last key frame is set one full merging interval in the past, so the first viewer to ask
  // for one does not have to wait out a second that no key frame started.
  EXPECT_EQ(clock.now() - m->state.last_keyframe, 1s);

  EXPECT_EQ(start(dc::backend::BackendConfig::make("http://x"), rec, preset(1), 250, o)->p2p_min_pct, 100u);
  EXPECT_EQ(start(dc::backend::BackendConfig::make("http://x"), rec, preset(1), 55, o)->p2p_min_pct, 55u);
}

// The result is server * 1000 / max held within 1 to 1000: 3000000 over 2000000 would be 1500 and
// is cut to 1000, while 1000 over 2000000 would round down to 0 and is raised to 1. A server rate
// of 0 gives the full 1000, but a maximum of 0 gives 1 and takes precedence. In the last row,
// multiplying by 1000 in 64 bits would overflow, yet the ratio must still come out as 1000.
TEST(P2pStart, ServerRatio) {
  struct Case {
    uint64_t max, server, want;
  } cases[] = {{2000000, 3000000, 1000}, {2000000, 1200000, 600}, {2000000, 1000, 1},   {1000000, 600000, 600},
               {1000000, 0, 1000},       {0, 0, 1},             {0, 5, 1},           {UINT64_MAX, UINT64_MAX, 1000}};
  for (const auto& c : cases) EXPECT_EQ(server_ratio(c.max, c.server), c.want) << c.max << " " << c.server;
}

// Shutdown must be repeatable. It empties the peers and sets closed, but leaves the two path flags
// as they were, so both are set here to the opposite of their starting values to expose a reset.
TEST(P2pStart, ShutdownTwiceKeepsFlags) {
  FakeClock clock;
  auto m = logic_manager(clock);
  add_peer(*m, "r1", clock.now());
  m->someone_on_server = true;
  m->shared_encoder = false;
  shutdown(*m);
  shutdown(*m);
  EXPECT_TRUE(m->closed.load());
  EXPECT_TRUE(m->state.peers.empty());
  EXPECT_TRUE(m->someone_on_server.load());
  EXPECT_FALSE(m->shared_encoder.load());
  EXPECT_TRUE(m->presence_changed.wait_for(0ms)) << "shutdown wakes the presence follower";
  // Closing an unknown guest after shutdown has nothing to check except that it returns normally.
  close_guest(*m, "nobody");
}

TEST(P2pGuests, ViewersSortedCaseInsensitivelyAndStably) {
  FakeClock clock;
  auto m = logic_manager(clock);
  // The offline guest 4 and the still pending guest 6 are left out of the viewers, while guest 7
  // counts although its path is unknown. "Ana" and "ana" are equal without case, so they keep
  // their list order. Case folding has to cover accented letters too: compared byte by byte,
  // "Érica" would come before "éder".
  sync_requests(*m, {request("1", "bruno", GuestPath::P2p), request("2", "Ana", GuestPath::Server),
                     request("3", "ana", GuestPath::P2p), request("4", "Zé", GuestPath::P2p, false),
                     request("5", "Érica", GuestPath::P2p), request("6", "carla", GuestPath::P2p, true, JoinRequestStatus::Pending),
                     request("7", "éder", GuestPath::Unknown)});
  EXPECT_EQ(m->state.viewers, (std::vector<std::string>{"Ana", "ana", "bruno", "éder", "Érica"}));
  EXPECT_EQ(state_message(m->state), R"({"paused":"","viewers":["Ana","ana","bruno","éder","Érica"]})");
  EXPECT_TRUE(viewer_name_order("Ana", "bruno"));
  EXPECT_FALSE(viewer_name_order("bruno", "Ana"));
  // Names that differ only in case must compare as not less in either direction. Standard sorting
  // needs such a strict ordering, and the stable order of equal names depends on it.
  EXPECT_FALSE(viewer_name_order("ana", "Ana"));
  EXPECT_TRUE(viewer_name_order("ab", "abc"));
}

TEST(P2pGuests, StateMessageText) {
  DirectState st;
  st.paused = "host";
  EXPECT_EQ(state_message(st), R"({"paused":"host","viewers":[]})");
  st.paused = "";
  // Quotes and backslashes in a name must be escaped so that it cannot break the JSON, while the
  // accented letter passes through as plain UTF-8. The second name holds a single backslash, which
  // becomes two in the message.
  st.viewers = {"Jo\"ão", "a\\b"};
  EXPECT_EQ(state_message(st), R"({"paused":"","viewers":["Jo\"ão","a\\b"]})");
}

TEST(P2pGuests, TablesFollowTheLists) {
  FakeClock clock;
  auto m = logic_manager(clock);
  const auto t0 = clock.now();
  sync_requests(*m, {request("d", "Dora", GuestPath::P2p), request("s", "Saulo", GuestPath::Server, false)});
  // The subscripts below would silently create a missing entry, so its presence is checked first.
  ASSERT_TRUE(m->state.p2p_guests.count("d"));
  EXPECT_EQ(m->state.p2p_guests["d"].waiting_since, t0);
  // For a guest on the server path the stored time is when it was first seen offline, and it is
  // empty while the guest is online. Later lists must not restart it, or the grace period that
  // server presence relies on would never run out.
  EXPECT_EQ(m->state.server_guests["s"], t0);
  clock.advance(3s);
  sync_requests(*m, {request("d", "Dora", GuestPath::P2p), request("s", "Saulo", GuestPath::Server, false)});
  EXPECT_EQ(m->state.p2p_guests["d"].waiting_since, t0) << "kept from the first list";
  EXPECT_EQ(m->state.server_guests["s"], t0);
  // The waiting time measures how long a direct guest has gone without a peer, so it has to end as
  // soon as one exists.
  add_peer(*m, "d", clock.now());
  sync_requests(*m, {request("d", "Dora", GuestPath::P2p), request("s", "Saulo", GuestPath::Server)});
  EXPECT_FALSE(m->state.p2p_guests["d"].waiting_since) << "cleared once a peer exists";
  EXPECT_FALSE(m->state.server_guests["s"]) << "online again";

  // Leaving the direct path closes the peer and leaves sent_to_server.
  m->state.sent_to_server.insert("d");
  dc::log::Capture logs;
  sync_requests(*m, {request("d", "Dora", GuestPath::Server)});
  EXPECT_TRUE(m->state.peers.empty());
  EXPECT_TRUE(m->state.sent_to_server.empty());
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta: fechando a do convidado d"));
}

TEST(P2pGuests, OfflineGuestKeepsItsPeer) {
  FakeClock clock;
  auto m = logic_manager(clock);
  add_peer(*m, "d", clock.now());
  auto r = request("d", "Dora", GuestPath::P2p);
  // An unset online value is treated like false: the guest leaves the viewers, but its peer
  // survives, so a short gap in presence does not cut a working connection.
  r.online.reset();
  sync_requests(*m, {r});
  EXPECT_EQ(m->state.peers.size(), 1u);
  EXPECT_FALSE(m->state.p2p_guests["d"].online);
  EXPECT_FALSE(m->state.p2p_guests["d"].waiting_since);
  EXPECT_TRUE(m->state.viewers.empty());
}

TEST(P2pGuests, PeerStatesAndStaleCallbacks) {
  FakeClock clock;
  auto m = logic_manager(clock);
  add_peer(*m, "d", clock.now());
  // Each peer carries a number, and a state callback must quote it. This lets a late callback from
  // a replaced peer of the same guest be told apart from one for the current peer.
  const uint64_t n = m->state.peers["d"].number;
  dc::log::Capture logs;
  // With a number that does not match, nothing changes and nothing is logged.
  on_peer_state(m, "d", n + 7, dc::rtc::PeerState::Connected);
  EXPECT_FALSE(m->state.peers["d"].connected_at);
  EXPECT_TRUE(logs.records().empty());

  const auto t_conn = clock.now();
  on_peer_state(m, "d", n, dc::rtc::PeerState::Connected);
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta com d: Connected"));
  clock.advance(2s);
  const auto t_lost = clock.now();
  on_peer_state(m, "d", n, dc::rtc::PeerState::Disconnected);
  clock.advance(2s);
  // The loss is dated from the first bad state. Failed comes 2 s after Disconnected and must not
  // move lost_at, or the 4 s limit for a lost connection would start again with each worse state.
  on_peer_state(m, "d", n, dc::rtc::PeerState::Failed);
  EXPECT_EQ(m->state.peers["d"].lost_at, t_lost);
  on_peer_state(m, "d", n, dc::rtc::PeerState::Connected);
  EXPECT_FALSE(m->state.peers["d"].lost_at);
  // Recovery clears the loss but keeps the first connection time, so the peer counts as settled
  // without starting over.
  EXPECT_EQ(m->state.peers["d"].connected_at, t_conn);
  std::weak_ptr<DirectConnections> gone;
  // A callback can outlive the manager. It holds only a weak pointer and must return quietly once
  // that has expired.
  on_peer_state(gone, "d", n, dc::rtc::PeerState::Failed);
}

TEST(P2pMedia, PushReachesEveryPeerAndRecordsTheSize) {
  FakeClock clock;
  auto m = logic_manager(clock);
  // With no peers connected, the push must still record the frame size and key-frame time, since
  // both belong to the manager's state and not to a peer.
  m->push_encoded_frame({0, 0, 0, 1, 0x65}, true, 1920, 1080);
  EXPECT_EQ(m->state.frame_width, 1920u);
  EXPECT_EQ(m->state.last_keyframe, clock.now());
  auto a = add_peer(*m, "a", clock.now());
  auto b = add_peer(*m, "b", clock.now());
  m->push_encoded_frame({0, 0, 0, 1, 0x41, 7}, false, 1280, 720);
  ASSERT_EQ(a->units.size(), 1u);
  EXPECT_EQ(a->units[0], (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 7}));
  // The key-frame argument reaches the peer inverted: false here means a delta unit there.
  EXPECT_TRUE(a->deltas[0]);
  EXPECT_EQ(b->units.size(), 1u);
  m->set_send_cap(777);
  EXPECT_EQ(m->state.send_cap, 777u);
}

TEST(P2pMedia, KeyFramesMergedToOnePerSecond) {
  FakeClock clock;
  auto m = logic_manager(clock);
  auto a = add_peer(*m, "a", clock.now(), clock.now());
  auto b = add_peer(*m, "b", clock.now(), clock.now());
  a->key_request = true;
  EXPECT_TRUE(m->bandwidth_hint().keyframe_wanted) << "the first request is granted at once";
  clock.advance(200ms);
  a->key_request = true;
  b->key_request = true;
  // The requests are refused now but not forgotten. The last grant was at 0 ms, so these at 200 ms
  // and the one at 500 ms wait together and are answered by a single grant at 1000 ms.
  EXPECT_FALSE(m->bandwidth_hint().keyframe_wanted);
  clock.advance(300ms);
  b->key_request = true;
  EXPECT_FALSE(m->bandwidth_hint().keyframe_wanted);
  clock.advance(500ms);
  EXPECT_TRUE(m->bandwidth_hint().keyframe_wanted) << "pending until the second is over";
  EXPECT_FALSE(m->bandwidth_hint().keyframe_wanted) << "one IDR for both requests";

  // A lost peer's request does not count; a pushed key frame restarts the second.
  clock.advance(5s);
  m->state.peers["a"].lost_at = clock.now();
  a->key_request = true;
  EXPECT_FALSE(m->bandwidth_hint().keyframe_wanted);
  b->key_request = true;
  // Pushing a key frame while b's request is open delays that request but does not satisfy it. The
  // second counts from the push, and the request is granted when it is over.
  m->push_encoded_frame({0, 0, 0, 1, 0x65}, true, 1280, 720);
  EXPECT_FALSE(m->bandwidth_hint().keyframe_wanted);
  clock.advance(1s);
  EXPECT_TRUE(m->bandwidth_hint().keyframe_wanted);
}

// A peer takes part in the hint once it has been connected for 5 s and is not lost. The peers are
// offset by 100 ms so that each step of the clock settles one at a time, and c has the lowest
// target to show that an unconnected peer has no influence.
TEST(P2pMedia, HintCountsSettledConnectedPeers) {
  FakeClock clock;
  auto m = logic_manager(clock);
  const auto t0 = clock.now();
  auto a = add_peer(*m, "a", t0, t0);
  auto b = add_peer(*m, "b", t0, t0 + 100ms);
  auto c = add_peer(*m, "c", t0);  // never connected
  a->set_target(90000);
  b->set_target(800000);
  c->set_target(10000);
  clock.advance(4900ms);
  auto h = m->bandwidth_hint();
  EXPECT_FALSE(h.hint) << "4.9 s connected does not count";
  // Estimates are refreshed even before a peer is settled. The target of 90000 lies below the
  // floor of 150000, so the floor is stored.
  EXPECT_EQ(m->state.peers["a"].estimate, 150000u) << "raised to the floor";
  clock.advance(100ms);
  // At 5.0 s a is settled while b stands at 4.9 s, so only a's estimate can give the hint.
  EXPECT_EQ(m->bandwidth_hint().hint, 150000u);
  m->state.peers["a"].connection_state = dc::rtc::PeerState::Disconnected;
  m->state.peers["a"].lost_at = clock.now();
  EXPECT_FALSE(m->bandwidth_hint().hint) << "b has 4.9 s, a is lost";
  clock.advance(100ms);
  // A missing target means no new reading. It must not erase the estimate of 800000 read before.
  b->set_target(std::nullopt);
  EXPECT_EQ(m->bandwidth_hint().hint, 800000u) << "keeps its earlier estimate";
}

TEST(P2pMedia, ConnectedGuests) {
  FakeClock clock;
  auto m = logic_manager(clock);
  sync_requests(*m, {request("a", "Ana", GuestPath::P2p)});
  add_peer(*m, "a", clock.now(), clock.now());
  // x is connected but has no guest entry, so it is listed with an empty name instead of being
  // dropped. n never connected and is left out.
  add_peer(*m, "x", clock.now(), clock.now());
  add_peer(*m, "n", clock.now());
  auto entries = m->connected_guests();
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"a", "Ana"}, {"x", ""}}));
}

// --- Path verdicts -------------------------------------------------------------------------------------------

TEST(P2pPaths, ConnectionVerdicts) {
  // Four guests reach three different time limits: 8 s for a peer that never opened, 4 s for one
  // that was lost, and 15 s for a guest whose peer was never created. Each limit is checked 100 ms
  // before and exactly at it. The verdicts are only computed, not recorded, so earlier ones appear
  // again in later calls.
  FakeClock clock;
  auto m = logic_manager(clock);
  const auto t0 = clock.now();
  sync_requests(*m, {request("never", "N", GuestPath::P2p), request("lost", "L", GuestPath::P2p),
                     request("off", "O", GuestPath::P2p, false), request("wait", "W", GuestPath::P2p)});
  add_peer(*m, "never", t0);
  add_peer(*m, "lost", t0, t0);
  add_peer(*m, "off", t0, t0);
  {
    std::lock_guard lock(m->state_lock);
    // The loss is dated ahead of the clock, which later catches up. At 8.0 s it is 3.9 s old, so
    // the two limits pass at different steps.
    m->state.peers["lost"].lost_at = t0 + 4100ms;
    m->state.peers["off"].lost_at = t0 + 4100ms;
  }
  clock.advance(7900ms);
  EXPECT_TRUE(server_verdicts(*m, clock.now()).empty());
  clock.advance(100ms);  // 8.0 s: never opened; lost 3.9 s
  EXPECT_EQ(server_verdicts(*m, clock.now()), (std::vector<ServerMove>{{"never", "a conexão direta não abriu"}}));
  clock.advance(100ms);  // lost 4.0 s
  EXPECT_EQ(server_verdicts(*m, clock.now()),
            (std::vector<ServerMove>{{"lost", "a conexão direta caiu"}, {"never", "a conexão direta não abriu"}}));
  clock.advance(6800ms);  // waiting 14.9 s
  EXPECT_EQ(server_verdicts(*m, clock.now()).size(), 2u);
  clock.advance(100ms);
  auto v = server_verdicts(*m, clock.now());
  EXPECT_EQ(v.back(), (ServerMove{"wait", "a página não abriu a conexão direta"}));
  EXPECT_EQ(v.size(), 3u) << "the offline guest gets none";

  // The offline guest's peer goes once it has been lost 30 s; the online one stays.
  clock.advance(19s);  // lost 29.9 s
  drop_dead_peers(*m, clock.now());
  EXPECT_EQ(m->state.peers.count("off"), 1u);
  clock.advance(100ms);
  drop_dead_peers(*m, clock.now());
  EXPECT_EQ(m->state.peers.count("off"), 0u);
  EXPECT_EQ(m->state.peers.count("lost"), 1u);

  // Without a shared encoder every guest still on the direct path must move, whatever its
  // connection. That includes the offline one, which had no verdict before, and this reason
  // replaces the others.
  m->shared_encoder = false;
  v = server_verdicts(*m, clock.now());
  EXPECT_EQ(v.size(), 4u);
  for (const auto& x : v) EXPECT_EQ(x.reason, "sem codificador compartilhado");
  // A guest already marked as sent gets no second verdict while the lists still show it on the
  // direct path.
  m->state.sent_to_server.insert("wait");
  EXPECT_EQ(server_verdicts(*m, clock.now()).size(), 3u);
}

// Shared setup for the flow rules. The threshold T is the maximum rate times the minimum
// percentage: 2500000 * 50 / 100 = 1250000. The clock is declared before the manager because
// members are initialized in that order and the manager uses it, and t0 is read before any test
// advances the time.
struct FlowFixture : ::testing::Test {
  FakeClock clock;
  Manager m = logic_manager(clock, 2500000, 50);  // T = 1250000
  dc::Clock::time_point t0 = clock.now();
  void connect(const std::string& id, uint64_t estimate, std::chrono::milliseconds after) {
    // The guest must be listed before its peer is added, since the verdicts look at guests and
    // peers together. Each sync gets the whole list built so far, not just the newcomer.
    sync_requests_add(id);
    add_peer(*m, id, t0, t0 + after, estimate);
  }
  std::vector<dc::backend::JoinRequest> list;
  void sync_requests_add(const std::string& id) {
    list.push_back(request(id, id, GuestPath::P2p));
    sync_requests(*m, list);
  }
};

TEST_F(FlowFixture, SlowNetworkAgainstTheOthers) {
  connect("a", 300000, 0ms);
  connect("b", 2000000, 0ms);
  connect("c", 2000000, 0ms);
  clock.advance(10s);
  EXPECT_TRUE(server_verdicts(*m, clock.now()).empty());
  // The first low reading opens an episode and gives no verdict. The flow has to stay low for 5 s
  // from here, so a brief dip moves nobody.
  EXPECT_EQ(m->state.low_since, clock.now());
  clock.advance(4900ms);
  EXPECT_TRUE(server_verdicts(*m, clock.now()).empty());
  clock.advance(100ms);
  EXPECT_EQ(server_verdicts(*m, clock.now()),
            (std::vector<ServerMove>{{"a", "a rede dele ficou bem abaixo da dos outros"}}));
  // Only moves made because everyone was low are remembered with a viewer count. A guest whose own
  // network is slow is not entered here.
  EXPECT_TRUE(m->state.low_flow_moves.empty());
}

TEST_F(FlowFixture, EveryoneLowMovesTheNewestAndComesBackLater) {
  connect("a", 1000000, 0ms);
  connect("b", 1100000, 500ms);
  clock.advance(11s);
  // The result is ignored, but the call is needed: it opens the low-flow episode that the next
  // call finds 5 s old.
  server_verdicts(*m, clock.now());
  clock.advance(5s);
  auto v = server_verdicts(*m, clock.now());
  // Both estimates are under 1250000 and close together, so neither guest stands out. b goes
  // because it connected 500 ms later, even though its estimate is the higher one.
  ASSERT_EQ(v, (std::vector<ServerMove>{{"b", "o fluxo de todos ficou abaixo do limiar do plano"}}));
  // The stored value is the number of direct viewers at the time of the move, b included. The
  // return rule compares it with the number now.
  EXPECT_EQ(m->state.low_flow_moves["b"], 2u);

  // Sent (as move_to_server would record it), then on the server path; one viewer left: 2 >= 1 + 2 fails.
  {
    std::lock_guard lock(m->state_lock);
    m->state.sent_to_server.insert("b");
    m->state.last_move = clock.now();
    m->state.low_since.reset();
    m->state.peers.erase("b");
  }
  list = {request("a", "a", GuestPath::P2p), request("b", "b", GuestPath::Server)};
  sync_requests(*m, list);
  clock.advance(10s);
  // a is lifted above the threshold so that no new episode opens, leaving the viewer count as the
  // reason why b cannot return yet.
  m->state.peers["a"].estimate = 2000000;
  EXPECT_TRUE(server_verdicts(*m, clock.now()).empty());
  EXPECT_FALSE(pick_return_guest(*m, clock.now()));
  // With no direct viewer left (a lost for 4 s), 2 >= 0 + 2: b comes back.
  m->state.peers["a"].lost_at = clock.now() - 4s;
  EXPECT_EQ(pick_return_guest(*m, clock.now()), "b");
  m->shared_encoder = false;
  EXPECT_FALSE(pick_return_guest(*m, clock.now()));
}

TEST_F(FlowFixture, SingleSlowViewerAndSpacingAfterAMove) {
  connect("a", 1000000, 0ms);
  clock.advance(10s);
  server_verdicts(*m, clock.now());
  // The episode is already open, so after 9 s its 5 s are long over. What holds the verdict back
  // is the separate 10 s spacing between moves, which gives the remaining viewers time to show the
  // effect of the last one.
  m->state.last_move = clock.now();
  clock.advance(9s);
  EXPECT_TRUE(server_verdicts(*m, clock.now()).empty()) << "9 s after a move";
  clock.advance(1s);
  EXPECT_EQ(server_verdicts(*m, clock.now()),
            (std::vector<ServerMove>{{"a", "o fluxo de todos ficou abaixo do limiar do plano"}}));
  // Exactly T is not low: the flow must fall below 1250000 to count, and reaching it closes the
  // episode at once.
  m->state.peers["a"].estimate = 1250000;
  EXPECT_TRUE(server_verdicts(*m, clock.now()).empty());
  EXPECT_FALSE(m->state.low_since) << "the episode ends at the threshold";
}

TEST_F(FlowFixture, ReturnRule) {
  // A guest moved for everyone's low flow with 4 direct viewers comes back only when at most 2 remain.
  for (const char* id : {"a", "b", "c"}) connect(id, 2000000, 0ms);
  list.push_back(request("g", "g", GuestPath::Server));
  sync_requests(*m, list);
  m->state.low_flow_moves["g"] = 4;
  m->state.low_flow_moves["gone"] = 9;
  clock.advance(20s);
  EXPECT_FALSE(pick_return_guest(*m, clock.now())) << "3 direct viewers";
  EXPECT_EQ(m->state.low_flow_moves.count("gone"), 0u) << "pruned: neither on the server nor sent";
  // With c lost, two direct viewers remain and the count rule holds, as 4 >= 2 + 2. The refusals
  // that follow therefore come from one other condition each: an open episode, then a move only 9
  // s ago.
  m->state.peers["c"].lost_at = clock.now() - 5s;
  m->state.low_since = clock.now();
  EXPECT_FALSE(pick_return_guest(*m, clock.now())) << "a flow episode is open";
  m->state.low_since.reset();
  m->state.last_move = clock.now() - 9s;
  EXPECT_FALSE(pick_return_guest(*m, clock.now()));
  m->state.last_move = clock.now() - 10s;
  EXPECT_EQ(pick_return_guest(*m, clock.now()), "g");
  list.back().online = false;
  sync_requests(*m, list);
  EXPECT_FALSE(pick_return_guest(*m, clock.now())) << "offline on the server path";
}

TEST(P2pPaths, ServerPresence) {
  FakeClock clock;
  auto m = logic_manager(clock);
  dc::log::Capture logs;
  // The return value tells whether the presence flag changed, not whether the list did. Going
  // offline below returns false, because the guest still counts for 15 s, and the flag drops only
  // when a later update finds that time over.
  EXPECT_TRUE(sync_requests(*m, {request("s", "S", GuestPath::Server)}));
  EXPECT_TRUE(m->someone_on_server.load());
  EXPECT_TRUE(m->presence_changed.wait_for(0ms));
  EXPECT_FALSE(sync_requests(*m, {request("s", "S", GuestPath::Server, false)}));
  clock.advance(14900ms);
  EXPECT_FALSE(update_server_presence(*m, clock.now()));
  EXPECT_TRUE(m->someone_on_server.load());
  clock.advance(100ms);
  EXPECT_TRUE(update_server_presence(*m, clock.now()));
  EXPECT_FALSE(m->someone_on_server.load());
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta: há convidado no servidor"));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta: nenhum convidado no servidor"));
}

// --- Offers and candidates: reading ----------------------------------------------------------------------------

const char* kVideoH264 =
    "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 h264/90000\r\n"
    "a=recvonly\r\n";

// The codec is decided by the first payload number on the first video line, not by the order of
// the rtpmap lines. In the sample 102 comes first and maps to H264 in lower case, although VP8 is
// described earlier.
TEST(P2pOffers, DirectionAndFirstCodec) {
  EXPECT_TRUE(h264_first(kVideoH264));
  EXPECT_FALSE(offer_sends_media(kVideoH264));
  // In order: VP8 listed first, no video section, no payload numbers, a first payload without a
  // mapping, H264 only in a second video section, and extra spaces and indentation, which are
  // accepted.
  struct Case {
    const char* sdp;
    bool h264;
  } cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 96 102\na=rtpmap:96 VP8/90000\na=rtpmap:102 H264/90000\n", false},
      {"m=audio 9 x 111\n", false},
      {"m=video 9 UDP/TLS/RTP/SAVPF\n", false},
      {"m=video 9 x 102\na=rtpmap:103 H264/90000\n", false},
      {"m=video 9 x 96\na=rtpmap:96 VP8/90000\nm=video 9 x 102\na=rtpmap:102 H264/90000\n", false},
      {"m=video  9   x    102\n   a=rtpmap:102 H264/90000  \n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h264_first(c.sdp), c.h264) << c.sdp;
  // A sending direction anywhere counts, even at session level above a section that says recvonly.
  EXPECT_TRUE(offer_sends_media("v=0\na=sendrecv\nm=audio 9 x 111\na=recvonly\n"));
  EXPECT_TRUE(offer_sends_media("m=audio 9 x 111\r\na=recvonly\r\nm=video 9 x 102\r\n   a=sendonly  \r\n"));
  // The direction must match as a whole line once spaces are trimmed, so a longer word that merely
  // begins with sendrecv does not count.
  EXPECT_FALSE(offer_sends_media("m=audio 9 x 111\na=recvonly\nm=video 9 x 102\na=inactive\na=sendrecvx\n"));
}

TEST(P2pOffers, CodecPreferenceList) {
  auto codec = [](const char* mime, std::map<std::string, std::string> params) {
    webrtc::RtpCodecCapability c;
    std::string m = mime;
    c.kind = cricket::MEDIA_TYPE_VIDEO;
    c.name = m.substr(m.find('/') + 1);
    c.parameters = std::move(params);
    return c;
  };
  // The entry with packetization mode 1 and profile 42e01f comes first, and the two that match
  // only one of these follow in their given order. VP8 is removed so that it cannot be negotiated,
  // while rtx stays at the end because it carries retransmissions for the chosen codec.
  std::vector<webrtc::RtpCodecCapability> caps = {
      codec("video/H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "0"}, {"profile-level-id", "42e01f"}}),
      codec("video/H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42001f"}}),
      codec("video/H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}),
      codec("video/VP8", {}),
      codec("video/rtx", {{"apt", "96"}}),
  };
  auto list = video_codec_preferences(caps);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], caps[2]);
  EXPECT_EQ(list[1], caps[0]);
  EXPECT_EQ(list[2], caps[1]);
  EXPECT_EQ(list[3], caps[4]);
  EXPECT_EQ(codec_rank(codec("video/H264", {})), 1);
}

TEST(P2pOffers, OfferId) {
  nlohmann::json offer = {{"type", "offer"}, {"sdp", "x"}, {"id", "a1"}};
  EXPECT_EQ(offer_id(true, offer), "a1");
  // With false as first argument the id is ignored although it is present. A number as id is
  // treated as missing, not converted to text.
  EXPECT_FALSE(offer_id(false, offer));
  offer["id"] = 5;
  EXPECT_FALSE(offer_id(true, offer));
}

// Only JSON integers count; strings, fractions, null and even 1e3, which is stored as a
// floating-point value, give 0. An integer that fits 64 signed bits is cut to 32, so 4294967297,
// which is 2^32 + 1, becomes 1, while the largest unsigned value does not fit and gives 0.
TEST(P2pCandidates, LineIndexAndMid) {
  struct Case {
    nlohmann::json value;
    int32_t want;
  } cases[] = {{1, 1}, {"1", 0}, {1.5, 0}, {-1, -1}, {4294967297LL, 1}, {nlohmann::json(18446744073709551615ULL), 0},
               {nlohmann::json(), 0}, {1e3, 0}};
  for (const auto& c : cases) {
    nlohmann::json m = {{"sdpMLineIndex", c.value}};
    EXPECT_EQ(candidate_mline_index(m), c.want) << c.value.dump();
  }
  EXPECT_EQ(candidate_mline_index(nlohmann::json::object()), 0);
  EXPECT_EQ(candidate_mid(nlohmann::json::object()), "0");
  EXPECT_EQ(candidate_mid({{"sdpMid", 3}}), "0");
  EXPECT_EQ(candidate_mid({{"sdpMid", "1"}}), "1");
}

TEST(P2pCandidates, EarlyCandidatesBufferedWithinLimits) {
  FakeClock clock;
  auto m = logic_manager(clock);
  auto cand = [](const std::string& id, int n) {
    return nlohmann::json{{"type", "candidate"}, {"id", id}, {"candidate", "candidate:" + std::to_string(n)}};
  };
  // No peer exists for g, so its candidates are held until the matching offer arrives. Waiting for
  // each call to finish keeps them in order. The 33rd is dropped because one offer may hold 32,
  // and the earliest are the ones kept.
  for (int i = 0; i < 33; ++i) dc::block_on(dc::Runtime::global().executor(), handle_viewer_candidate(m, "g", cand("o1", i)));
  // Candidates are stored by guest and offer id together, so those of one offer never mix with
  // those of another from the same guest.
  const auto key = std::make_pair(std::string("g"), std::string("o1"));
  ASSERT_EQ(m->state.pending_candidates[key].size(), 32u);
  EXPECT_EQ(m->state.pending_candidates[key][31]["candidate"], "candidate:31");
  for (int k = 0; k < 40; ++k) {
    dc::block_on(dc::Runtime::global().executor(), handle_viewer_candidate(m, "h", cand("k" + std::to_string(k), k)));
  }
  // The number of offers is limited to 32 as well: g's entry plus the first 31 of the 40 from h.
  // Without both limits a page could make the table grow without end.
  EXPECT_EQ(m->state.pending_candidates.size(), 32u);
  // Ignored: no id, empty candidate.
  dc::block_on(dc::Runtime::global().executor(),
               handle_viewer_candidate(m, "z", nlohmann::json{{"type", "candidate"}, {"candidate", "c"}}));
  dc::block_on(dc::Runtime::global().executor(),
               handle_viewer_candidate(m, "g", nlohmann::json{{"type", "candidate"}, {"id", "o1"}, {"candidate", ""}}));
  EXPECT_EQ(m->state.pending_candidates.size(), 32u);
  auto taken = take_pending_candidates(m->state, "g", "o1");
  EXPECT_EQ(taken.size(), 32u);
  // They come out in arrival order.
  EXPECT_EQ(taken[0]["candidate"], "candidate:0");
  // An offer without an id cannot be matched to stored candidates, so it gets none.
  EXPECT_TRUE(take_pending_candidates(m->state, "g", std::nullopt).empty());
}

}  // namespace
