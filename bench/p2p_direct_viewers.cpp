// Host CPU at 1080p30 full motion with 0, 1, 4 and 8 direct viewers fed the shared encoder's units through
// the direct-connection manager, and with 4 viewers each given their own libwebrtc encode of raw frames
// (what a host without pass-through would do). Viewers are aiortc processes on loopback.
//
// Clock: CPU time (user + system) of this process's own threads (getrusage RUSAGE_SELF: the viewer
// processes are not counted) over the steady clock's wall time, in cores. The test picture's drawing and
// its x264 encode (the same in every case, standing in for the shared encoder) are timed on their thread's
// CPU clock and left out, so the figure is what the host spends on serving viewers. The pass-through cases
// run in several rounds; the per-viewer figure is each round's (N viewers - none) / N, median over rounds.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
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
constexpr int kRounds = 3;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU seconds the source thread spent drawing and encoding (not serving viewers).
std::atomic<double> g_producing{0};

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
      double t0 = thread_cpu_seconds();
      dc::rtc::testkit::draw_i420(picture_, n);
      double t1 = thread_cpu_seconds();
      bool key = n == 0 || (m_ && m_->bandwidth_hint().keyframe_wanted);
      double t2 = thread_cpu_seconds();
      auto unit = x264_.encode(picture_.y.data(), picture_.u.data(), picture_.v.data(), key);
      double t3 = thread_cpu_seconds();
      add_producing((t1 - t0) + (t3 - t2));
      if (unit && m_) m_->push_encoded_frame(unit->data, unit->key, kWidth, kHeight);
      if (!raw_.empty()) {
        t0 = thread_cpu_seconds();
        dc::rtc::testkit::draw_bgra(bgra_, kWidth, kHeight, n);
        add_producing(thread_cpu_seconds() - t0);
        for (auto& r : raw_) r->push_bgra(bgra_.data(), kWidth * 4, kWidth, kHeight);
      }
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);
    }
  }
  static void add_producing(double s) {
    double old = g_producing.load();
    while (!g_producing.compare_exchange_weak(old, old + s)) {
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

// Host cores spent serving over `span` once the viewers are connected and settled.
double measure(std::chrono::seconds span) {
  std::this_thread::sleep_for(3s);
  const double c0 = process_cpu_seconds() - g_producing.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (process_cpu_seconds() - g_producing.load() - c0) / wall;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
  const double cores = measure(6s);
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
  const double cores = measure(6s);
  for (auto& s : served) s.pc->close();
  return cores;
}

}  // namespace

int main() {
  dc::rtc::Factory::set_default_options({.loopback_only = true});
  const std::vector<int> counts = {0, 1, 4, 8};
  std::vector<std::vector<double>> cores(counts.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < counts.size(); ++i) cores[i].push_back(passthrough_case(counts[i]));
  }
  const double base = median(cores[0]);
  for (size_t i = 0; i < counts.size(); ++i) {
    const int n = counts[i];
    std::printf("p2p_passthrough_%d_viewers_cpu %.3f cores\n", n, median(cores[i]));
    if (n == 0) continue;
    std::vector<double> per;
    for (int round = 0; round < kRounds; ++round) per.push_back((cores[i][round] - cores[0][round]) / n);
    std::printf("p2p_passthrough_per_viewer_%d_cpu %.4f cores\n", n, median(per));
  }
  std::fflush(stdout);
  const double own = own_encode_case(4);
  std::printf("p2p_own_encode_4_viewers_cpu %.3f cores\n", own);
  std::printf("p2p_own_encode_per_viewer_cpu %.4f cores\n", (own - base) / 4);
  return 0;
}
