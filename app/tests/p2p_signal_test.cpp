// Signals, moves and returns against the testbed backend: what the host POSTs, and what it refuses to act on.
#include <gtest/gtest.h>

#include <thread>

#include "app/backend/requests.h"
#include "app/p2p/direct_connections.h"
#include "app/p2p/signals.h"
#include "app/tests/p2p_test_support.h"
#include "app/tests/support/testbed.h"
#include "base/log.h"

namespace {

using namespace std::chrono_literals;
using dc::backend::GuestPath;
using dc::testing::TestBackend;
using namespace dc::p2p;
using namespace dc::p2p::testing;
using nlohmann::json;
namespace asio = dc::asio;

// Drives a manager without media against the testbed backend, with time under the test's control.
// The manager keeps a pointer to clock, so clock is declared before m and destroyed after it.
struct SignalFixture : ::testing::Test {
  TestBackend backend;
  dc::FakeClock clock;
  Manager m;
  std::string base;

  void SetUp() override {
    auto config = dc::backend::BackendConfig::make(backend.http_base());
    auto stream = dc::block_on(dc::Runtime::global().executor(),
                               dc::backend::create_stream(config, "sessao-teste", std::nullopt));
    ASSERT_TRUE(stream);
    StartOptions o;
    o.clock = &clock;
    o.make_media = false;
    auto record = *stream;
    // Set on a local copy of the record, so the direct path is on whatever the backend's own
    // record says.
    record.p2p = true;
    m = start(config, record, preset(2500000), 50, o);
    base = "/api/streams/" + record.stream_id + "/requests/";
    // Makes both guests known as approved, online and on the direct path; an offer from an id that
    // was not synced is ignored. The slash in "g/2" is there to show that ids are escaped in
    // request paths.
    sync_requests(*m, {request("g1", "Gil", GuestPath::P2p), request("g/2", "Bia", GuestPath::P2p)});
  }
  // Blocks until the handler has finished, so a test can look at the logs and the posted requests
  // right after the call.
  void signal(const std::string& rid, json data) {
    dc::backend::Signal s;
    s.request_id = rid;
    s.data = std::move(data);
    dc::block_on(dc::Runtime::global().executor(), handle_signal(m, std::move(s)));
  }
  // Keeps just the POSTs whose path starts with base. The request that created the stream is
  // thereby left out, and an empty result means the manager asked nothing about any guest.
  json posted() {
    json out = json::array();
    for (auto& r : backend.requests()) {
      if (r["method"] == "POST" && r["path"].get<std::string>().rfind(base, 0) == 0) out.push_back(r);
    }
    return out;
  }
  // Cuts base off but leaves the rest as it was sent, so percent escapes stay visible to the
  // checks.
  std::vector<std::string> posted_paths() {
    std::vector<std::string> out;
    for (auto& r : posted()) out.push_back(r["path"].get<std::string>().substr(base.size()));
    return out;
  }
};

// The order of video_pts is the offer's codec preference: "96 102" puts VP8 first and "102 96"
// puts H.264 first. extra goes after a=recvonly, where a test can add a line that changes the
// direction.
std::string offer_sdp(const char* video_pts, const char* extra = "") {
  return std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF ") + video_pts +
         "\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\na=recvonly\r\n" + extra;
}

TEST_F(SignalFixture, RefusedOffersSendTheGuestToTheServer) {
  dc::log::Capture logs;
  signal("g1", {{"type", "offer"}, {"sdp", offer_sdp("96 102")}});
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::p2p",
                            "conexão direta com g1 falhou: a oferta não traz o H.264 como primeiro codec de vídeo"));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta: g1 vai para o servidor (a oferta não foi aceita)"));
  // H.264 comes first here, so the codec check passes and the refusal can come from the sendrecv
  // line alone.
  signal("g/2", {{"type", "offer"}, {"sdp", offer_sdp("102 96", "a=sendrecv\r\n")}});
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::p2p", "conexão direta com g/2 falhou: a oferta tenta mandar mídia ao host"));
  // The slash of the second id arrives as %2F; left as it is, it would split the id into two path
  // segments.
  EXPECT_EQ(posted_paths(), (std::vector<std::string>{"g1/server", "g%2F2/server"}));
  auto p = posted();
  EXPECT_EQ(dc::testing::header_of(p[0], "Authorization"), "Bearer " + m->host_key);
  // Already sent: a second refused offer posts nothing more.
  signal("g1", {{"type", "offer"}, {"sdp", offer_sdp("96 102")}});
  EXPECT_EQ(posted().size(), 2u);
}

TEST_F(SignalFixture, SoftwarePathSendsEveryOfferToTheServer) {
  m->shared_encoder = false;
  dc::log::Capture logs;
  // The same codec order got past the codec check in the test above, so the move here is due to
  // shared_encoder being off and not to the offer.
  signal("g1", {{"type", "offer"}, {"sdp", offer_sdp("102 96")}});
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p",
                            "conexão direta: g1 vai para o servidor (sem codificador compartilhado)"));
  EXPECT_EQ(posted_paths(), std::vector<std::string>{"g1/server"});
}

// Each signal here must leave the backend untouched, and the one check of posted() at the end
// covers them all, so a signal that causes a POST must not be added to this test.
TEST_F(SignalFixture, IgnoredSignals) {
  dc::log::Capture logs;
  signal("g1", {{"type", "offer"}});
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::p2p", "conexão direta: oferta sem SDP de g1"));
  // An sdp that is a number must be handled like one that is absent, without an exception escaping
  // the handler.
  signal("g1", {{"type", "offer"}, {"sdp", 5}});
  // The type is compared with its exact case, so "Offer" is as unknown as "hello".
  for (const char* t : {"Offer", "OFFER", "hello"}) signal("g1", {{"type", t}, {"sdp", offer_sdp("102")}});
  // Data that is an array, has a numeric type or is null must be turned away before any field is
  // read as a string.
  signal("g1", json::array({1, 2}));
  signal("g1", {{"type", 3}});
  signal("g1", json());
  signal("g1", {{"type", "bye"}});
  // A stranger, or a guest on the server path, gets nothing for an offer.
  signal("intruso", {{"type", "offer"}, {"sdp", offer_sdp("96 102")}});
  EXPECT_TRUE(logs.any_contains("sinal de intruso ignorado"));
  // A huge SDP is ignored before anything else.
  signal("g1", {{"type", "offer"}, {"sdp", std::string(kMaxOfferSdp + 1, 'a')}});
  EXPECT_TRUE(logs.any_contains("oferta grande demais de g1"));
  // Comes last because the manager stays closed. The offer after it would have moved g1 while the
  // manager was open.
  shutdown(*m);
  signal("g1", {{"type", "offer"}, {"sdp", offer_sdp("96 102")}});
  EXPECT_TRUE(posted().empty());
}

TEST_F(SignalFixture, FailedMoveIsUndoneAndRetried) {
  // With times at 1 the 503 answers the first POST alone, and the retry gets the backend's normal
  // reply.
  backend.script({{"method", "POST"}, {"path", base + "g1/server"}, {"status", 503}, {"json", {{"error", "fora"}}}, {"times", 1}});
  dc::log::Capture logs;
  ServerMove move{"g1", "a conexão direta caiu"};
  dc::block_on(dc::Runtime::global().executor(), move_to_server(m, move));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::p2p",
                            "conexão direta: não foi possível mandar g1 para o servidor: o backend recusou a operação: fora (HTTP 503)"));
  // The mark has to be taken back after a failure, or the retry would count as already sent and
  // post nothing.
  EXPECT_FALSE(m->state.sent_to_server.count("g1"));
  // Gives the second attempt a peer to close, which shows that the direct connection goes once the
  // backend has accepted the move.
  add_peer(*m, "g1", clock.now());
  dc::block_on(dc::Runtime::global().executor(), move_to_server(m, move));
  EXPECT_TRUE(m->state.sent_to_server.count("g1"));
  EXPECT_FALSE(m->state.peers.count("g1")) << "closed after the move was accepted";
  // Both attempts are counted, the refused one and the accepted one.
  EXPECT_EQ(posted().size(), 2u);
}

TEST_F(SignalFixture, MonitorTickMovesThenBringsBack) {
  add_peer(*m, "g1", clock.now());
  // The peer was created without a connection time, so after eight seconds the tick takes it as a
  // connection that did not open.
  clock.advance(8s);
  dc::log::Capture logs;
  dc::block_on(dc::Runtime::global().executor(), monitor_tick(m));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta: g1 vai para o servidor (a conexão direta não abriu)"));
  EXPECT_EQ(posted_paths(), std::vector<std::string>{"g1/server"});

  // Bringing back: remembered count 3, none left on the direct path.
  sync_requests(*m, {request("g1", "Gil", GuestPath::Server)});
  // Stands for three guests on the direct path when g1 left. With none there now, 0 is below 3 and
  // the tick sees upload to spare.
  m->state.low_flow_moves["g1"] = 3;
  clock.advance(10s);
  dc::block_on(dc::Runtime::global().executor(), monitor_tick(m));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p",
                            "conexão direta: g1 volta do servidor (sobrou upload: 0 na conexão direta, eram 3 quando ele saiu)"));
  EXPECT_EQ(posted_paths(), (std::vector<std::string>{"g1/server", "g1/p2p"}));
  // The return is remembered in brought_back, besides being posted.
  EXPECT_TRUE(m->state.brought_back.count("g1"));
}

// The monitor has two ways to end: the manager is shut down, or the weak pointer no longer leads
// to one. The 5 s waits are upper bounds for a failing run, not expected durations.
TEST_F(SignalFixture, MonitorEndsWhenClosedOrGone) {
  dc::Runtime rt(1, 1);
  auto f = asio::co_spawn(rt.executor(), monitor(m), asio::use_future);
  shutdown(*m);
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  std::weak_ptr<DirectConnections> none;
  auto g = asio::co_spawn(rt.executor(), monitor(none), asio::use_future);
  EXPECT_EQ(g.wait_for(5s), std::future_status::ready);
}

// Builds a candidate that differs by its number and port, for example port 50001 for 1. Keep n to
// one digit: 10 would give 500010, which is no valid port.
dc::rtc::LocalCandidate local(int n) {
  dc::rtc::LocalCandidate c;
  c.sdp_mid = "0";
  c.sdp_mline_index = 0;
  c.candidate = "candidate:" + std::to_string(n) + " 1 udp 2122260223 127.0.0.1 5000" + std::to_string(n) + " typ host";
  return c;
}

TEST_F(SignalFixture, HostCandidatesPostedInOrderWithinTheWindow) {
  // Shortened so that the test can outwait the window in real time; the sleeps below do not move
  // the fake clock.
  m->candidate_window = 1500ms;
  auto channel = std::make_shared<CandidateChannel>(dc::Runtime::global().executor());
  auto sender = std::make_unique<CandidateSender>(channel);
  // Gathered before the sender starts (while the answer was being posted): sent first, in order.
  channel->push(local(1));
  channel->push(local(2));
  spawn_candidate_sender(dc::Runtime::global().executor(), *m, "g1", "a1", std::make_unique<CandidateReceiver>(channel));
  // Posting happens on the runtime's threads, so the test waits for the first two before it pushes
  // the third. That shows a candidate gathered later still goes out inside the window.
  ASSERT_EQ(backend.requests(base + "g1/signal", 10s, 2).size(), 2u);
  channel->push(local(3));
  ASSERT_EQ(backend.requests(base + "g1/signal", 10s, 3).size(), 3u);
  std::this_thread::sleep_for(2s);  // past the window
  channel->push(local(4));
  // Gives a wrongly sent fourth candidate time to reach the backend before the count is taken.
  std::this_thread::sleep_for(500ms);
  auto sent = backend.requests(base + "g1/signal");
  ASSERT_EQ(sent.size(), 3u);
  // Compared as exact text, which works because nlohmann::json writes object keys in sorted order.
  // The id is the "a1" given to the sender.
  EXPECT_EQ(sent[0]["body"], R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50001 typ host","id":"a1","sdpMLineIndex":0,"sdpMid":"0","type":"candidate"})");
  EXPECT_EQ(json::parse(sent[2]["body"].get<std::string>())["candidate"], local(3).candidate);
  EXPECT_EQ(dc::testing::header_of(sent[0], "Authorization"), "Bearer " + m->host_key);
}

TEST_F(SignalFixture, RefusedHostCandidateEndsTheSender) {
  backend.script({{"method", "POST"}, {"path", base + "g1/signal"}, {"status", 500}, {"json", {{"error", "falhou"}}}});
  auto channel = std::make_shared<CandidateChannel>(dc::Runtime::global().executor());
  auto sender = std::make_unique<CandidateSender>(channel);
  dc::log::Capture logs;
  // All four are queued before the sender starts, so after the first refusal three are still
  // waiting and would be posted if the sender went on.
  for (int i = 1; i <= 4; ++i) channel->push(local(i));
  spawn_candidate_sender(dc::Runtime::global().executor(), *m, "g1", "a1", std::make_unique<CandidateReceiver>(channel));
  ASSERT_EQ(backend.requests(base + "g1/signal", 10s, 1).size(), 1u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(backend.requests(base + "g1/signal").size(), 1u) << "later candidates are not posted";
  int lines = 0;
  for (auto& r : logs.records()) {
    // Counts lines by prefix and level, as the end of the message depends on the error. One line
    // shows that the other candidates were not tried and logged one by one.
    if (r.message.rfind("conexão direta: candidato não enviado a g1: ", 0) == 0 && r.level == dc::log::Level::Debug) ++lines;
  }
  EXPECT_EQ(lines, 1);
  // The receiving end is gone: a later candidate is dropped by the callback's channel.
  channel->push(local(5));
  sender.reset();
}

}  // namespace
