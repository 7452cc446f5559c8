// Start-up of the intro animation's pool and the time to draw one of its frames at the vignette's sizes
// (scale 1, 1.25 and 4), each frame a new position as during a playback.
#include "app/lottie/pool.h"
#include "app/vignette/vignette.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main() {
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  auto t0 = clock::now();
  auto pool = dc::lottie::Pool::create(dc::vignette::animation(), 1, 0);
  auto started = clock::now() - t0;
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().display().c_str());
    return 1;
  }
  std::printf("lottie_pool_start %.2f ms\n", ms(started));

  for (double scale : {1.0, 1.25, 4.0}) {
    std::uint32_t size = dc::vignette::frame_size(scale);
    std::vector<double> times;
    for (int f = 0; f < 156; f += 2) {
      auto t = clock::now();
      auto bytes = pool->request_frame(float(f), size).wait();
      if (!bytes) return 1;
      times.push_back(ms(clock::now() - t));
    }
    std::sort(times.begin(), times.end());
    std::printf("lottie_frame_%upx_median %.2f ms\n", size, times[times.size() / 2]);
    std::printf("lottie_frame_%upx_p95 %.2f ms\n", size, times[times.size() * 95 / 100]);
  }
  return 0;
}
