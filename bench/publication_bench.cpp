// Start of a publication on the GPU path until testbed/lk decodes its first picture, and its stop, over 10
// runs against a private Xvfb screen. Prints p50 and p95 of both.
#include "app/publisher/publisher.h"
#include "app/tests/publication_support.h"
#include "base/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace dc;
using namespace dc::publisher;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank on a sorted copy, so the caller's order stays as it was. With ten values p50 gives
// index 5, the sixth smallest, and p95 gives index 9, the largest. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main() {
  log::init(log::Filter::parse("error"), log::ColorStyle::Never);
  testing::Rig rig;
  if (!rig.lk.ok()) return 1;
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, 0x3366CC);
  rig.scene.animate(screen);
  std::vector<double> starts, stops;
  for (int i = 0; i < 10; ++i) {
    // A fresh identity for each run keeps the track query below from matching a track of an
    // earlier run.
    const std::string identity = "bench-" + std::to_string(i);
    const std::string token = rig.token(identity);
    PublishSettings s = testing::screen_settings(VideoPath::H264Gpu, 1280, 720);
    s.fps = 30;
    // The clock starts once token and settings are ready, so only the start and the wait for a
    // picture count.
    const auto t0 = Steady::now();
    auto started = testing::run(start(s, std::nullopt, rig.lk.plain_url(), token, nullptr));
    if (!started.ok()) {
      std::fprintf(stderr, "%s\n", started.error().display().c_str());
      return 1;
    }
    bool decoded = false;
    // The 30 seconds run from t0, so time spent in start() uses up part of them.
    while (!decoded && Steady::now() - t0 < std::chrono::seconds(30)) {
      auto list = rig.lk.get("/tracks?identity=" + identity + "&kind=video&published=1&min_frames=1");
      decoded = list.is_array() && !list.empty();
    }
    const auto t1 = Steady::now();
    // A run that times out adds no start time but is still stopped and timed, so starts can be
    // shorter than stops; the last printed line tells how many runs counted.
    if (decoded) starts.push_back(ms(t1 - t0));
    testing::run(stop(started.value()));
    stops.push_back(ms(Steady::now() - t1));
  }
  std::printf("publication_start_to_first_decoded_p50 %.1f ms\n", percentile(starts, 0.5));
  std::printf("publication_start_to_first_decoded_p95 %.1f ms\n", percentile(starts, 0.95));
  std::printf("publication_stop_p50 %.1f ms\n", percentile(stops, 0.5));
  std::printf("publication_stop_p95 %.1f ms\n", percentile(stops, 0.95));
  std::printf("publication_runs_decoded %zu runs\n", starts.size());
  return 0;
}
