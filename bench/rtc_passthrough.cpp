// Pass-through path on loopback: capture-to-decoded latency at 720p30 (x264 encode, libwebrtc send, aiortc
// receive and decode) and this process's CPU per added viewer.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/peer_connection.h"
#include "rtc/testkit/feed.h"
#include "rtc/testkit/host.h"
#include "rtc/testkit/viewer_process.h"

using namespace std::chrono_literals;
using namespace dc::rtc;

namespace {

// User plus system time of all threads in this process; child processes are not included.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Nearest rank: 300 values at p = 0.95 give index 284, and p = 1.0 gives the last one, the
// maximum. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Viewer {
  std::unique_ptr<testkit::ViewerProcess> process;
  testkit::ServedViewer served;
};

Viewer add_viewer(const std::shared_ptr<Factory>& f, EncodedVideoSource& source, int n, bool codes) {
  std::vector<std::string> args = {"--codec", "h264", "--loopback"};
  if (codes) args.push_back("--read-codes");
  Viewer v;
  v.process = std::make_unique<testkit::ViewerProcess>(args);
  v.served = testkit::serve_viewer(*v.process, f, create_video_track(*f, "tela-" + std::to_string(n), source), nullptr,
                                   "H264", 4'000'000);
  v.served.pc->set_bitrate(std::nullopt, 2'500'000, 4'000'000);
  testkit::wait_connected(*v.served.pc);
  return v;
}

// Pushes `frames` pictures at 30 per second.
void run(testkit::EncodedFeed& feed, int frames) {
  // Each deadline is the previous one plus a thirtieth of a second, so the time push_one takes
  // does not add up. After a late push sleep_until returns at once and the loop catches up.
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    feed.push_one();
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main() {
  Factory::set_default_options({.loopback_only = true});
  auto f = Factory::get();
  constexpr int kW = 1280, kH = 720;
  auto source = EncodedVideoSource::create(*f, kW, kH);
  testkit::EncodedFeed feed(*source, kW, kH, 30, 2500);

  // Latency with one viewer.
  std::vector<Viewer> viewers;
  viewers.push_back(add_viewer(f, *source, 1, true));
  run(feed, 60);  // warm-up
  uint32_t first = feed.next();
  const int kFrames = 300;
  // Five more pictures follow the 300 counted ones; their codes fall outside the window checked
  // below.
  run(feed, kFrames + 5);
  std::this_thread::sleep_for(1s);
  auto report = viewers[0].process->report();
  std::vector<double> latency_ms;
  if (report) {
    const auto& codes = (*report)["codes"];
    const auto& times = (*report)["times"];
    for (size_t i = 0; i < codes.size(); ++i) {
      uint32_t code = codes[i].get<uint32_t>();
      // With first = 61 only codes 61 to 360 count, which leaves out the warm-up and the five
      // extra pictures.
      if (code < first || code >= first + kFrames) continue;
      auto it = feed.captured_at().find(code);
      if (it == feed.captured_at().end()) continue;
      // The subtraction needs the viewer's times in seconds on this same steady clock: captured at
      // 12.300 and decoded at 12.345 gives 45 ms.
      double captured = std::chrono::duration<double>(it->second.time_since_epoch()).count();
      latency_ms.push_back((times[i].get<double>() - captured) * 1000.0);
    }
  }
  std::printf("rtc_passthrough_720p30_latency_p50 %.1f ms\n", percentile(latency_ms, 0.50));
  std::printf("rtc_passthrough_720p30_latency_p95 %.1f ms\n", percentile(latency_ms, 0.95));
  std::printf("rtc_passthrough_720p30_latency_max %.1f ms\n", percentile(latency_ms, 1.0));
  // Share of the 300 pictures that have a latency: 297 give 99.0 %. Without a report this and the
  // latencies print 0.
  std::printf("rtc_passthrough_720p30_decoded %.1f %%\n", 100.0 * latency_ms.size() / kFrames);

  // CPU of this process (x264 included) with 1, 2 and 3 viewers.
  std::vector<double> cpu;
  // Viewers add up: the first round reuses the latency viewer, and later rounds add one each.
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      viewers.push_back(add_viewer(f, *source, n, false));
      // One second of pictures to the new viewer before the clock starts keeps its connection and
      // first pictures out of the figure.
      run(feed, 30);
    }
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    run(feed, 150);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Per cent of one core, so several busy threads can take it above 100.
    cpu.push_back(100.0 * (cpu_seconds() - c0) / wall);
    std::printf("rtc_passthrough_720p30_cpu_%d_viewers %.1f %%\n", n, cpu.back());
  }
  // Two viewers were added between first and last round: 20 % and 30 % give 5.0 % each.
  std::printf("rtc_passthrough_720p30_cpu_per_added_viewer %.1f %%\n", (cpu.back() - cpu.front()) / 2.0);
  for (auto& v : viewers) v.served.pc->close();
  return 0;
}
