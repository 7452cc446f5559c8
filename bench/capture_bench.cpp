// Capture of a 1920×1080 window animating at 60 Hz: frames delivered per second and the frame
// handler's cost per frame, on the texture path and on the memory path.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "capture/tests/fixtures.h"
#include "capture/video.h"

using namespace dc::capture;

namespace {

// The two figures rest on different counters: fps on the frames that reached the sink, handler_ms
// on the capture's own statistics.
struct Figures {
  double fps = 0;
  double handler_ms = 0;
};

// Reads the counters before and after the measured span and uses only the differences, so the
// warm-up does not count.
Figures run(uint64_t window, bool gpu, std::chrono::seconds seconds) {
  std::atomic<uint64_t> delivered{0};
  auto sink = [&](CapturedFrame) { delivered++; };
  auto cap = gpu ? start_video_with_gpu(CaptureTarget::window(window), [] { return true; }, make_gpu_frames_flag(true),
                                        sink)
                 : start_video(CaptureTarget::window(window), [] { return true; }, sink);
  if (!cap.ok()) {
    std::fprintf(stderr, "captura falhou: %s\n", cap.error().display().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  auto s0 = cap->stats();
  uint64_t d0 = delivered;
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(seconds);
  auto s1 = cap->stats();
  uint64_t d1 = delivered;
  // The real span is measured because a sleep may last longer than asked: 303 frames in 5.05 s are
  // 60 fps.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The sink refers to a local counter, so the capture is stopped before this function returns.
  cap->stop();
  Figures f;
  f.fps = double(d1 - d0) / elapsed;
  uint64_t handled = s1.handled - s0.handled;
  // Mean time per handled frame, from nanoseconds to milliseconds: 450,000,000 ns over 300 frames
  // give 1.5 ms. With no frame handled the figure is 0, which avoids a division by zero.
  f.handler_ms = handled ? double(s1.handler_ns - s0.handler_ns) / double(handled) / 1e6 : 0;
  return f;
}

}  // namespace

int main() {
  // A folder already set by the caller is kept.
  if (!std::getenv("DC_BINARY_DIR")) {
    // The helper window program is built in this build tree, one folder up from this program.
    auto self = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
    setenv("DC_BINARY_DIR", self.c_str(), 1);
  }
  testing::XServer server(1920, 1080, false);
  testing::TestWindows windows;
  uint64_t window = windows.create("0 0 1920 1080 seed=1 title=Bancada");
  windows.command("wait_mapped " + std::to_string(window));
  // Coordinates start at 0, so this is the bottom right pixel of the 1920×1080 screen.
  windows.command("warp 1919 1079");
  windows.command("animate " + std::to_string(window) + " 60");

  auto gpu = run(window, true, std::chrono::seconds(5));
  std::printf("capture_1080p60_gpu_fps %.1f fps\n", gpu.fps);
  std::printf("capture_1080p60_gpu_handler %.3f ms\n", gpu.handler_ms);
  // The first capture has been stopped inside run(), so the two paths are measured one after the
  // other on the same window.
  auto mem = run(window, false, std::chrono::seconds(5));
  std::printf("capture_1080p60_memory_fps %.1f fps\n", mem.fps);
  std::printf("capture_1080p60_memory_handler %.3f ms\n", mem.handler_ms);
  return 0;
}
