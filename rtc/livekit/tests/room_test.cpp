// The room client against testbed/lk (a LiveKit-protocol server that decodes what it receives) on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "rtc/audio_source.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/livekit/room.h"
#include "rtc/livekit/tests/lk_server.h"
#include "rtc/testkit/feed.h"
#include "rtc/testkit/picture_code.h"
#include "rtc/video_source.h"

namespace dc::rtc::livekit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LkServer;

// Calls `step` at `fps` on its own thread until destroyed.
class Feeder {
 public:
  // The thread starts in the constructor body, after all three members are initialised, so it
  // reads a valid stop_. The first step runs at once. The period is a whole number of
  // microseconds, 33333 at 30 fps and 10000 at 100, and fps must not be zero because it is a
  // divisor.
  Feeder(int fps, std::function<void()> step) : step_(std::move(step)) {
    thread_ = std::thread([this, fps] {
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        step_();
        // Deadlines are counted from the previous deadline, not from the end of the step, so the
        // time a step takes does not lower the rate. After a slow step the next deadlines may
        // already be past; sleep_until then returns at once and the steps catch up.
        next += std::chrono::microseconds(1000000 / fps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  // The join waits for a running step and for what is left of the current sleep, up to one period.
  // Once it returns no step can run, so whatever the step refers to must live at least until here.
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::function<void()> step_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  // Linux lists one directory per thread under /proc/self/task, and its comm file holds the
  // thread's name, cut to 15 characters. A longer argument would therefore match nothing.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    // A thread may end between the listing and the open. Its comm then cannot be read, getline
    // fails and the thread is not counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// One runtime and one server serve a whole suite, so what a test changes on the server is still
// there for the next one. Tests therefore join with identities and rooms of their own, and those
// that alter server settings set them back.
class RoomTest : public ::testing::Test {
 protected:
  // gtest calls this once for each suite, so it runs for RoomTest and again for VideoTrackTest,
  // which inherits it. The loopback option is set before any test asks for Factory::get().
  static void SetUpTestSuite() {
    Factory::set_default_options({.loopback_only = true});
    runtime_ = new Runtime(2, 2);
    server_ = new LkServer();
  }
  // Runs in the reverse order of the set-up: the server goes first, then the runtime is shut down
  // before it is deleted. The null pointers leave the statics clean for the next suite that
  // creates them.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    runtime_->shutdown();
    delete runtime_;
    runtime_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so a server that did not start gives
  // one clear failure instead of a row of connection errors.
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  static asio::any_io_executor ex() { return runtime_->executor(); }

  // Trusts the test server's own CA. A join with default options fails with a TLS error, which
  // ConnectFailuresGiveClearTextsAndNeverLogTheToken checks.
  ConnectOptions options() {
    ConnectOptions o;
    o.ca_file = server_->ca_file();
    return o;
  }

  Result<ConnectedRoom> join(const std::string& identity, const std::string& room, ConnectOptions o) {
    // The display name travels as a claim of the token: identity host-audio gets the name "Nome de
    // host-audio".
    auto token = server_->token(identity, room, {{"name", "Nome de " + identity}});
    return block_on(ex(), connect(server_->url(), token, std::move(o)));
  }
  Result<ConnectedRoom> join(const std::string& identity, const std::string& room) {
    return join(identity, room, options());
  }

  // The next event of type T within `timeout`, skipping others (kept in `skipped`).
  template <class T>
  std::optional<T> wait_event(RoomEvents& events, std::chrono::milliseconds timeout = 10s,
                              std::vector<RoomEvent>* skipped = nullptr) {
    // There is one deadline for the whole search, so skipped events do not extend the wait. Events
    // passed over are consumed: a later call cannot find them again, and a test must wait for
    // events in the order in which they arrive.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      auto event = block_on(ex(), events.next_for(left));
      // Nothing came, either because the time ran out or because the stream has ended. The caller
      // gets nullopt in both cases.
      if (!event) return std::nullopt;
      if (auto* e = std::get_if<T>(&*event)) return *e;
      if (skipped) skipped->push_back(*event);
    }
    return std::nullopt;
  }

  // The first track of `identity` of `kind` with at least `frames` decoded frames (waits up to 20 s).
  json track_with_frames(const std::string& identity, const std::string& kind, int frames) {
    // The waiting is left to the server through wait=20 and count=1, so there is no polling here.
    // When no track qualifies the result is a null JSON value, which callers test with is_null().
    auto list = server_->get("/tracks?identity=" + identity + "&kind=" + kind + "&published=1&min_frames=" +
                             std::to_string(frames) + "&wait=20&count=1");
    return list.empty() ? json() : list[0];
  }

  // Gives the newest message of that type, or null JSON if there is none. The query carries no
  // wait, so the request must already have reached the server, for example because the call that
  // sent it was answered.
  json last_request(const std::string& identity, const std::string& type) {
    auto list = server_->get("/requests?identity=" + identity + "&type=" + type);
    return list.empty() ? json() : list.back()["message"];
  }

  // A Status is empty on success and holds the error text otherwise. EXPECT_FALSE on such a result
  // therefore means that the operation worked, here and in the unpublish and attribute calls.
  Status close(Room& room) { return block_on(ex(), room.close()); }

  static Runtime* runtime_;
  static LkServer* server_;
};

Runtime* RoomTest::runtime_ = nullptr;
LkServer* RoomTest::server_ = nullptr;

TEST_F(RoomTest, JoinsOverVerifiedTlsAndReportsParticipantsAndTheirComings) {
  // This participant is in the room before the client joins, so it has to show up in
  // remote_participants() right after the join, without waiting for an event.
  server_->post("/inject", {{"room", "sala-eventos"}, {"identity", "antes"}, {"name", "Chegou Antes"}});
  auto joined = join("host-eventos", "sala-eventos");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto& events = joined.value().events;
  EXPECT_EQ(room.name(), "sala-eventos");
  EXPECT_EQ(room.connection_state(), ConnectionState::Connected);
  EXPECT_EQ(room.local_participant().info().identity, "host-eventos");
  auto remotes = room.remote_participants();
  ASSERT_EQ(remotes.count("antes"), 1u);
  EXPECT_EQ(remotes["antes"].name, "Chegou Antes");

  // The join asked for no automatic subscription and no adaptive stream.
  auto participant = server_->get("/participants?identity=host-eventos")[0];
  EXPECT_EQ(participant["query"]["auto_subscribe"], "0");
  EXPECT_EQ(participant["query"]["adaptive_stream"], "0");
  // The protocol version whose messages the client handles.
  EXPECT_EQ(participant["query"]["protocol"], "15");

  server_->post("/inject", {{"room", "sala-eventos"}, {"identity", "convidado-1"}, {"name", "Convidado Um"}});
  auto came = wait_event<ParticipantConnected>(events);
  ASSERT_TRUE(came);
  EXPECT_EQ(came->participant.identity, "convidado-1");
  EXPECT_EQ(came->participant.name, "Convidado Um");
  // The map must already hold the newcomer when its event is read, and must have lost it when the
  // ParticipantDisconnected event is read further down.
  EXPECT_EQ(room.remote_participants().count("convidado-1"), 1u);

  server_->post("/remove", {{"room", "sala-eventos"}, {"identity", "convidado-1"}});
  auto left = wait_event<ParticipantDisconnected>(events);
  ASSERT_TRUE(left);
  // The event brings the participant's data with it: the name is still readable although the map
  // no longer has the entry.
  EXPECT_EQ(left->participant.name, "Convidado Um");
  EXPECT_EQ(room.remote_participants().count("convidado-1"), 0u);

  // Closing leaves the room with the reason; a second close reports the closed room.
  EXPECT_FALSE(close(room));
  // close() has already returned, yet the final event can still be read; after it the stream gives
  // nothing more.
  auto disconnected = wait_event<Disconnected>(events);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->reason, DisconnectReason::ClientInitiated);
  EXPECT_FALSE(block_on(ex(), events.next_for(100ms)));  // the stream ended
  auto second = close(room);
  // The second close returns a text, and that text has to say that the room is closed.
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("fechada"), std::string::npos);
  auto leave = last_request("host-eventos", "leave");
  EXPECT_EQ(leave["reason"], "CLIENT_INITIATED");
  auto gone = server_->get("/participants?identity=host-eventos&wait=5")[0];
  EXPECT_EQ(gone["state"], "DISCONNECTED");
}

TEST_F(RoomTest, ConnectFailuresGiveClearTextsAndNeverLogTheToken) {
  // Capturing starts before the first attempt, so the log check at the end covers the refused
  // joins as well as the good one.
  log::Capture capture;
  // A token signed with another secret is refused before the upgrade.
  auto bad = server_->token("host-ruim", "sala-ruim", {{"secret", "outro-segredo-qualquer-0123456789"}});
  ASSERT_FALSE(bad.empty());
  auto refused = block_on(ex(), connect(server_->url(), bad, options()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("token de acesso recusado"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("401"), std::string::npos) << refused.error();

  // Without the test CA the server's certificate is not trusted.
  auto good = server_->token("host-tls", "sala-ruim");
  ConnectOptions untrusted;
  auto no_ca = block_on(ex(), connect(server_->url(), good, untrusted));
  ASSERT_FALSE(no_ca.ok());
  EXPECT_NE(no_ca.error().find("TLS"), std::string::npos) << no_ca.error();

  // Addresses that cannot be used.
  for (const char* url : {"localhost:1234", "ftp://localhost", "wss://", "wss://localhost:99999",
                          "wss://localhost/x?access_token=abc"}) {
    // The token and the CA are good here, so the address alone has to cause the failure: no
    // scheme, a wrong scheme, no host, a port above 65535, and a query that already carries an
    // access token.
    auto r = block_on(ex(), connect(url, good, options()));
    EXPECT_FALSE(r.ok()) << url;
  }

  // A good join and a resume: the token still appears nowhere.
  auto joined = join("host-log", "sala-log");
  ASSERT_TRUE(joined.ok()) << joined.error();
  server_->post("/drop", {{"identity", "host-log"}, {"room", "sala-log"}});
  // The wait passes over the Reconnecting event that comes first. The resume connects once more
  // with a token, which gives the log another chance to show it.
  EXPECT_TRUE(wait_event<Reconnected>(joined.value().events, 20s));
  close(*joined.value().room);

  auto records = capture.records();
  // Without this check an empty capture would let the loop below pass without having looked at
  // anything.
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find(bad), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(good), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("access_token="), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("eyJ"), std::string::npos) << r.message;  // no JWT of any kind
  }
}

// One way of sending video. The name goes into the identity, the room and the test name; encoded
// chooses between ready-made H.264 frames and raw pictures for the software encoder; mime is the
// codec string the server must report.
struct VideoCase {
  const char* name;
  VideoCodec codec;
  bool encoded;
  const char* mime;
};

class VideoTrackTest : public RoomTest, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(VideoTrackTest, PublishedDecodedMeasuredAndUnpublished) {
  const auto& c = GetParam();
  std::string identity = std::string("host-") + c.name;
  auto joined = join(identity, std::string("sala-") + c.name);
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto factory = Factory::get();

  constexpr int kWidth = 640, kHeight = 360;
  std::shared_ptr<LocalVideoTrack> track;
  std::unique_ptr<Feeder> feeder;
  std::shared_ptr<EncodedVideoSource> encoded;
  std::shared_ptr<NativeVideoSource> native;
  std::unique_ptr<testkit::EncodedFeed> feed;
  std::vector<uint8_t> pixels;
  uint32_t number = 0;
  if (c.encoded) {
    encoded = EncodedVideoSource::create(*factory, kWidth, kHeight);
    track = LocalVideoTrack::create("tela", encoded);
    feed = std::make_unique<testkit::EncodedFeed>(*encoded, kWidth, kHeight, 30, 1500);
  } else {
    native = NativeVideoSource::create(*factory, kWidth, kHeight, true);
    track = LocalVideoTrack::create("tela", native);
  }

  TrackPublishOptions opts;
  opts.video_codec = c.codec;
  // The backend has to go with the source: PreEncoded for frames that arrive already encoded,
  // Software for the BGRA pictures.
  opts.encoder_backend = c.encoded ? EncoderBackend::PreEncoded : EncoderBackend::Software;
  opts.video_encoding = VideoEncoding{1'500'000, 30.0};
  // With simulcast off there is a single layer that takes the whole bitrate. The add-track checks
  // below count on this: one entry in layers, at 1500000.
  opts.simulcast = false;
  opts.source = TrackSource::ScreenShare;
  auto published = block_on(ex(), room.local_participant().publish_track(track, opts));
  ASSERT_TRUE(published.ok()) << published.error();
  auto publication = published.value();
  // rfind with position 0 can match at the start only, so this tests for the prefix without
  // searching the rest of the sid.
  EXPECT_EQ(publication->sid.rfind("TR_", 0), 0u);
  EXPECT_EQ(publication->name, "tela");
  EXPECT_EQ(publication->source, TrackSource::ScreenShare);

  if (c.encoded)
    feeder = std::make_unique<Feeder>(30, [&] { feed->push_one(); });
  else
    feeder = std::make_unique<Feeder>(30, [&] {
      // number++ gives each picture its own number. Rows are kWidth * 4 = 2560 bytes long, four
      // bytes for each BGRA pixel.
      testkit::draw_bgra(pixels, kWidth, kHeight, number++);
      native->push_bgra(pixels.data(), kWidth * 4, kWidth, kHeight);
    });

  // Fifteen frames are half a second of video at 30 fps; the rest of the 20 s allows for
  // connection set-up and encoder start. If the track never gets there, the failure prints what
  // the server does know about it.
  auto decoded = track_with_frames(identity, "video", 15);
  ASSERT_FALSE(decoded.is_null()) << server_->get("/tracks?identity=" + identity).dump();
  EXPECT_EQ(decoded["sid"], publication->sid);
  EXPECT_EQ(decoded["media"]["width"], kWidth);
  EXPECT_EQ(decoded["media"]["height"], kHeight);
  EXPECT_EQ(decoded["media"]["codec"], c.mime);
  EXPECT_GE(decoded["media"]["key_frames"].get<int>(), 1);

  // What the add-track request carried.
  auto add = last_request(identity, "add_track");
  EXPECT_EQ(add["name"], "tela");
  EXPECT_EQ(add["type"], "VIDEO");
  EXPECT_EQ(add["source"], "SCREEN_SHARE");
  EXPECT_EQ(add["width"], kWidth);
  EXPECT_EQ(add["height"], kHeight);
  ASSERT_EQ(add["simulcast_codecs"].size(), 1u);
  // The case table has just H264 and VP8, so everything that is not H264 counts as vp8. A case
  // with a third codec would need its own name here.
  EXPECT_EQ(add["simulcast_codecs"][0]["codec"], c.codec == VideoCodec::H264 ? "h264" : "vp8");
  ASSERT_EQ(add["layers"].size(), 1u);
  EXPECT_EQ(add["layers"][0]["bitrate"], 1500000);

  // Sender statistics.
  auto stats = block_on(ex(), room.track_stats(publication->sid));
  ASSERT_TRUE(stats.ok()) << stats.error();
  ASSERT_FALSE(stats.value().outbound.empty());
  EXPECT_EQ(stats.value().outbound[0].kind, "video");
  EXPECT_GT(stats.value().outbound[0].packets_sent, 0u);
  EXPECT_NE(stats.value().json.find("outbound-rtp"), std::string::npos);

  // Unpublishing takes the track out of the room.
  auto sid = publication->sid;
  EXPECT_FALSE(block_on(ex(), room.local_participant().unpublish_track(sid)));
  auto after = server_->get("/tracks?identity=" + identity);
  // The server keeps an ended track in its list and marks it as not published, so the count stays
  // at one and the flag tells the difference.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0]["published"].get<bool>());
  EXPECT_TRUE(room.local_publications().empty());
  // The sid no longer belongs to a publication, so the second attempt has to return an error
  // instead of passing silently.
  auto again = block_on(ex(), room.local_participant().unpublish_track(sid));
  EXPECT_TRUE(again);
  feeder.reset();
  close(room);
}

INSTANTIATE_TEST_SUITE_P(Paths, VideoTrackTest,
                         ::testing::Values(VideoCase{"vp8", VideoCodec::VP8, false, "video/VP8"},
                                           VideoCase{"h264", VideoCodec::H264, false, "video/H264"},
                                           VideoCase{"h264-encoded", VideoCodec::H264, true, "video/H264"}),
                         [](const auto& info) {
                           // gtest accepts letters, digits and underscores in the names of
                           // parameterised tests, so "h264-encoded" becomes "h264_encoded".
                           // Without this the suite could not be registered.
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST_F(RoomTest, AudioTrackCarriesItsOptionsAndIsDecoded) {
  auto joined = join("host-audio", "sala-audio");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto source = NativeAudioSource::create(*Factory::get(), AudioSourceOptions{}, 48000, 2, 100);
  auto track = LocalAudioTrack::create("audio-da-tela", source);
  TrackPublishOptions opts;
  opts.audio_encoding = AudioEncoding{128'000};
  opts.dtx = false;
  opts.red = false;
  opts.source = TrackSource::ScreenShareAudio;
  auto published = block_on(ex(), room.local_participant().publish_track(track, opts));
  ASSERT_TRUE(published.ok()) << published.error();

  // Room for 10 ms of interleaved stereo: 480 samples per channel times 2. At 100 calls per second
  // this makes 100 * 480 = 48000 samples per channel each second, which is exactly the source's
  // rate.
  std::vector<int16_t> samples(960);
  uint64_t t = 0;
  // Declared after samples, t and source, so it is destroyed before them and its thread is joined
  // while they still exist, also when an ASSERT leaves the test early.
  Feeder feeder(100, [&] {
    for (int i = 0; i < 480; ++i, ++t) {
      // t runs on from one call to the next, which keeps the 440 Hz sine free of jumps where two
      // blocks meet. The peak of 8000 is about 0.24 of the 16-bit range, so the decoded level can
      // be told from silence.
      auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(t) / 48000.0));
      samples[2 * i] = samples[2 * i + 1] = v;
    }
    source->capture_frame_blocking(samples, 48000, 2, 480, 1s);
  });

  auto decoded = track_with_frames("host-audio", "audio", 50);
  ASSERT_FALSE(decoded.is_null()) << server_->get("/tracks?identity=host-audio").dump();
  EXPECT_EQ(decoded["name"], "audio-da-tela");
  EXPECT_EQ(decoded["media"]["codec"], "audio/opus");
  EXPECT_EQ(decoded["media"]["sample_rate"], 48000);
  EXPECT_GT(decoded["media"]["samples"].get<int64_t>(), 0);
  EXPECT_GT(decoded["media"]["max_level"].get<double>(), 0.05);

  auto add = last_request("host-audio", "add_track");
  EXPECT_EQ(add["name"], "audio-da-tela");
  EXPECT_EQ(add["type"], "AUDIO");
  EXPECT_EQ(add["source"], "SCREEN_SHARE_AUDIO");
  // The request words these options the other way round: dtx = false and red = false in the
  // options become disable_dtx and disable_red set to true.
  EXPECT_TRUE(add["disable_dtx"].get<bool>());
  EXPECT_TRUE(add["disable_red"].get<bool>());
  // The options above say nothing about stereo; what this test does set is a source with 2
  // channels.
  EXPECT_TRUE(add["stereo"].get<bool>());

  auto stats = block_on(ex(), room.track_stats(published.value()->sid));
  ASSERT_TRUE(stats.ok()) << stats.error();
  ASSERT_FALSE(stats.value().outbound.empty());
  EXPECT_EQ(stats.value().outbound[0].kind, "audio");
  // Sent in stereo and without DTX.
  EXPECT_NE(stats.value().json.find("stereo=1"), std::string::npos) << stats.value().json;
  EXPECT_EQ(stats.value().json.find("usedtx=1"), std::string::npos);
  close(room);
}

TEST_F(RoomTest, AttributesConfirmedRefusedOrNotConfirmedInTime) {
  auto o = options();
  // The ignored update further down lasts until this time-out expires, so a short one keeps the
  // test quick while leaving the confirmed requests time for an answer.
  o.request_timeout = 1500ms;
  auto joined = join("host-attr", "sala-attr", o);
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& local = joined.value().room->local_participant();

  std::map<std::string, std::string> paused = {{"paused", "host"}};
  EXPECT_FALSE(block_on(ex(), local.set_attributes(paused)));
  // When set_attributes returns without an error, the new value must already be visible locally as
  // well as at the server.
  EXPECT_EQ(local.info().attributes["paused"], "host");
  auto participant = server_->get("/participants?identity=host-attr")[0];
  EXPECT_EQ(participant["attributes"]["paused"], "host");
  EXPECT_EQ(last_request("host-attr", "update_metadata")["attributes"]["paused"], "host");

  server_->post("/metadata-mode", {{"mode", "refuse"}, {"message", "sem permissão"}});
  std::map<std::string, std::string> source = {{"paused", "source"}};
  auto refused = block_on(ex(), local.set_attributes(source));
  server_->post("/metadata-mode", {{"mode", "ignore"}});
  auto ignored = block_on(ex(), local.set_attributes(source));
  // The mode goes back to confirm before any check of the two results. A failed ASSERT leaves the
  // test at once and would otherwise leave the shared server ignoring updates in later tests.
  server_->post("/metadata-mode", {{"mode", "confirm"}});
  ASSERT_TRUE(refused);
  // The two failures must be told apart by their texts: a refusal carries the server's reason,
  // while silence gives the client's own message that nothing was confirmed.
  EXPECT_NE(refused->find("NOT_ALLOWED"), std::string::npos) << *refused;
  ASSERT_TRUE(ignored);
  EXPECT_NE(ignored->find("não confirmou"), std::string::npos) << *ignored;

  // An empty value clears the pause.
  std::map<std::string, std::string> cleared = {{"paused", ""}};
  EXPECT_FALSE(block_on(ex(), local.set_attributes(cleared)));
  close(*joined.value().room);
}

TEST_F(RoomTest, ServerLeaveGivesDisconnectedWithTheReasonName) {
  auto joined = join("host-leave", "sala-leave");
  ASSERT_TRUE(joined.ok()) << joined.error();
  server_->post("/leave", {{"identity", "host-leave"}, {"room", "sala-leave"}, {"reason", "ROOM_DELETED"}});
  auto disconnected = wait_event<Disconnected>(joined.value().events);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(reason_name(disconnected->reason), "RoomDeleted");
  EXPECT_EQ(joined.value().room->connection_state(), ConnectionState::Disconnected);
  // The server's leave has already ended the session, so closing afterwards reports an error, just
  // as a second close does.
  EXPECT_TRUE(close(*joined.value().room));
}

TEST_F(RoomTest, DroppedSignallingResumesAndMediaKeepsFlowing) {
  auto joined = join("host-resume", "sala-resume");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto& events = joined.value().events;
  auto source = NativeVideoSource::create(*Factory::get(), 320, 240, true);
  auto track = LocalVideoTrack::create("tela", source);
  TrackPublishOptions opts;
  opts.video_encoding = VideoEncoding{800'000, 30.0};
  opts.source = TrackSource::ScreenShare;
  auto published = block_on(ex(), room.local_participant().publish_track(track, opts));
  ASSERT_TRUE(published.ok()) << published.error();
  std::vector<uint8_t> pixels;
  uint32_t number = 0;
  Feeder feeder(30, [&] {
    testkit::draw_bgra(pixels, 320, 240, number++);
    source->push_bgra(pixels.data(), 320 * 4, 320, 240);
  });
  // Frames must have been decoded before the first drop. That proves the media path is up, so the
  // test then looks at the loss of signalling alone.
  auto before = track_with_frames("host-resume", "video", 10);
  ASSERT_FALSE(before.is_null());

  for (const char* how : {"abort", "close"}) {
    server_->post("/drop", {{"identity", "host-resume"}, {"room", "sala-resume"}, {"how", how}});
    std::vector<RoomEvent> skipped;
    ASSERT_TRUE(wait_event<Reconnecting>(events, 10s)) << how;
    EXPECT_EQ(room.connection_state(), ConnectionState::Reconnecting);
    // Whatever arrives between Reconnecting and Reconnected is collected and must be nothing. A
    // resume keeps the session, so no track is republished, unlike in
    // ForgottenSessionJoinsAgainAndRepublishesItsTracks.
    ASSERT_TRUE(wait_event<Reconnected>(events, 20s, &skipped)) << how;
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(room.connection_state(), ConnectionState::Connected);
    // The server's frame count keeps growing through a resume, so the target is set from its
    // present value: with 50 frames decoded the test waits for 80, about one second of new video.
    int frames = server_->get("/tracks?identity=host-resume")[0]["media"]["frames"];
    auto later = track_with_frames("host-resume", "video", frames + 30);
    EXPECT_FALSE(later.is_null()) << how << " " << server_->get("/tracks?identity=host-resume").dump();
  }
  auto participant = server_->get("/participants?identity=host-resume")[0];
  // One reconnect for each of the two kinds of drop in the loop above.
  EXPECT_EQ(participant["reconnects"], 2);
  // The session still works after resuming: attributes are confirmed.
  std::map<std::string, std::string> paused = {{"paused", "host"}};
  EXPECT_FALSE(block_on(ex(), room.local_participant().set_attributes(paused)));
  close(room);
}

TEST_F(RoomTest, ForgottenSessionJoinsAgainAndRepublishesItsTracks) {
  auto joined = join("host-rejoin", "sala-rejoin");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto& events = joined.value().events;
  auto source = NativeVideoSource::create(*Factory::get(), 320, 240, true);
  auto track = LocalVideoTrack::create("tela", source);
  TrackPublishOptions opts;
  opts.video_codec = VideoCodec::H264;
  opts.video_encoding = VideoEncoding{800'000, 30.0};
  opts.source = TrackSource::ScreenShare;
  auto published = block_on(ex(), room.local_participant().publish_track(track, opts));
  ASSERT_TRUE(published.ok()) << published.error();
  std::vector<uint8_t> pixels;
  uint32_t number = 0;
  Feeder feeder(30, [&] {
    testkit::draw_bgra(pixels, 320, 240, number++);
    source->push_bgra(pixels.data(), 320 * 4, 320, 240);
  });
  ASSERT_FALSE(track_with_frames("host-rejoin", "video", 5).is_null());
  // Kept as a copy because the new join gives the local participant another sid, which is compared
  // at the end.
  auto old_sid = room.local_participant().info().sid;

  // With forget the server gives up the session, so it cannot be resumed: the client has to join
  // anew and publish its track again.
  server_->post("/drop", {{"identity", "host-rejoin"}, {"room", "sala-rejoin"}, {"forget", true}});
  ASSERT_TRUE(wait_event<Reconnecting>(events, 10s));
  // The order of these waits matters: the republished track must be announced before Reconnected.
  // Since wait_event drops what it passes over, waiting for Reconnected first would lose this
  // event.
  auto republished = wait_event<LocalTrackRepublished>(events, 20s);
  ASSERT_TRUE(republished);
  EXPECT_EQ(republished->old_sid, published.value()->sid);
  // The publication from the first publish still holds the old sid, and the event brings a new
  // publication for the same track object.
  EXPECT_NE(republished->publication->sid, published.value()->sid);
  EXPECT_EQ(republished->track, track);
  EXPECT_EQ(republished->publication->name, "tela");
  ASSERT_TRUE(wait_event<Reconnected>(events, 20s));
  EXPECT_NE(room.local_participant().info().sid, old_sid);
  // The published=1 filter leaves out tracks that have ended, so the single result has to be the
  // republished one, and it has to decode under its new sid.
  auto tracks = server_->get("/tracks?identity=host-rejoin&published=1&min_frames=10&wait=20&count=1");
  ASSERT_EQ(tracks.size(), 1u) << server_->get("/tracks?identity=host-rejoin").dump();
  EXPECT_EQ(tracks[0]["sid"], republished->publication->sid);
  EXPECT_EQ(tracks[0]["media"]["codec"], "video/H264");
  close(room);
}

TEST_F(RoomTest, ServerSilenceAndResumeRequestsGoThroughReconnecting) {
  auto joined = join("host-ping", "sala-ping");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& events = joined.value().events;
  // The server's interval (1 s here) paces our pings.
  auto pings = server_->get("/requests?identity=host-ping&type=ping_req&wait=5&count=2");
  EXPECT_GE(pings.size(), 2u);

  // Nothing from the server within its time-out (4 s here): the connection counts as lost and is resumed.
  server_->post("/settings", {{"pong", false}, {"notice_interval", 0}});
  ASSERT_TRUE(wait_event<Reconnecting>(events, 15s));
  // The server must speak again before the resumed connection is judged, or that connection would
  // run into the same time-out.
  server_->post("/settings", {{"pong", true}, {"notice_interval", 2}});
  ASSERT_TRUE(wait_event<Reconnected>(events, 20s));

  // A leave that asks to resume.
  server_->post("/leave", {{"identity", "host-ping"}, {"room", "sala-ping"}, {"reason", "MIGRATION"},
                           {"action", "RESUME"}, {"can_reconnect", true}});
  // This leave asks for a resume, so it leads to Reconnecting; the one in
  // ServerLeaveGivesDisconnectedWithTheReasonName ends the session with Disconnected.
  ASSERT_TRUE(wait_event<Reconnecting>(events, 10s));
  ASSERT_TRUE(wait_event<Reconnected>(events, 20s));
  EXPECT_EQ(joined.value().room->connection_state(), ConnectionState::Connected);
  close(*joined.value().room);
}

// Feeds a native video source with numbered pictures at 30 fps.
struct PictureFeed {
  // The step captures this, so the object has to stay where it was built. The atomic and the
  // user-declared destructor in Feeder already prevent it from being copied or moved.
  explicit PictureFeed(std::shared_ptr<NativeVideoSource> s, int width, int height)
      : source(std::move(s)), feeder(30, [this, width, height] {
          testkit::draw_bgra(pixels, width, height, number++);
          source->push_bgra(pixels.data(), width * 4, width, height);
        }) {}
  std::shared_ptr<NativeVideoSource> source;
  std::vector<uint8_t> pixels;
  uint32_t number = 0;
  // Must stay the last member. Members are built in this order and destroyed in reverse, so the
  // thread starts after the source, the buffer and the counter exist, and is joined before they
  // go.
  Feeder feeder;
};

TEST_F(RoomTest, UnpublishCompletesWithoutTrackUnpublishedAndTheOtherTrackGoesOn) {
  // The server answers the renegotiated offer and says nothing else to us, as a LiveKit server does.
  log::Capture capture;
  auto joined = join("host-retira", "sala-retira");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto& local = room.local_participant();
  auto video_source = NativeVideoSource::create(*Factory::get(), 320, 240, true);
  auto video = LocalVideoTrack::create("tela", video_source);
  TrackPublishOptions video_opts;
  video_opts.source = TrackSource::ScreenShare;
  auto audio_source = NativeAudioSource::create(*Factory::get(), AudioSourceOptions{}, 48000, 2, 100);
  auto audio = LocalAudioTrack::create("audio-da-tela", audio_source);
  TrackPublishOptions audio_opts;
  audio_opts.source = TrackSource::ScreenShareAudio;
  auto v = block_on(ex(), local.publish_track(video, video_opts));
  ASSERT_TRUE(v.ok()) << v.error();
  auto a = block_on(ex(), local.publish_track(audio, audio_opts));
  ASSERT_TRUE(a.ok()) << a.error();
  PictureFeed feed(video_source, 320, 240);
  ASSERT_FALSE(track_with_frames("host-retira", "video", 5).is_null());
  // Each video send stream has its own encoder thread.
  const int encoders = threads_named("EncoderQueue");
  ASSERT_GT(encoders, 0);

  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(block_on(ex(), local.unpublish_track(v.value()->sid))) << round;
    auto tracks = server_->get("/tracks?identity=host-retira&kind=video&published=0");
    // Ended tracks stay in the server's list: one after the first round, two after the second.
    ASSERT_EQ(tracks.size(), static_cast<size_t>(round + 1));
    auto publications = room.local_publications();
    // Just the audio publication may be left; taking the video out must not touch it.
    ASSERT_EQ(publications.size(), 1u);
    EXPECT_EQ(publications[0]->sid, a.value()->sid);
    // Published again on the same source: a new track that decodes.
    video = LocalVideoTrack::create("tela", video_source);
    // v now holds the new publication, so the next round takes out the track that was just
    // published and not the first one again. The feed keeps pushing into the shared source all the
    // while.
    v = block_on(ex(), local.publish_track(video, video_opts));
    ASSERT_TRUE(v.ok()) << v.error();
    auto again = server_->get("/tracks?identity=host-retira&kind=video&published=1&min_frames=5&wait=20&count=1");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["sid"], v.value()->sid);
  }
  // Each round ends one send stream and starts another, so the count must not grow. If the old
  // ones stayed, it would be two higher by now.
  EXPECT_EQ(threads_named("EncoderQueue"), encoders) << "a track published again left the old send stream behind";
  EXPECT_FALSE(block_on(ex(), local.unpublish_track(a.value()->sid)));
  EXPECT_FALSE(server_->get("/tracks?identity=host-retira&kind=audio")[0]["published"].get<bool>());
  // The client would log this text if it had waited in vain for the removal to be confirmed.
  EXPECT_FALSE(capture.any_contains("não confirmou a retirada"));
  close(room);
}

TEST_F(RoomTest, PublishingAgainWhileTheServerStillClosesTheOldTrackWaitsInItsQueue) {
  // A LiveKit server closes a track a moment after the offer that stops it; a request for the same client id
  // meanwhile is answered "queued", and the track is published when the old one has closed.
  server_->post("/settings", {{"track_close_delay", 1.0}});
  // Its destructor sets the delay back however the test ends, also after a failed ASSERT. As it is
  // declared before the room, it runs after the room has been destroyed. server_ is static, so a
  // local struct can use it.
  struct Restore {
    ~Restore() { server_->post("/settings", {{"track_close_delay", 0}}); }
  } restore;
  auto joined = join("host-fila", "sala-fila");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto& local = room.local_participant();
  auto source = NativeVideoSource::create(*Factory::get(), 320, 240, true);
  TrackPublishOptions opts;
  opts.source = TrackSource::ScreenShare;
  auto first = block_on(ex(), local.publish_track(LocalVideoTrack::create("tela", source), opts));
  ASSERT_TRUE(first.ok()) << first.error();
  PictureFeed feed(source, 320, 240);
  ASSERT_FALSE(track_with_frames("host-fila", "video", 5).is_null());
  EXPECT_FALSE(block_on(ex(), local.unpublish_track(first.value()->sid)));
  // Follows the unpublish directly, well within the 1 s delay, so the request arrives while the
  // server is still closing the old track.
  auto again = block_on(ex(), local.publish_track(LocalVideoTrack::create("tela", source), opts));
  ASSERT_TRUE(again.ok()) << again.error();
  auto decoded = server_->get("/tracks?identity=host-fila&kind=video&published=1&min_frames=5&wait=20&count=1");
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0]["sid"], again.value()->sid);
  // Both went out under one client id: the second one sends on the first one's transceiver.
  auto both = server_->get("/tracks?identity=host-fila&kind=video");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["cid"], both[1]["cid"]);
  close(room);
}

TEST_F(RoomTest, RoutineServerMessagesAreQuietAndTheRefreshedTokenResumes) {
  log::Capture capture;
  auto joined = join("host-rotina", "sala-rotina");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto& events = joined.value().events;
  server_->post("/inject", {{"room", "sala-rotina"}, {"identity", "visita"}});
  ASSERT_TRUE(wait_event<ParticipantConnected>(events));
  // The subscriber offer right after the join is answered.
  auto answered = server_->get("/requests?identity=host-rotina&type=answer&wait=10&count=1");
  ASSERT_EQ(answered.size(), 1u);
  // Connection quality, room updates and token refreshes (every 5 s here) come and go without a fuss.
  std::vector<json> refreshed;
  // Polls for up to 40 * 250 ms = 10 s, the length of two refresh intervals. The loop ends with
  // the first refresh seen, so the vector holds one entry at most.
  for (int i = 0; i < 40 && refreshed.empty(); ++i) {
    auto p = server_->get("/participants?identity=host-rotina")[0];
    if (p["refreshes"].get<int>() > 0) refreshed.push_back(p);
    else std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(refreshed.empty());

  auto source = NativeVideoSource::create(*Factory::get(), 320, 240, true);
  auto track = LocalVideoTrack::create("tela", source);
  auto published = block_on(ex(), room.local_participant().publish_track(track, TrackPublishOptions{}));
  ASSERT_TRUE(published.ok()) << published.error();
  PictureFeed feed(source, 320, 240);
  ASSERT_FALSE(track_with_frames("host-rotina", "video", 5).is_null());
  // Kept from before the drop, to compare its ICE credentials with those of the last offer.
  auto first_offer = last_request("host-rotina", "offer")["sdp"].get<std::string>();

  // The resume uses the refreshed token, restarts ICE on the publisher connection although its media still
  // flowed, and answers the server's subscriber offer that restarts ICE there too.
  server_->post("/drop", {{"identity", "host-rotina"}, {"room", "sala-rotina"}});
  ASSERT_TRUE(wait_event<Reconnected>(events, 20s));
  auto participant = server_->get("/participants?identity=host-rotina")[0];
  EXPECT_EQ(participant["token"], "refreshed");
  // Returns the first whole "a=ice-ufrag:" line, without its line end. An ICE restart shows as a
  // new value there. An SDP without the line gives an empty string, and two empty strings would
  // fail the comparison below.
  auto ufrag = [](const std::string& sdp) {
    auto at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
  };
  auto offers = server_->get("/requests?identity=host-rotina&type=offer");
  ASSERT_GE(offers.size(), 2u);
  EXPECT_NE(ufrag(offers.back()["message"]["sdp"].get<std::string>()), ufrag(first_offer));
  // One answer belongs to the join and the second to the offer after the resume. The server waits
  // up to 10 s for both, as the second may arrive after Reconnected.
  EXPECT_FALSE(server_->get("/requests?identity=host-rotina&type=answer&wait=10&count=2").size() < 2);
  int frames = server_->get("/tracks?identity=host-rotina")[0]["media"]["frames"];
  EXPECT_FALSE(track_with_frames("host-rotina", "video", frames + 20).is_null());
  close(room);

  for (const auto& r : capture.records()) {
    if (r.target != "rtc::livekit") continue;
    // A warning from this target passes only if it tells of the lost signalling or of the
    // disconnection, both of which the test brings about itself with the drop and the close.
    EXPECT_TRUE(r.level != log::Level::Warn || r.message.find("sinalização perdida") != std::string::npos ||
                r.message.find("desconectado da sala") != std::string::npos)
        << r.message;
    EXPECT_EQ(r.message.find("eyJ"), std::string::npos) << r.message;
  }
}

TEST_F(RoomTest, IceServersOfAReconnectResponseAreUsedAfterTheResume) {
  // A STUN server that only listens: the client's binding requests to it show that the list was applied.
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is then read back for the URL. Without
  // non-blocking mode, receive_from would hang the test if no datagram ever came. The io_context
  // is not run, since the socket is used synchronously.
  asio::ip::udp::socket stun(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  stun.non_blocking(true);
  auto url = "stun:127.0.0.1:" + std::to_string(stun.local_endpoint().port());
  auto joined = join("host-stun", "sala-stun");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto source = NativeVideoSource::create(*Factory::get(), 320, 240, true);
  auto track = LocalVideoTrack::create("tela", source);
  auto published = block_on(ex(), room.local_participant().publish_track(track, TrackPublishOptions{}));
  ASSERT_TRUE(published.ok()) << published.error();
  PictureFeed feed(source, 320, 240);
  ASSERT_FALSE(track_with_frames("host-stun", "video", 5).is_null());

  // Set after the join, so the response to the reconnect is what can bring this address to the
  // client.
  server_->post("/settings", {{"ice_servers", json::array({{{"urls", {url}}}})}});
  server_->post("/drop", {{"identity", "host-stun"}, {"room", "sala-stun"}});
  auto resumed = wait_event<Reconnected>(joined.value().events, 20s);
  // The list is emptied before the ASSERT on the result, so a failed resume does not leave later
  // tests with the address of a closed socket.
  server_->post("/settings", {{"ice_servers", json::array()}});
  ASSERT_TRUE(resumed);
  std::vector<uint8_t> datagram(1500);
  size_t got = 0;
  // Polls for up to 200 * 50 ms = 10 s. An error, such as no datagram waiting yet, resets got to 0
  // and leads to another try.
  for (int i = 0; i < 200 && got == 0; ++i) {
    boost::system::error_code ec;
    asio::ip::udp::endpoint from;
    got = stun.receive_from(asio::buffer(datagram), from, 0, ec);
    if (ec) {
      got = 0;
      std::this_thread::sleep_for(50ms);
    }
  }
  // A STUN message starts with a fixed header of 20 bytes; anything shorter cannot be one. The
  // first two bytes give the message type.
  ASSERT_GE(got, 20u);
  EXPECT_EQ(datagram[0], 0x00);  // a STUN binding request
  EXPECT_EQ(datagram[1], 0x01);
  int frames = server_->get("/tracks?identity=host-stun")[0]["media"]["frames"];
  // The STUN socket sends no replies, and the video has to go on all the same.
  EXPECT_FALSE(track_with_frames("host-stun", "video", frames + 10).is_null());
  close(room);
}

TEST_F(RoomTest, AServerMuteStopsTheTrackUntilTheServerUnmutesIt) {
  auto joined = join("host-mudo", "sala-mudo");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  auto source = NativeVideoSource::create(*Factory::get(), 320, 240, true);
  auto track = LocalVideoTrack::create("tela", source);
  auto published = block_on(ex(), room.local_participant().publish_track(track, TrackPublishOptions{}));
  ASSERT_TRUE(published.ok()) << published.error();
  auto sid = published.value()->sid;
  PictureFeed feed(source, 320, 240);
  ASSERT_FALSE(track_with_frames("host-mudo", "video", 5).is_null());
  // Reads the sender's packet counter afresh at each call, and gives 0 when the statistics fail or
  // list no outbound stream.
  auto packets = [&] {
    auto stats = block_on(ex(), room.track_stats(sid));
    return stats.ok() && !stats.value().outbound.empty() ? stats.value().outbound[0].packets_sent : 0;
  };

  server_->post("/mute", {{"identity", "host-mudo"}, {"muted", true}});
  // The client reports the track muted back to the server.
  auto reported = server_->get("/requests?identity=host-mudo&type=mute&wait=10&count=1");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["message"]["sid"], sid);
  EXPECT_TRUE(reported[0]["message"]["muted"].get<bool>());
  EXPECT_TRUE(room.track_muted(sid));
  // Nothing is sent while muted (packets already on their way may still count).
  std::this_thread::sleep_for(500ms);
  auto before = packets();
  // The feed goes on pushing during this time, about 45 pictures at 30 fps, so an unchanged
  // counter shows that the mute holds them back and not that there was nothing to send.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(packets(), before);

  server_->post("/mute", {{"identity", "host-mudo"}, {"muted", false}});
  // The list goes back to the start of the session: entry 0 is the report of the mute, entry 1
  // that of the unmute.
  reported = server_->get("/requests?identity=host-mudo&type=mute&wait=10&count=2");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_FALSE(reported[1]["message"]["muted"].get<bool>());
  EXPECT_FALSE(room.track_muted(sid));
  int frames = server_->get("/tracks?identity=host-mudo")[0]["media"]["frames"];
  EXPECT_FALSE(track_with_frames("host-mudo", "video", frames + 10).is_null());
  // The counter has to move past its value during the mute, which confirms from the sender's side
  // what the decoded frames show at the server.
  EXPECT_GT(packets(), before);
  close(room);
}

TEST_F(RoomTest, AnAbortedReaderLeavesTheEventsFlowing) {
  auto joined = join("host-aborta", "sala-aborta");
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& events = joined.value().events;
  asio::cancellation_signal signal;
  auto reader = asio::co_spawn(ex(), events.next(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Gives the reader time to be waiting inside next() before it is cancelled, which is the case
  // this test is about.
  std::this_thread::sleep_for(50ms);
  asio::post(ex(), [&] { signal.emit(asio::cancellation_type::terminal); });
  // The wait has a limit, so a reader that ignores the cancellation fails the test here instead of
  // blocking it in get().
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  // The cancelled coroutine ends with an exception, which use_future passes on through the future.
  EXPECT_ANY_THROW(reader.get());

  server_->post("/inject", {{"room", "sala-aborta"}, {"identity", "depois"}, {"name", "Depois"}});
  // The cancelled read must not leave a waiting reader behind that takes this event, nor end the
  // stream: a new reader has to receive it.
  auto came = wait_event<ParticipantConnected>(events);
  ASSERT_TRUE(came);
  EXPECT_EQ(came->participant.name, "Depois");
  close(*joined.value().room);
  EXPECT_TRUE(wait_event<Disconnected>(events));
}

}  // namespace
}  // namespace dc::rtc::livekit
