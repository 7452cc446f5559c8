// Peer-connection helpers between two of our own connections on loopback, driven through the awaitable API.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/peer_connection.h"
#include "rtc/testkit/feed.h"

namespace dc::rtc {
namespace {

using namespace std::chrono_literals;

// The loopback option is set before Factory::get, so tests must get their factory here and not
// call get directly.
std::shared_ptr<Factory> factory() {
  Factory::set_default_options({.loopback_only = true});
  return Factory::get();
}

// The first payload type of the first m=video line names this codec.
std::string first_video_codec(const std::string& sdp) {
  // For "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the fourth field is 96, the preferred payload type;
  // "a=rtpmap:96 H264/90000" then yields "H264". An empty string means that some piece was not
  // found.
  auto m = sdp.find("m=video");
  if (m == std::string::npos) return "";
  auto eol = sdp.find('\n', m);
  std::string line = sdp.substr(m, eol - m);
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < line.size()) {
    auto sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    if (sp > pos) parts.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (parts.size() < 4) return "";
  // The trailing space keeps payload type 10 from matching the line of type 102.
  auto r = sdp.find("a=rtpmap:" + parts[3] + " ");
  if (r == std::string::npos) return "";
  // Ten is the length of "a=rtpmap:" plus the space after the number, so with type 96 the name
  // starts 12 characters after r.
  auto start = r + 10 + parts[3].size();
  return sdp.substr(start, sdp.find('/', start) - start);
}

// Polls because connection events arrive on other threads. The last call after the deadline still
// counts a condition that came true during the final sleep.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The guest makes the offer, opens the data channel and only receives; the host answers and sends
// the video. The order of the descriptions, the codec preferences and the release of candidates is
// part of what is tested.
TEST(PeerConnection, TrickleNegotiationDataChannelCodecPreferencesSenderCapAndStats) {
  auto f = factory();
  Runtime rt(1, 1);
  PeerConnectionConfig continual;
  continual.gather_continually = true;
  auto host = PeerConnection::create(f, continual).value();
  auto guest = PeerConnection::create(f, {}).value();

  // Candidates both ways, as the signalling would carry them: held until the other side has both
  // descriptions, then added as they come.
  struct Trickle {
    // Guards ready and held, which are used both by the candidate callback and by the test thread.
    // The counter is atomic because it is updated outside this lock.
    std::mutex mutex;
    bool ready = false;
    std::vector<LocalCandidate> held;
    std::atomic<int> count{0};
  };
  Trickle to_guest, to_host;
  auto add = [&rt](std::shared_ptr<PeerConnection> to, const LocalCandidate& c) {
    auto parsed = parse_ice_candidate(c.sdp_mid, c.sdp_mline_index, c.candidate);
    ASSERT_TRUE(parsed) << parsed.error();
    // The candidate is move-only and the captures of a non-mutable lambda are const, so it sits
    // behind a shared pointer from which the coroutine can still move it.
    auto p = std::make_shared<std::unique_ptr<webrtc::IceCandidateInterface>>(std::move(parsed).value());
    // The captured connection stays alive until the candidate has been added. Nobody waits for a
    // detached coroutine, so it checks its own result.
    asio::co_spawn(rt.executor(), [to, p]() -> awaitable<void> {
      auto st = co_await to->async_add_ice_candidate(std::move(*p));
      // Operations that return a status give back an error or nothing, so an empty value is
      // success; the EXPECT_FALSE checks on calls below follow this.
      EXPECT_FALSE(st) << *st;
    }, asio::detached);
  };
  // The callback holds the other connection by value but add and the Trickle by reference, so
  // these locals must last until the connections are closed. Set both ways, the callbacks also
  // make the peers own each other until close.
  auto forward = [&add](std::shared_ptr<PeerConnection> to, Trickle& t) {
    return [&add, &t, to](const LocalCandidate& c) {
      ++t.count;
      std::lock_guard lock(t.mutex);
      // Checked under the same lock that release takes, so a candidate either lands in held before
      // the drain or goes straight to add; none falls between.
      if (!t.ready) {
        t.held.push_back(c);
        return;
      }
      add(to, c);
    };
  };
  auto release = [&add](std::shared_ptr<PeerConnection> to, Trickle& t) {
    std::lock_guard lock(t.mutex);
    t.ready = true;
    for (auto& c : t.held) add(to, c);
    t.held.clear();
  };
  // Both callbacks are in place before any local description is set, since that is what starts
  // gathering candidates.
  host->on_ice_candidate(forward(guest, to_guest));
  guest->on_ice_candidate(forward(host, to_host));

  // Protects the messages, the channel and the states, which callbacks write while the test thread
  // waits for them.
  std::mutex mutex;
  std::vector<std::string> host_got, guest_got;
  std::shared_ptr<DataChannel> host_channel;
  host->on_data_channel([&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lock(mutex);
    // The message handler is attached inside the callback, before host_channel is published, so
    // the test cannot send before the host listens.
    ch->on_message([&](const std::string& m, bool) {
      std::lock_guard l(mutex);
      host_got.push_back(m);
    });
    host_channel = ch;
  });
  std::vector<PeerState> host_states;
  host->on_connection_state([&](PeerState s) {
    std::lock_guard lock(mutex);
    host_states.push_back(s);
  });

  // The guest opens the channel and only receives video; the host sends pre-encoded H.264, capped.
  auto guest_channel = guest->create_data_channel("estado").value();
  guest_channel->on_message([&](const std::string& m, bool) {
    std::lock_guard lock(mutex);
    guest_got.push_back(m);
  });
  TransceiverOptions receive_only;
  receive_only.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  auto recv = guest->add_transceiver(cricket::MEDIA_TYPE_VIDEO, receive_only);
  ASSERT_TRUE(recv) << recv.error();
  // libwebrtc sends with the offer's first codec: the offer must put H.264 first.
  auto caps = f->sender_capabilities(cricket::MEDIA_TYPE_VIDEO).codecs;
  EXPECT_FALSE(set_codec_preferences(*recv.value(), prefer_codec(caps, "h264")));

  auto source = EncodedVideoSource::create(*f, 320, 240);
  auto offer = block_on(rt.executor(), guest->async_create_offer());
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(first_video_codec(offer.value().sdp), "H264");
  ASSERT_FALSE(block_on(rt.executor(), guest->async_set_local_description(offer.value())));
  // The offer crosses as text and is parsed again, as it would after real signalling.
  auto parsed = parse_session_description("offer", offer.value().sdp);
  ASSERT_TRUE(parsed) << parsed.error();
  auto st = block_on(rt.executor(), host->async_set_remote_description(std::move(parsed).value()));
  ASSERT_FALSE(st) << *st;

  // Added after the remote offer, so the track takes over the video transceiver that the offer
  // created instead of opening a second one.
  auto sender = host->add_track(create_video_track(*f, "tela-1", *source), {"tela"});
  ASSERT_TRUE(sender) << sender.error();
  for (auto& t : host->transceivers()) {
    if (t->media_type() == cricket::MEDIA_TYPE_VIDEO) {
      EXPECT_FALSE(set_codec_preferences(*t, prefer_codec(caps, "h264")));
    }
  }
  EXPECT_FALSE(host->set_bitrate(std::nullopt, std::nullopt, 900'000));
  auto answer = block_on(rt.executor(), host->async_create_answer());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(first_video_codec(answer.value().sdp), "H264");
  ASSERT_FALSE(block_on(rt.executor(), host->async_set_local_description(answer.value())));
  ASSERT_FALSE(block_on(rt.executor(), guest->async_set_remote_description(answer.value())));
  // Candidates are released only now because a connection refuses them until it has a remote
  // description.
  release(host, to_host);
  release(guest, to_guest);
  // Set after negotiation, when the sender has an encoding to carry the cap. It is lower than the
  // 900,000 given to the connection, so it is the limit that the rate target is checked against
  // below.
  EXPECT_FALSE(set_max_bitrate(*sender.value(), 700'000));
  EXPECT_EQ(sender.value()->GetParameters().encodings[0].max_bitrate_bps, 700'000);

  ASSERT_TRUE(eventually([&] { return host->connection_state() == PeerState::Connected; }));
  ASSERT_TRUE(eventually([&] { return guest_channel->state() == DataChannel::State::Open; }));
  EXPECT_GT(to_guest.count.load(), 0);
  // The host learns of the channel on its own callback, which may come later than the guest's Open
  // state.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return host_channel != nullptr;
  }));
  EXPECT_EQ(host_channel->label(), "estado");
  EXPECT_FALSE(guest_channel->send_text("olá"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !host_got.empty();
  }));
  EXPECT_EQ(host_got[0], "olá");
  EXPECT_FALSE(host_channel->send_text("{\"paused\":\"\"}"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !guest_got.empty();
  }));

  // Media flows: the source gets a rate target; statistics show the stream.
  testkit::EncodedFeed feed(*source, 320, 240, 30, 300);
  // 45 frames at 33 ms make about 1.5 seconds of video, time for rates to reach the encoder and
  // for statistics to build up.
  for (int i = 0; i < 45; ++i) {
    feed.push_one();
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(source->rate_target());
  EXPECT_LE(source->rate_target()->bitrate_bps, 700'000u);
  auto stats = block_on(rt.executor(), host->async_stats());
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_EQ(stats.value().outbound.size(), 1u);
  const auto& video = stats.value().outbound[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_GT(video.frames_sent, 0u);
  // This is the name that the pass-through encoder reports, so it shows that no real encoder took
  // over the stream.
  EXPECT_EQ(video.encoder_implementation, "passthrough");
  EXPECT_FALSE(video.quality_limitation_reason.empty());
  EXPECT_TRUE(stats.value().selected_pair);

  // Close: callbacks stop, later sends are refused.
  guest_channel->close();
  host->close();
  guest->close();
  EXPECT_EQ(host->connection_state(), PeerState::Closed);
  {
    std::lock_guard lock(mutex);
    // Searches the whole history because other states come before Connected and may come after it.
    EXPECT_NE(std::find(host_states.begin(), host_states.end(), PeerState::Connected), host_states.end());
  }
  // Here a returned value is the expected outcome: a send on a closed channel must report an
  // error.
  EXPECT_TRUE(guest_channel->send_text("depois"));
  rt.shutdown();
}

TEST(PeerConnection, ParseErrorsNameTheLineAndSenderCapNeedsNegotiation) {
  auto f = factory();
  // The second line lacks the "type=value" form, and the message has to say which line failed.
  auto bad = parse_session_description("offer", "v=0\r\nthis is no sdp\r\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("linha"), std::string::npos) << bad.error();
  // The text is not the point here; "sideways" is no description type and must be refused.
  EXPECT_FALSE(parse_session_description("sideways", "v=0\r\n"));
  auto cand = parse_ice_candidate("0", 0, "candidate:nonsense");
  ASSERT_FALSE(cand);
  EXPECT_NE(cand.error().find("candidate:nonsense"), std::string::npos) << cand.error();
  EXPECT_TRUE(parse_ice_candidate("0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"));

  auto pc = PeerConnection::create(f, {}).value();
  auto source = EncodedVideoSource::create(*f, 320, 240);
  auto sender = pc->add_track(create_video_track(*f, "tela-1", *source), {"tela"});
  ASSERT_TRUE(sender);
  auto cap = set_max_bitrate(*sender.value(), 500'000);
  // Before negotiation the cap may be accepted or refused; only the wording of a refusal is fixed.
  if (cap) {
    EXPECT_NE(cap->find("codificações"), std::string::npos);
  }

  // A transceiver made with an encoding carries its cap from the start.
  TransceiverOptions capped;
  capped.stream_ids = {"tela"};
  capped.max_bitrate_bps = 800'000;
  auto t = pc->add_transceiver(create_video_track(*f, "tela-2", *source), capped);
  ASSERT_TRUE(t) << t.error();
  auto params = t.value()->sender()->GetParameters();
  // Guards the index below: nothing has been negotiated, yet the encoding given at creation must
  // already be there.
  ASSERT_FALSE(params.encodings.empty());
  EXPECT_EQ(params.encodings[0].max_bitrate_bps, 800'000);
  pc->close();
  // Closing twice must be harmless.
  pc->close();
}

// Closing drops the callbacks: peers that capture each other in them are released.
TEST(PeerConnection, CloseReleasesWhatTheCallbacksHold) {
  auto f = factory();
  auto a = PeerConnection::create(f, {}).value();
  auto b = PeerConnection::create(f, {}).value();
  // A counter of live callbacks: each handler below holds a copy, so the use count shows whether
  // close let go of them all.
  auto held = std::make_shared<int>(0);
  a->on_ice_candidate([b, held](const LocalCandidate&) {});
  b->on_ice_candidate([a, held](const LocalCandidate&) {});
  a->on_connection_state([held](PeerState) {});
  a->on_gathering_state([held](GatheringState) {});
  a->on_data_channel([held](std::shared_ptr<DataChannel>) {});
  a->on_negotiation_needed([held] {});
  std::weak_ptr<PeerConnection> wa = a, wb = b;
  a->close();
  b->close();
  // One is the test's own copy. It is checked before the resets, which proves that close dropped
  // the callbacks and not the destruction of the peers.
  EXPECT_EQ(held.use_count(), 1);
  a.reset();
  b.reset();
  // a and b captured each other, so they can expire only if that cycle was broken.
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
}

}  // namespace
}  // namespace dc::rtc
