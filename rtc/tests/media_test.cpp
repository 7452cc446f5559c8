// Media through our sources to a real WebRTC peer (the testbed's aiortc viewer) over loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "rtc/audio_source.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/peer_connection.h"
#include "rtc/testkit/feed.h"
#include "rtc/testkit/host.h"
#include "rtc/testkit/picture_code.h"
#include "rtc/testkit/viewer_process.h"
#include "rtc/video_source.h"

namespace dc::rtc {
namespace {

using namespace std::chrono_literals;
using testkit::EncodedFeed;
using testkit::ViewerProcess;

std::shared_ptr<Factory> factory() {
  Factory::set_default_options({.loopback_only = true});
  return Factory::get();
}

// Paces a loop at `fps` (the pace only shapes the stream; nothing is asserted on time).
class Pace {
 public:
  explicit Pace(int fps) : step_(std::chrono::microseconds(1000000 / fps)), next_(std::chrono::steady_clock::now()) {}
  void wait() {
    next_ += step_;
    std::this_thread::sleep_until(next_);
  }

 private:
  std::chrono::microseconds step_;
  std::chrono::steady_clock::time_point next_;
};

std::set<uint32_t> codes_of(const nlohmann::json& report) {
  std::set<uint32_t> codes;
  for (auto& c : report["codes"]) codes.insert(c.get<uint32_t>());
  return codes;
}

size_t count_in(const std::set<uint32_t>& codes, uint32_t from, uint32_t to) {
  size_t n = 0;
  for (uint32_t c = from; c < to; ++c) n += codes.count(c);
  return n;
}

// Pushes `n` paced frames, then a few that close the viewer's jitter buffer window.
void push_window(EncodedFeed& feed, Pace& pace, uint32_t n) {
  for (uint32_t i = 0; i < n + 5; ++i) {
    feed.push_one();
    pace.wait();
  }
}

void warm_up(EncodedFeed& feed, Pace& pace, ViewerProcess& viewer) {
  for (int i = 0; i < 300; ++i) {
    feed.push_one();
    pace.wait();
    if (i % 10 == 9 && viewer.report()->at("frames").get<int>() > 0) return;
  }
}

// Goes on calling `push` (one paced frame), up to `limit` times, until every viewer's report satisfies `done`;
// returns the last reports. A starved viewer process loses packets until its next key frame and then catches
// up, so the tests wait for a number of decoded pictures instead of a share of a fixed window.
std::vector<nlohmann::json> push_until(const std::function<void()>& push, const std::vector<ViewerProcess*>& viewers,
                                       const std::function<bool(size_t, const nlohmann::json&)>& done,
                                       int limit = 900) {
  std::vector<nlohmann::json> reports(viewers.size());
  for (int i = 0;; ++i) {
    if (i % 10 == 0) {
      bool all = true;
      for (size_t v = 0; v < viewers.size(); ++v) {
        if (auto r = viewers[v]->report()) reports[v] = *r;
        all = all && done(v, reports[v]);
      }
      if (all || i >= limit) return reports;
    }
    push();
  }
}

std::vector<nlohmann::json> feed_until(EncodedFeed& feed, Pace& pace, const std::vector<ViewerProcess*>& viewers,
                                       const std::function<bool(size_t, const nlohmann::json&)>& done) {
  return push_until([&] { feed.push_one(); pace.wait(); }, viewers, done);
}

TEST(EncodedSourceMedia, PreEncodedH264DecodesOnViewerAndPliReachesSource) {
  auto f = factory();
  auto source = EncodedVideoSource::create(*f, 640, 360);
  auto track = create_video_track(*f, "tela-1", *source);
  ViewerProcess viewer({"--codec", "h264", "--loopback", "--read-codes"});
  auto served = testkit::serve_viewer(viewer, f, track, nullptr, "H264", 2'000'000);
  ASSERT_TRUE(testkit::wait_connected(*served.pc));

  EncodedFeed feed(*source, 640, 360, 30, 1500);
  Pace pace(30);
  // Warm-up until the viewer decodes pictures (the first frames may meet a paused encoder).
  for (int i = 0; i < 300; ++i) {
    feed.push_one();
    pace.wait();
    if (i % 10 == 9 && viewer.report()->at("frames").get<int>() > 0) break;
  }
  uint32_t first = feed.next();
  const uint32_t count = 90;
  bool pli_seen = false;
  uint64_t keys_before_pli = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i == 30) {
      (void)source->take_key_frame_request();
      keys_before_pli = feed.keys_sent();
      viewer.send({{"cmd", "pli"}});
    }
    uint64_t before = feed.requests_seen();
    feed.push_one();
    if (i > 30 && feed.requests_seen() > before) pli_seen = true;
    pace.wait();
  }
  // Every unit is sent: the viewer decodes most of them (a held-back source stalls it until a key frame).
  const size_t want = count * 3 / 4;
  auto report = feed_until(feed, pace, {&viewer}, [&](size_t, const nlohmann::json& r) {
                  return count_in(codes_of(r), first, feed.next()) >= want;
                })[0];

  EXPECT_EQ(report["codec"], "H264");
  auto codes = codes_of(report);
  EXPECT_GE(count_in(codes, first, feed.next()), want) << report.dump().substr(0, 400);
  ASSERT_TRUE(report["sizes"].contains("640x360"));
  EXPECT_EQ(report["sizes"].size(), 1u);
  EXPECT_TRUE(pli_seen) << "the viewer's PLI did not reach the source";
  EXPECT_GT(feed.keys_sent(), keys_before_pli);
  EXPECT_GE(report["key_frames"].get<int>(), 2);
}


TEST(EncodedSourceMedia, OneSourceFeedsTwoViewersLateJoinerGetsKeyFramePausedSenderAsksForKey) {
  auto f = factory();
  auto source = EncodedVideoSource::create(*f, 640, 360);
  ViewerProcess a({"--codec", "h264", "--loopback", "--read-codes"});
  auto served_a = testkit::serve_viewer(a, f, create_video_track(*f, "tela-1", *source), nullptr, "H264");
  ASSERT_TRUE(testkit::wait_connected(*served_a.pc));
  EncodedFeed feed(*source, 640, 360, 30, 1500);
  Pace pace(30);
  warm_up(feed, pace, a);
  push_window(feed, pace, 30);

  // The second viewer joins while the stream runs (no key frame is due): it must still get one.
  uint64_t keys_before_join = feed.keys_sent();
  ViewerProcess b({"--codec", "h264", "--loopback", "--read-codes"});
  auto served_b = testkit::serve_viewer(b, f, create_video_track(*f, "tela-2", *source), nullptr, "H264");
  ASSERT_TRUE(testkit::wait_connected(*served_b.pc));
  Pace pace2(30);
  const uint32_t count = 90;
  uint32_t first = feed.next();
  // B decodes from its first key frame on, which comes within a few frames of its connection; only a
  // decoder stuck waiting for it (a handful of frames) misses its number.
  const size_t wants[] = {count * 3 / 4, count / 2};
  auto both = feed_until(feed, pace2, {&a, &b}, [&](size_t v, const nlohmann::json& r) {
    return count_in(codes_of(r), first, feed.next()) >= wants[v];
  });
  auto& ra = both[0];
  auto& rb = both[1];
  EXPECT_GT(feed.keys_sent(), keys_before_join);
  EXPECT_GE(count_in(codes_of(ra), first, feed.next()), wants[0]);
  EXPECT_GE(count_in(codes_of(rb), first, feed.next()), wants[1]);
  EXPECT_GE(rb["key_frames"].get<int>(), 1);
  EXPECT_EQ(rb["sizes"].size(), 1u);

  // Sending to A pauses: libwebrtc drops frames without telling the encoder. After the pause A's encoder
  // must ask for a key frame, and A decodes again.
  auto params = served_a.video_sender->GetParameters();
  ASSERT_FALSE(params.encodings.empty());
  params.encodings[0].active = false;
  auto paused = served_a.video_sender->SetParameters(params);
  ASSERT_TRUE(paused.ok()) << paused.message();
  Pace pace3(30);
  push_window(feed, pace3, 15);
  (void)source->take_key_frame_request();
  uint64_t requests_before = feed.requests_seen();
  params = served_a.video_sender->GetParameters();
  params.encodings[0].active = true;
  ASSERT_TRUE(served_a.video_sender->SetParameters(params).ok());
  uint32_t resumed = feed.next();
  push_window(feed, pace3, 45);
  EXPECT_GT(feed.requests_seen(), requests_before);
  // A's viewer is not checked after the pause: libwebrtc sends an RTCP BYE when an encoding goes
  // inactive, and aiortc stops its decoder on a BYE. B is not touched by A's pause.
  const size_t after = 45u * 95 / 100;
  rb = feed_until(feed, pace3, {&b}, [&](size_t, const nlohmann::json& r) {
         return count_in(codes_of(r), resumed, feed.next()) >= after;
       })[0];
  EXPECT_GE(count_in(codes_of(rb), resumed, feed.next()), after);
  auto stats = testkit::wait_result<Result<Stats>>([&](auto done) { served_a.pc->get_stats(done); });
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats.value().outbound.size(), 1u);
  EXPECT_GE(stats.value().outbound[0].key_frames_encoded, 2u);
}

class NativeSourceMedia : public ::testing::TestWithParam<std::string> {};

TEST_P(NativeSourceMedia, RawFramesDecodeOnViewer) {
  const std::string codec = GetParam();
  auto f = factory();
  auto source = NativeVideoSource::create(*f, 640, 360, true);
  ViewerProcess viewer({"--codec", codec == "VP8" ? "vp8" : "h264", "--only", "--loopback", "--read-codes"});
  auto served = testkit::serve_viewer(viewer, f, create_video_track(*f, "tela-1", *source), nullptr, codec);
  served.pc->set_bitrate(std::nullopt, 1'500'000, 2'500'000);
  ASSERT_TRUE(testkit::wait_connected(*served.pc));
  std::vector<uint8_t> bgra;
  Pace pace(30);
  uint32_t n = 0;
  auto push = [&] {
    testkit::draw_bgra(bgra, 640, 360, n++);
    source->push_bgra(bgra.data(), 640 * 4, 640, 360);
    pace.wait();
  };
  for (int i = 0; i < 300; ++i) {
    push();
    if (i % 10 == 9 && viewer.report()->at("frames").get<int>() > 0) break;
  }
  uint32_t first = n;
  const uint32_t count = 60;
  // The software encoder drops frames while its rate settles, and more when the machine is starved: keep
  // pushing (up to 30 s) until the viewer has decoded half the count; a broken stream decodes a handful.
  auto report = push_until(push, {&viewer}, [&](size_t, const nlohmann::json& r) {
                  return count_in(codes_of(r), first, n) >= count / 2;
                })[0];
  EXPECT_EQ(report["codec"], codec);
  EXPECT_EQ(report["sizes"].size(), 1u);
  EXPECT_TRUE(report["sizes"].contains("640x360")) << report["sizes"].dump();
  EXPECT_GE(count_in(codes_of(report), first, n), count / 2) << report["frames"];
}

INSTANTIATE_TEST_SUITE_P(Codecs, NativeSourceMedia, ::testing::Values("VP8", "H264"));

TEST(NativeAudioMedia, OneSecondOfFramesArrivesAsAboutOneSecondOfOpusOnTwoViewers) {
  auto f = factory();
  auto source = NativeAudioSource::create(*f, AudioSourceOptions{}, 48000, 2, 100);
  std::vector<std::unique_ptr<ViewerProcess>> viewers;
  std::vector<testkit::ServedViewer> served;
  for (int i = 0; i < 2; ++i) {
    viewers.push_back(std::make_unique<ViewerProcess>(std::vector<std::string>{"--audio", "--loopback", "--measure-audio"}));
    served.push_back(testkit::serve_viewer(*viewers.back(), f, nullptr,
                                           create_audio_track(*f, "som-" + std::to_string(i + 1), *source), "H264"));
  }
  for (auto& s : served) ASSERT_TRUE(testkit::wait_connected(*s.pc));
  ASSERT_TRUE(served[0].audio_sender);
  EXPECT_FALSE(set_max_bitrate(*served[0].audio_sender, 128000));

  std::vector<int16_t> frame(960);
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k < 480; ++k) {
      auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (i * 480 + k) / 48000.0));
      frame[2 * k] = frame[2 * k + 1] = v;
    }
    ASSERT_FALSE(source->capture_frame_blocking(frame, 48000, 2, 480)) << "frame " << i;
  }
  for (auto& v : viewers) {
    nlohmann::json last;
    int64_t previous = -1;
    // Wait until the count stops growing.
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      last = *v->report();
      int64_t samples = last["audio_samples"].get<int64_t>();
      if (samples > 0 && samples == previous) break;
      previous = samples;
    }
    EXPECT_EQ(last["audio_codec"], "opus");
    ASSERT_EQ(last["audio_rate"].get<int>(), 48000) << last["audio_codec"];
    double seconds = last["audio_samples"].get<double>() / 48000.0;
    EXPECT_GE(seconds, 0.85);
    EXPECT_LE(seconds, 1.25);
    EXPECT_GT(last["audio_peak"].get<int>(), 2000) << "silence instead of the tone";
  }
  EXPECT_EQ(source->frames_delivered(), 100u);
}

TEST(NativeAudioSource, RefusesFramesThatDoNotMatchTheSource) {
  auto f = factory();
  auto source = NativeAudioSource::create(*f, AudioSourceOptions{}, 48000, 2, 100);
  std::vector<int16_t> frame(960);
  struct Case {
    int rate, channels, per_channel;
    size_t samples;
  };
  for (auto c : {Case{44100, 2, 441, 882}, Case{48000, 1, 480, 480}, Case{48000, 2, 960, 1920}, Case{48000, 2, 480, 100}}) {
    frame.resize(c.samples);
    auto error = source->capture_frame_blocking(frame, c.rate, c.channels, c.per_channel);
    ASSERT_TRUE(error) << c.rate << " " << c.channels;
    EXPECT_NE(error->find("quadro de áudio inválido"), std::string::npos);
  }
  frame.assign(960, 0);
  EXPECT_FALSE(source->capture_frame_blocking(frame, 48000, 2, 480));
}

// The awaitable form takes and refuses frames like the blocking one, and leaves the source whole.
TEST(NativeAudioSource, AwaitedFramesAreTakenAndTheSourceOutlivesThem) {
  auto f = factory();
  auto source = NativeAudioSource::create(*f, AudioSourceOptions{}, 48000, 2, 100);
  Runtime rt(1, 1);
  std::vector<int16_t> frame(960, 100);
  auto run = [&]() -> awaitable<std::vector<NativeAudioSource::Status>> {
    std::vector<NativeAudioSource::Status> out;
    for (int i = 0; i < 20; ++i) out.push_back(co_await source->async_capture_frame(frame, 48000, 2, 480));
    out.push_back(co_await source->async_capture_frame(frame, 44100, 2, 441));
    co_return out;
  };
  auto results = block_on(rt.executor(), run());
  ASSERT_EQ(results.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(results[i]) << "frame " << i << ": " << results[i].value_or("");
  EXPECT_TRUE(results[20]);
  EXPECT_FALSE(source->capture_frame_blocking(frame, 48000, 2, 480));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (source->frames_delivered() < 21u && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(source->frames_delivered(), 21u);
}

}  // namespace
}  // namespace dc::rtc
