// Media through our sources to a real WebRTC peer (the testbed's aiortc viewer) over loopback.
#include <gtest/gtest.h>

#include <set>
#include <thread>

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

// Polls the viewer's report until `done(report)` holds or the time-out passes; returns the last report.
nlohmann::json report_until(ViewerProcess& viewer, const std::function<bool(const nlohmann::json&)>& done,
                            std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  nlohmann::json last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = viewer.report();
    if (!r) break;
    last = *r;
    if (done(last)) break;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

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
  uint32_t last = feed.next() - 1;
  auto report = report_until(viewer, [&](const nlohmann::json& r) { return codes_of(r).count(last) > 0; });

  EXPECT_EQ(report["codec"], "H264");
  auto codes = codes_of(report);
  EXPECT_GE(count_in(codes, first, first + count), count * 95 / 100) << report.dump().substr(0, 400);
  ASSERT_TRUE(report["sizes"].contains("640x360"));
  EXPECT_EQ(report["sizes"].size(), 1u);
  EXPECT_TRUE(pli_seen) << "the viewer's PLI did not reach the source";
  EXPECT_GT(feed.keys_sent(), keys_before_pli);
  EXPECT_GE(report["key_frames"].get<int>(), 2);
}

}  // namespace
}  // namespace dc::rtc
