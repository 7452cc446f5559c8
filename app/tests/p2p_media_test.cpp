// Direct viewers over real WebRTC on loopback, signalled through the testbed backend: an aiortc viewer
// without trickle and one of our own peer connections with trickle and ids.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/backend/requests.h"
#include "app/p2p/direct_connections.h"
#include "app/p2p/signals.h"
#include "app/tests/chromium.h"
#include "app/tests/p2p_test_support.h"
#include "app/tests/support/testbed.h"
#include "base/log.h"
#include "rtc/audio_source.h"
#include "rtc/factory.h"
#include "rtc/peer_connection.h"
#include "rtc/testkit/picture_code.h"
#include "rtc/testkit/viewer_process.h"
#include "rtc/testkit/x264_producer.h"

namespace {

using namespace std::chrono_literals;
using dc::backend::GuestPath;
using dc::testing::TestBackend;
using namespace dc::p2p;
using namespace dc::p2p::testing;
using nlohmann::json;
namespace asio = dc::asio;

// Polls every 50 ms and tries once more after the deadline, so a condition that came true during
// the last sleep still counts. f runs at least once and often many times, so it must bear
// repetition; its own running time is not cut short by the timeout.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Gives 40 lowercase digits. The hashes are compared as strings with those the viewer process
// reports, so both sides must write them alike.
std::string sha1_hex(const uint8_t* data, size_t size) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(data, size, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// NAL units of an Annex-B access unit, start codes and trailing zero bytes removed.
std::vector<std::string> nal_hashes(const std::vector<uint8_t>& au) {
  std::vector<size_t> starts;
  // Written as i + 2 < size because size - 2 would wrap round for a unit shorter than two bytes.
  for (size_t i = 0; i + 2 < au.size();) {
    // A four-byte start code 00 00 00 01 matches on its last three bytes. Its first zero is then
    // left at the end of the previous unit, where the trimming below removes it.
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<std::string> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    // Steps back over the next start code. For 00 00 01 65 AA 00 00 00 01 41 the starts are 3 and
    // 9; the first unit ends at 6, is trimmed to 5 and hashes 65 AA. A NAL unit never ends in a
    // zero byte, so the trimming takes no payload.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    while (end > starts[k] && au[end - 1] == 0) --end;
    // Two start codes with nothing between them give no hash.
    if (end > starts[k]) out.push_back(sha1_hex(au.data() + starts[k], end - starts[k]));
  }
  return out;
}

// Encodes numbered pictures and hands every unit to the manager, as the GPU video thread does; feeds a tone
// into the shared audio source.
class Producer {
 public:
  Producer(Manager m, int width, int height) : m_(std::move(m)), x264_(width, height, 30, 1500) {
    picture_.width = width;
    picture_.height = height;
    // Started only after the picture size is set, since video_loop draws into picture_ at once.
    video_ = std::thread([this] { video_loop(); });
    audio_ = std::thread([this] { audio_loop(); });
  }
  ~Producer() {
    // Set before the joins, since both loops end only when they see it. The destructor may wait
    // for a frame's sleep or for an audio call with a 2 s limit.
    stop_ = true;
    video_.join();
    audio_.join();
  }
  std::vector<std::string> nals() {
    std::lock_guard lock(mu_);
    return nals_;
  }
  uint64_t keyframes_forced() const { return forced_.load(); }

 private:
  void video_loop() {
    uint32_t n = 0;
    while (!stop_) {
      dc::rtc::testkit::draw_i420(picture_, n);
      // The first picture is a keyframe so that decoding can start; later ones are forced only
      // when the manager asks.
      const bool key = n == 0 || m_->bandwidth_hint().keyframe_wanted;
      // Leaves out the first picture, so the counter holds only keyframes the manager asked for.
      if (key && n) ++forced_;
      auto unit = x264_.encode(picture_.y.data(), picture_.u.data(), picture_.v.data(), key);
      if (unit) {
        {
          std::lock_guard lock(mu_);
          // Hashes are stored before the unit is pushed, so whatever a viewer has received is
          // already in nals().
          for (auto& h : nal_hashes(unit->data)) nals_.push_back(h);
        }
        m_->push_encoded_frame(unit->data, unit->key, picture_.width, picture_.height);
      }
      ++n;
      // The pause comes on top of the drawing and encoding time, so the real rate is a little
      // below the 30 given to the encoder.
      std::this_thread::sleep_for(33ms);
    }
  }
  void audio_loop() {
    // 480 samples for each of two channels, which is 10 ms at 48 kHz.
    std::vector<int16_t> chunk(960);
    uint64_t t = 0;
    // There is no sleep here; the pace comes from the blocking capture call at the end of each
    // round.
    while (!stop_) {
      // t runs on from chunk to chunk, so the 440 Hz tone has no jump in phase between them.
      for (size_t i = 0; i < 480; ++i, ++t) {
        const int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(t) / 48000.0));
        chunk[2 * i] = v;
        chunk[2 * i + 1] = v;
      }
      (void)m_->audio_source->capture_frame_blocking(chunk, 48000, 2, 480, 2s);
    }
  }

  Manager m_;
  dc::rtc::testkit::X264Producer x264_;
  dc::rtc::testkit::I420Picture picture_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forced_{0};
  std::mutex mu_;
  std::vector<std::string> nals_;
  std::thread video_, audio_;
};

// Runs a host with one stream against the testbed backend and takes the place of the event stream:
// a test passes guest signals in through signal() and reads the host's answers from the requests
// the backend recorded.
struct MediaFixture : ::testing::Test {
  TestBackend backend;
  Manager m;
  std::string base;
  // Declared last and so destroyed first, before the manager and the backend that its tasks use.
  dc::Runtime rt{2, 2};

  void SetUp() override {
    dc::rtc::Factory::set_default_options({.loopback_only = true});
    auto config = dc::backend::BackendConfig::make(backend.http_base());
    auto stream = dc::block_on(rt.executor(), dc::backend::create_stream(config, "sessao-teste", std::nullopt));
    ASSERT_TRUE(stream);
    // Direct viewing is switched on in a local copy of the record, whatever the backend answered.
    auto record = *stream;
    record.p2p = true;
    m = start(config, record, preset(3000000), 50);
    ASSERT_TRUE(m);
    // Ends in a slash, so that a request id and "/signal" can be appended directly.
    base = "/api/streams/" + record.stream_id + "/requests/";
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and m is still empty then.
    if (m) shutdown(*m);
  }
  // Starts the handler on the runtime and returns at once. The future becomes ready when handling
  // has ended; dropping it does not wait, so callers that read state afterwards must wait on it.
  std::future<void> signal(const std::string& rid, json data) {
    dc::backend::Signal s;
    s.request_id = rid;
    s.data = std::move(data);
    return asio::co_spawn(rt.executor(), handle_signal(m, std::move(s)), asio::use_future);
  }
  // Bodies the host POSTed to the guest's signal endpoint, oldest first.
  std::vector<json> host_signals(const std::string& rid) {
    std::vector<json> out;
    for (auto& r : backend.requests(base + rid + "/signal")) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  // The ids of the tracks the guest's connection sends.
  std::vector<std::string> track_ids(const std::string& rid) {
    // The connection is copied out under the lock and questioned after it is released. A guest
    // without a connection makes at() throw.
    std::shared_ptr<dc::rtc::PeerConnection> pc;
    {
      std::lock_guard lock(m->state_lock);
      pc = m->state.peers.at(rid).connection;
    }
    std::vector<std::string> ids;
    for (auto& t : pc->transceivers()) {
      if (auto track = t->sender()->track()) ids.push_back(track->id());
    }
    return ids;
  }
  // Unparsed, because parsing loses the key order and spacing that the trickle test checks.
  std::vector<std::string> raw_host_signals(const std::string& rid) {
    std::vector<std::string> out;
    for (auto& r : backend.requests(base + rid + "/signal")) out.push_back(r["body"].get<std::string>());
    return out;
  }
};

TEST_F(MediaFixture, AiortcViewerWithoutTrickleGetsTheUnitsUnchanged) {
  sync_requests(*m, {request("v1", "Vera", GuestPath::P2p)});
  // Video only: aiortc 1.4.0 drops the media of a bundled answer that carries both kinds (the sound is
  // checked with the libwebrtc viewer below).
  dc::rtc::testkit::ViewerProcess viewer({"--codec", "h264", "--loopback", "--record-nals", "--estado"});
  auto offer = viewer.wait_for("offer", 30s);
  ASSERT_TRUE(offer);
  // Pictures flow before the offer is answered, so the first unit the viewer gets is usually not
  // the first one produced.
  Producer producer(m, 640, 360);
  // No "trickle": the answer waits for gathering and carries the candidates; "id" is not echoed.
  auto done = signal("v1", {{"type", "offer"}, {"sdp", (*offer)["sdp"]}, {"id", "x9"}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto sent = host_signals("v1");
  // Exactly one POST: the candidates are inside the answer and none follow on their own.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "answer");
  EXPECT_FALSE(sent[0].contains("id"));
  const std::string sdp = sent[0]["sdp"];
  EXPECT_NE(sdp.find("a=candidate:"), std::string::npos);
  // The suffix is the connection's number; after a second offer from the same guest the trickle
  // test finds 2.
  EXPECT_EQ(track_ids("v1"), (std::vector<std::string>{"tela-1", "som-1"}));
  viewer.send({{"type", "answer"}, {"sdp", sdp}});
  auto answered = viewer.wait_for("answered", 20s);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["codec"], "H264");

  json report;
  ASSERT_TRUE(eventually([&] {
    auto r = viewer.report();
    if (!r) return false;
    report = *r;
    // Counts NAL units, not pictures; one picture can give several.
    return report["nals"].size() >= 60 && !report["estado"].empty();
  }, 60s)) << report.dump().substr(0, 2000);
  EXPECT_EQ(m->connected_guests().size(), 1u);
  EXPECT_EQ(m->connected_guests().at(0).second, "Vera");

  // Every NAL unit the viewer depacketised is the encoder's, in order, from the first one it received.
  auto produced = producer.nals();
  std::vector<std::string> received = report["nals"];
  // Takes the earliest equal hash. Parameter sets may repeat byte for byte, and starting at the
  // first copy leaves the longest stretch to match against.
  auto first = std::find(produced.begin(), produced.end(), received[0]);
  ASSERT_NE(first, produced.end()) << "the first received NAL unit is not one the encoder made";
  size_t at = static_cast<size_t>(first - produced.begin());
  size_t matched = 0;
  // Checks that the received units are a subsequence of the produced ones. The position never
  // moves back: with A B C D produced, B D passes, while B A fails because A is no longer ahead.
  for (const auto& h : received) {
    while (at < produced.size() && produced[at] != h) ++at;  // units lost on the way are skipped, never altered
    ASSERT_LT(at, produced.size()) << "received NAL unit " << matched << " was never produced";
    ++at;
    ++matched;
  }

  // The state message: on opening, then on every change.
  EXPECT_EQ(report["estado"][0], R"({"paused":"","viewers":["Vera"]})");
  m->set_pause("host");
  // Repeating the same pause is no change and must send nothing; the final count of 3 messages
  // checks this.
  m->set_pause("host");
  sync_requests(*m, {request("v1", "Vera", GuestPath::P2p), request("s1", "ana", GuestPath::Server)});
  ASSERT_TRUE(eventually([&] {
    auto r = viewer.report();
    return r && (*r)["estado"].size() >= 3;
  }));
  auto r = viewer.report();
  EXPECT_EQ((*r)["estado"][1], R"({"paused":"host","viewers":["Vera"]})");
  // Guests of both paths are listed. The expected order is not byte order, in which the capital V
  // (0x56) would come before a (0x61).
  EXPECT_EQ((*r)["estado"][2], R"({"paused":"host","viewers":["ana","Vera"]})");
  EXPECT_EQ((*r)["estado"].size(), 3u);
}

// The viewer side of a trickle exchange, with our own peer connection.
struct TrickleViewer {
  std::shared_ptr<dc::rtc::PeerConnection> pc;
  std::shared_ptr<dc::rtc::DataChannel> channel;
  // Guards candidates and messages, which the library's callbacks fill on other threads. The
  // callbacks keep a pointer to this object, so it must stay in place while they can run.
  std::mutex mu;
  std::vector<dc::rtc::LocalCandidate> candidates;
  std::vector<std::string> messages;

  explicit TrickleViewer(const std::shared_ptr<dc::rtc::Factory>& f) {
    pc = dc::rtc::PeerConnection::create(f, {}).value();
    // Registered before the local description is set, since that starts gathering and an early
    // candidate would otherwise be missed.
    pc->on_ice_candidate([this](const dc::rtc::LocalCandidate& c) {
      std::lock_guard lock(mu);
      candidates.push_back(c);
    });
    dc::rtc::TransceiverOptions recv;
    recv.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    auto video = pc->add_transceiver(cricket::MEDIA_TYPE_VIDEO, recv).value();
    auto caps = f->native()->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs;
    // The call returns an error if there is one, so false means success. H264 goes first because
    // that is what the producer encodes.
    EXPECT_FALSE(dc::rtc::set_codec_preferences(*video, dc::rtc::prefer_codec(caps, "H264")));
    pc->add_transceiver(cricket::MEDIA_TYPE_AUDIO, recv);
    // Created before the offer so that the offer has a data section; the host's state messages
    // arrive through it.
    channel = pc->create_data_channel("estado").value();
    channel->on_message([this](const std::string& text, bool) {
      std::lock_guard lock(mu);
      messages.push_back(text);
    });
  }
  std::string offer(dc::Runtime& rt) {
    auto o = dc::block_on(rt.executor(), pc->async_create_offer());
    EXPECT_TRUE(o);
    EXPECT_FALSE(dc::block_on(rt.executor(), pc->async_set_local_description(o.value())));
    // This text was made before gathering began, so it holds no candidates and they have to be
    // signalled separately.
    return o.value().sdp;
  }
  std::vector<dc::rtc::LocalCandidate> take_candidates() {
    std::lock_guard lock(mu);
    // Hands the list over and empties it, so that no candidate is sent twice.
    return std::exchange(candidates, {});
  }
  // Decoded video frames and received audio packets.
  std::pair<uint64_t, uint64_t> received_media(dc::Runtime& rt) {
    auto stats = dc::block_on(rt.executor(), pc->async_stats());
    // A failed query counts as nothing received, which lets a polling caller simply try again.
    if (!stats) return {0, 0};
    // Parsing without exceptions gives a discarded value for bad text. That is neither array nor
    // object, so the result is zeros.
    auto j = json::parse(stats.value().json, nullptr, false);
    uint64_t frames = 0, samples = 0;
    auto visit = [&](const json& e) {
      if (!e.is_object() || e.value("type", "") != "inbound-rtp") return;
      if (e.value("kind", "") == "video") frames += e.value("framesDecoded", 0ull);
      // Despite its name, samples adds up packets.
      if (e.value("kind", "") == "audio") samples += e.value("packetsReceived", 0ull);
    };
    if (j.is_array()) for (auto& e : j) visit(e);
    if (j.is_object()) for (auto& [k, e] : j.items()) visit(e);
    return {frames, samples};
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu);
    return messages;
  }
};

// The id is that of the offer the candidate belongs to, which lets the host match the two when
// they arrive separately.
json candidate_signal(const std::string& id, const dc::rtc::LocalCandidate& c) {
  return {{"type", "candidate"}, {"id", id}, {"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}};
}

TEST_F(MediaFixture, TrickleViewerWithIdsAndASecondOfferReplacingTheFirst) {
  sync_requests(*m, {request("v2", "Bia", GuestPath::P2p)});
  auto f = dc::rtc::Factory::get();
  TrickleViewer first(f);
  const std::string sdp = first.offer(rt);
  Producer producer(m, 640, 360);
  dc::log::Capture logs;

  // The viewer's candidates race its offer: those that come before the connection exists are buffered.
  std::vector<std::future<void>> pending;
  // Waiting for the end of gathering lets one call take every candidate, so all of them can be
  // sent ahead of the offer.
  ASSERT_TRUE(eventually([&] { return first.pc->gathering_state() == dc::rtc::GatheringState::Complete; }, 10s));
  auto early = first.take_candidates();
  ASSERT_FALSE(early.empty());
  for (auto& c : early) pending.push_back(signal("v2", candidate_signal("o1", c)));
  pending.push_back(signal("v2", {{"type", "offer"}, {"sdp", sdp}, {"trickle", true}, {"id", "o1"}}));
  // The signals run as separate tasks on the runtime, so their order of handling is not fixed; the
  // outcome is read only after all have ended.
  for (auto& p : pending) ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta: resposta pronta para v2 (trickle)"));

  // The answer first, with the offer's id; then the host's candidates with the same id, compact and sorted.
  std::vector<json> sent;
  ASSERT_TRUE(eventually([&] {
    sent = host_signals("v2");
    // The answer and at least one candidate. Later candidates may be missing from this snapshot;
    // the test goes on with those it holds.
    return sent.size() >= 2;
  }, 10s));
  ASSERT_EQ(sent[0]["type"], "answer");
  EXPECT_EQ(sent[0]["id"], "o1");
  // Fetched after sent, so it may be longer but not shorter, and every index into sent is valid
  // here.
  auto raw = raw_host_signals("v2");
  // rfind with position 0 tests for a prefix. The keys must come in alphabetical order without
  // spaces.
  EXPECT_EQ(raw[0].rfind(R"({"id":"o1","sdp":")", 0), 0u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["type"], "candidate");
    EXPECT_EQ(sent[i]["id"], "o1");
    EXPECT_EQ(raw[i].rfind(R"({"candidate":")", 0), 0u);
    EXPECT_NE(raw[i].find(R"(,"id":"o1","sdpMLineIndex":)"), std::string::npos) << raw[i];
  }
  // Must be applied before the candidates below, because a connection refuses remote candidates
  // while it has no remote description.
  dc::rtc::SessionDescription answer{"answer", sent[0]["sdp"]};
  EXPECT_FALSE(dc::block_on(rt.executor(), first.pc->async_set_remote_description(answer)));
  for (size_t i = 1; i < sent.size(); ++i) {
    auto c = dc::rtc::parse_ice_candidate(sent[i]["sdpMid"], sent[i]["sdpMLineIndex"], sent[i]["candidate"]);
    ASSERT_TRUE(c);
    EXPECT_FALSE(dc::block_on(rt.executor(), first.pc->async_add_ice_candidate(std::move(c).value())));
  }
  ASSERT_TRUE(eventually([&] {
    auto [frames, samples] = first.received_media(rt);
    // 30 frames are about a second of the producer's video.
    return frames >= 30 && samples >= 50;
  }, 60s)) << first.received_media(rt).first << " " << first.received_media(rt).second;
  ASSERT_TRUE(eventually([&] { return !first.received().empty(); }));
  EXPECT_EQ(first.received()[0], R"({"paused":"","viewers":["Bia"]})");
  {
    std::lock_guard lock(m->state_lock);
    EXPECT_EQ(m->state.peers.at("v2").number, 1u);
    // The candidates buffered before the offer must have been used up once the connection existed.
    EXPECT_TRUE(m->state.pending_candidates.empty());
  }

  // The same guest offers again: a new connection replaces and closes the first.
  TrickleViewer second(f);
  const std::string sdp2 = second.offer(rt);
  // Waiting for the handler makes the log line and the peer entry below settled when they are
  // read.
  signal("v2", {{"type", "offer"}, {"sdp", sdp2}, {"trickle", true}, {"id", "o2"}}).wait();
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::p2p", "conexão direta: v2 reabriu a conexão"));
  {
    std::lock_guard lock(m->state_lock);
    EXPECT_EQ(m->state.peers.at("v2").number, 2u);
    EXPECT_EQ(m->state.peers.at("v2").offer_id, "o2");
  }
  json answer2;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : host_signals("v2")) {
      // The recorded requests still hold the first answer, so the new one is picked by its offer
      // id.
      if (s["type"] == "answer" && s["id"] == "o2") answer2 = s;
    }
    return !answer2.is_null();
  }, 10s));
  EXPECT_EQ(track_ids("v2"), (std::vector<std::string>{"tela-2", "som-2"}));
  // Nothing closes first.pc on this side; it has to notice that the host ended the connection,
  // hence the long limit.
  EXPECT_TRUE(eventually([&] { return first.pc->connection_state() != dc::rtc::PeerState::Connected; }, 30s));

  // "bye" closes the guest's connection.
  signal("v2", {{"type", "bye"}}).wait();
  // Declared last, so it is released before the producer's destructor joins threads that call the
  // manager, and before TearDown shuts it down.
  std::lock_guard lock(m->state_lock);
  EXPECT_TRUE(m->state.peers.empty());
}

TEST_F(MediaFixture, AnswerThatCannotBePostedClosesTheConnection) {
  sync_requests(*m, {request("v3", "Caio", GuestPath::P2p)});
  // Makes the backend refuse the POST that carries the answer; the status and the error text both
  // come back in the expected warning.
  backend.script({{"method", "POST"}, {"path", base + "v3/signal"}, {"status", 404}, {"json", {{"error", "sumiu"}}}});
  TrickleViewer viewer(dc::rtc::Factory::get());
  const std::string sdp = viewer.offer(rt);
  dc::log::Capture logs;
  // No producer runs here, as only the signalling matters. The wait ensures that the failed POST
  // has been dealt with before the state is read.
  signal("v3", {{"type", "offer"}, {"sdp", sdp}, {"trickle", true}, {"id", "a1"}}).wait();
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::p2p",
                            "conexão direta: resposta não enviada a v3: o backend recusou a operação: sumiu (HTTP 404)"));
  std::lock_guard lock(m->state_lock);
  EXPECT_TRUE(m->state.peers.empty());
  EXPECT_TRUE(m->state.sent_to_server.empty()) << "the guest stays on its path";
}

TEST_F(MediaFixture, ChromiumViewerPageJoinsAndWatchesDirectly) {
  const std::string sid = m->stream_id;
  dc::testing::Chromium browser(backend.http_base() + "/c/" + sid + "?name=Carla");
  ASSERT_TRUE(browser.started());
  // The page asks to join; the host approves (the backend puts the guest on the direct path).
  std::string rid;
  ASSERT_TRUE(eventually([&] {
    const json requests = backend.state()["streams"][sid]["requests"];
    // The backend chooses the request id, so the guest is found by the name given in the page's
    // address.
    for (auto& [id, req] : requests.items()) {
      if (req["name"] == "Carla") rid = id;
    }
    return !rid.empty();
  }, 60s));
  auto config = m->backend_config;
  ASSERT_TRUE(dc::block_on(rt.executor(), dc::backend::post_request_action(config, "sessao-teste", sid, rid, "approve")));
  auto req = backend.state()["streams"][sid]["requests"][rid];
  ASSERT_EQ(req["path"], "p2p");
  // Tells the manager about the guest by hand, after the backend has approved it, so that the
  // guest is known before its signals are relayed.
  sync_requests(*m, {request(rid, "Carla", GuestPath::P2p)});

  // What the application does with the event stream's "signal" events: one task per signal.
  Producer producer(m, 640, 360);
  // Index of the next signal to pass on. It lives outside the polled function so that each round
  // relays only what is new.
  size_t relayed = 0;
  json report;
  const bool watching = eventually([&] {
    auto signals = backend.state()["streams"][sid]["viewer_signals"];
    for (; relayed < signals.size(); ++relayed) {
      auto sig = dc::backend::Signal::deserialize(signals[relayed].dump());
      // The future is dropped, so handlers run side by side and a candidate may overtake its
      // offer, which the host's buffering has to absorb.
      if (sig) signal(sig->request_id, sig->data);
    }
    report = backend.control("GET", "/_control/viewers/" + rid);
    // Frames, sound and a state message are all required, so the page must have received each kind
    // of content and not merely connected.
    return report.value("state", "") == "connected" && report.value("frames", 0) >= 30 &&
           report.value("audio_packets", 0) >= 50 && !report["estado"].empty();
  }, 90s);
  ASSERT_TRUE(watching) << report.dump();
  EXPECT_EQ(report["estado"][0], R"({"paused":"","viewers":["Carla"]})");
  EXPECT_TRUE(report["errors"].empty()) << report.dump();

  // The host's candidates carry the page's offer id.
  auto sent = host_signals(rid);
  ASSERT_GE(sent.size(), 2u);
  // The first body is the answer, so its id is the one the page gave its offer; each candidate
  // after it must repeat that id.
  const std::string offer = sent[0]["id"];
  EXPECT_EQ(offer.rfind("oferta-", 0), 0u);
  for (auto& s : sent) EXPECT_EQ(s["id"], offer);
  EXPECT_EQ(sent[1]["type"], "candidate");
}

}  // namespace
