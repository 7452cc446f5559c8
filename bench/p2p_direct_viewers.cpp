// Host CPU at 1080p30 full motion with 0, 1, 4 and 8 direct viewers fed the shared encoder's units through
// the direct-connection manager, and with 4 viewers each given their own libwebrtc encode of raw frames
// (what a host without pass-through would do). Viewers are aiortc processes on loopback; only this
// process's CPU is counted. One x264 encode of the picture runs in every case.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app/p2p/direct_connections.h"
#include "app/p2p/signals.h"
#include "rtc/factory.h"
#include "rtc/peer_connection.h"
#include "rtc/testkit/host.h"
#include "rtc/testkit/picture_code.h"
#include "rtc/testkit/viewer_process.h"
#include "rtc/testkit/x264_producer.h"
#include "rtc/video_source.h"

using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Draws a new full-motion picture every frame, encodes it once and hands it to the consumers.
class Source {
 public:
  Source(std::shared_ptr<dc::p2p::DirectConnections> m, std::vector<std::shared_ptr<dc::rtc::NativeVideoSource>> raw)
      : m_(std::move(m)), raw_(std::move(raw)), x264_(kWidth, kHeight, kFps, 6000) {
    picture_.width = kWidth;
    picture_.height = kHeight;
    bgra_.resize(static_cast<size_t>(kWidth) * kHeight * 4);
    thread_ = std::thread([this] { run(); });
  }
  ~Source() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0; !stop_; ++n) {
      dc::rtc::testkit::draw_i420(picture_, n);
      bool key = n == 0 || (m_ && m_->bandwidth_hint().keyframe_wanted);
      auto unit = x264_.encode(picture_.y.data(), picture_.u.data(), picture_.v.data(), key);
      if (unit && m_) m_->push_encoded_frame(unit->data, unit->key, kWidth, kHeight);
      if (!raw_.empty()) {
        dc::rtc::testkit::draw_bgra(bgra_, kWidth, kHeight, n);
        for (auto& r : raw_) r->push_bgra(bgra_.data(), kWidth * 4, kWidth, kHeight);
      }
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);
    }
  }
  std::shared_ptr<dc::p2p::DirectConnections> m_;
  std::vector<std::shared_ptr<dc::rtc::NativeVideoSource>> raw_;
  dc::rtc::testkit::X264Producer x264_;
  dc::rtc::testkit::I420Picture picture_;
  std::vector<uint8_t> bgra_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<dc::rtc::testkit::ViewerProcess> new_viewer() {
  return std::make_unique<dc::rtc::testkit::ViewerProcess>(std::vector<std::string>{"--codec", "h264", "--loopback"});
}

// CPU cores used over `span` once the viewers are connected and settled.
double measure(std::chrono::seconds span) {
  std::this_thread::sleep_for(3s);
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (cpu_seconds() - c0) / wall;
}

double passthrough_case(int viewers) {
  dc::backend::StreamInfo record;
  record.stream_id = "bench";
  record.host_key = "bench";
  record.p2p = true;
  dc::quality::Quality q;
  q.max_bitrate = 8000000;
  auto m = dc::p2p::start(dc::backend::BackendConfig::make("http://127.0.0.1:9"), record, q, 50);
  std::vector<std::unique_ptr<dc::rtc::testkit::ViewerProcess>> procs;
  for (int i = 0; i < viewers; ++i) {
    procs.push_back(new_viewer());
    auto offer = procs.back()->wait_for("offer", 30s);
    if (!offer) return -1;
    auto answer = dc::block_on(dc::Runtime::global().executor(),
                               dc::p2p::answer_offer(m, "v" + std::to_string(i), (*offer)["sdp"], std::nullopt));
    if (!answer.answer) {
      std::fprintf(stderr, "resposta falhou: %s\n", answer.error.c_str());
      return -1;
    }
    procs.back()->send({{"type", "answer"}, {"sdp", answer.answer->sdp}});
  }
  Source source(m, {});
  const double cores = measure(10s);
  dc::p2p::shutdown(*m);
  return cores;
}

double own_encode_case(int viewers) {
  auto f = dc::rtc::Factory::get();
  std::vector<std::unique_ptr<dc::rtc::testkit::ViewerProcess>> procs;
  std::vector<dc::rtc::testkit::ServedViewer> served;
  std::vector<std::shared_ptr<dc::rtc::NativeVideoSource>> sources;
  for (int i = 0; i < viewers; ++i) {
    procs.push_back(new_viewer());
    sources.push_back(dc::rtc::NativeVideoSource::create(*f, kWidth, kHeight));
    auto track = dc::rtc::create_video_track(*f, "tela-" + std::to_string(i), *sources.back());
    served.push_back(dc::rtc::testkit::serve_viewer(*procs.back(), f, track, nullptr, "H264", 6000000));
  }
  Source source(nullptr, sources);
  const double cores = measure(10s);
  for (auto& s : served) s.pc->close();
  return cores;
}

}  // namespace

int main() {
  dc::rtc::Factory::set_default_options({.loopback_only = true});
  double base = 0;
  for (int n : {0, 1, 4, 8}) {
    const double cores = passthrough_case(n);
    if (n == 0) base = cores;
    std::printf("p2p_passthrough_%d_viewers_cpu %.3f cores\n", n, cores);
    if (n > 0) std::printf("p2p_passthrough_per_viewer_%d_cpu %.4f cores\n", n, (cores - base) / n);
    std::fflush(stdout);
  }
  const double own = own_encode_case(4);
  std::printf("p2p_own_encode_4_viewers_cpu %.3f cores\n", own);
  std::printf("p2p_own_encode_per_viewer_cpu %.4f cores\n", (own - base) / 4);
  return 0;
}
