// Full-screen motion on a 1920×1080 Xvfb screen, captured, paced, queued and encoded on the GPU path at
// 30 fps, taking turns with GStreamer capturing and encoding the same screen at the same 30 fps.
// Capture-to-unit latency runs from the start of the screen grab (the frame's own time stamp) to the
// access unit. Prints `name value unit` lines.
#include "app/publisher/frame_queue.h"
#include "app/publisher/gpu_video.h"
#include "app/publisher/hardware_encoder.h"
#include "app/publisher/pacing.h"
#include "capture/list.h"
#include "capture/video.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace dc;
using namespace dc::publisher;
using namespace std::chrono_literals;

namespace {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// User + system CPU seconds of a process.
double process_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / sysconf(_SC_CLK_TCK);
}

double self_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Records capture-to-unit latency: the encoder wrapper notes the frame's capture time, the source the push.
struct Probe {
  std::mutex mu;
  int64_t current_capture_us = 0;
  int64_t last_measured_us = 0;
  bool measuring = false;
  std::vector<double> latencies_ms;
  uint64_t units = 0;
};

class ProbeEncoder : public GpuEncoder {
 public:
  ProbeEncoder(std::unique_ptr<GpuEncoder> inner, std::shared_ptr<Probe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  std::shared_ptr<gfx::Device> gpu_input_device() const override { return inner_->gpu_input_device(); }
  uint32_t width() const override { return inner_->width(); }
  uint32_t height() const override { return inner_->height(); }
  Outcome<Units> encode_nv12(const Nv12Image& i, int64_t ts, bool idr) override { return inner_->encode_nv12(i, ts, idr); }
  Outcome<Units> encode_texture(const CapturedFrame& f, int64_t ts, bool idr, std::vector<uint8_t>* c) override {
    note(f);
    return inner_->encode_texture(f, ts, idr, c);
  }
  Outcome<Units> encode_bgra(const CapturedFrame& f, int64_t ts, bool idr, std::vector<uint8_t>* c) override {
    note(f);
    return inner_->encode_bgra(f, ts, idr, c);
  }
  std::optional<std::string> set_bitrate(uint32_t bps) override { return inner_->set_bitrate(bps); }

 private:
  void note(const CapturedFrame& f) {
    std::lock_guard l(probe_->mu);
    probe_->current_capture_us = f.timestamp_us;
  }
  std::unique_ptr<GpuEncoder> inner_;
  std::shared_ptr<Probe> probe_;
};

class ProbeFactory : public GpuEncoderFactory {
 public:
  explicit ProbeFactory(std::shared_ptr<Probe> p) : probe_(std::move(p)) {}
  Outcome<std::unique_ptr<GpuEncoder>> open(const EncoderParams& params, size_t index) override {
    return wrap(real_.open(params, index));
  }
  Outcome<std::unique_ptr<GpuEncoder>> open_with_gpu_input(const EncoderParams& params, size_t index,
                                                           std::shared_ptr<gfx::Device> device) override {
    return wrap(real_.open_with_gpu_input(params, index, std::move(device)));
  }

 private:
  Outcome<std::unique_ptr<GpuEncoder>> wrap(Outcome<std::unique_ptr<GpuEncoder>> r) {
    if (!r) return r;
    return Outcome<std::unique_ptr<GpuEncoder>>::ok(std::make_unique<ProbeEncoder>(std::move(*r.value), probe_));
  }
  HardwareEncoderFactory real_;
  std::shared_ptr<Probe> probe_;
};

class ProbeSource : public EncodedVideoSource {
 public:
  explicit ProbeSource(std::shared_ptr<Probe> p) : probe_(std::move(p)) {}
  bool take_keyframe_request() override { return false; }
  std::optional<uint64_t> take_rate_update() override { return std::nullopt; }
  bool push(const std::vector<uint8_t>&, uint32_t, uint32_t, bool) override {
    const int64_t t = now_us();
    std::lock_guard l(probe_->mu);
    if (!probe_->measuring) return true;
    ++probe_->units;
    if (probe_->current_capture_us != 0 && probe_->current_capture_us != probe_->last_measured_us) {
      probe_->latencies_ms.push_back((t - probe_->current_capture_us) / 1000.0);
      probe_->last_measured_us = probe_->current_capture_us;
    }
    return true;
  }

 private:
  std::shared_ptr<Probe> probe_;
};

// CPU seconds of this process's threads, by thread name.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream f(dir + "/stat");
    std::string st((std::istreambuf_iterator<char>(f)), {});
    auto close = st.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(st.substr(close + 2));
    std::string field;
    double ut = 0, sy = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) ut = std::stod(field);
      if (i == 15) sy = std::stod(field);
    }
    out[name] += (ut + sy) / sysconf(_SC_CLK_TCK);
  }
  if (d) closedir(d);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string free_display() {
  for (int n = 91; n < 140; ++n) {
    struct stat st {};
    if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0 &&
        stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) != 0)
      return ":" + std::to_string(n);
  }
  return ":139";
}

struct OurRound {
  double wall = 0;
  double cpu = 0;
  uint64_t dropped = 0;
  uint64_t captured = 0;
  uint64_t queued = 0;
  uint64_t held_back = 0;
  std::map<std::string, double> threads;
  bool ok = false;
};

// One measured round of capture → pace → queue → "video-gpu" on the real (emulated) encoder.
OurRound run_ours(uint32_t monitor, int seconds, const std::shared_ptr<Probe>& probe) {
  OurRound round;
  auto counters = std::make_shared<FrameCounters>();
  auto rate = make_frame_rate_cell(30);
  auto zero_copy = capture::make_gpu_frames_flag(true);
  auto [tx, rx] = make_frame_queue<CapturedFrame>(2);

  GpuVideoStart start;
  start.frames = std::move(rx);
  start.source = std::make_shared<ProbeSource>(probe);
  start.counters = counters;
  start.settings.width = 1920;
  start.settings.height = 1080;
  start.settings.fps = 30;
  start.settings.bitrate = 6'000'000;
  start.stop = make_stop_flag();
  start.preview = std::make_shared<preview::PreviewSlot>();
  start.last_frame = std::make_shared<LastFrameSlot>();
  start.zero_copy = zero_copy;
  start.video_published = std::make_shared<std::atomic<bool>>(true);
  start.encoders = std::make_shared<ProbeFactory>(probe);
  start.fail_after_text = std::optional<std::string>{};
  auto stop = start.stop;
  std::promise<std::optional<HandOver>> result;
  std::thread video = start_gpu_video_thread(std::move(start), std::move(result));

  auto step = PaceStep::for_publication(rate, counters);
  auto sender = tx;
  auto cap = capture::start_video_with_gpu(
      capture::CaptureTarget::monitor(monitor), [step]() mutable { return pace(step); }, zero_copy,
      [sender, counters](CapturedFrame f) mutable { offer_frame(std::move(f), sender, *counters); });
  if (cap) {
    std::this_thread::sleep_for(1s);  // warm-up
    const uint64_t dropped0 = counters->dropped.load();
    const uint64_t captured0 = counters->captured.load(), queued0 = counters->queued.load();
    const uint64_t held0 = counters->held_back.load();
    const double cpu0 = self_cpu();
    const auto threads0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard l(probe->mu);
      probe->measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    {
      std::lock_guard l(probe->mu);
      probe->measuring = false;
    }
    round.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    round.cpu = self_cpu() - cpu0;
    round.threads = thread_cpu();
    for (auto& [name, v] : round.threads) v -= threads0.count(name) ? threads0.at(name) : 0.0;
    round.dropped = counters->dropped.load() - dropped0;
    round.captured = counters->captured.load() - captured0;
    round.queued = counters->queued.load() - queued0;
    round.held_back = counters->held_back.load() - held0;
    round.ok = true;
    cap.value().stop();
  } else {
    std::fprintf(stderr, "capture: %s\n", cap.error().display().c_str());
  }
  stop->store(true);
  tx.wake();
  video.join();
  return round;
}

// One measured round of GStreamer capturing and encoding the same screen at our 30 fps (ximagesrc would
// take 25 by default): CPU seconds and wall time.
std::pair<double, double> run_gstreamer(int seconds) {
  const std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", "!",
                                         "video/x-raw,framerate=30/1", "!", "videoconvert", "!", "x264enc",
                                         "speed-preset=ultrafast", "tune=zerolatency", "threads=1", "!", "fakesink"};
  pid_t gst = spawn(args);
  std::this_thread::sleep_for(1s);
  const double g0 = process_cpu(gst);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = process_cpu(gst) - g0;
  end(gst);
  return {cpu, wall};
}

}  // namespace

// Arguments: seconds per round (default 5), rounds (default 3). Our pipeline and GStreamer take turns.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  const std::string display = free_display();
  pid_t xvfb = spawn({"Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (stat(sock.c_str(), &st) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  pid_t player = spawn({"ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x", "1920",
                        "-y", "1080", "-f", "lavfi", "testsrc2=size=1920x1080:rate=30"});
  std::this_thread::sleep_for(2s);

  auto monitors = capture::list_monitors();
  if (!monitors || monitors.value().empty()) {
    std::fprintf(stderr, "no monitor\n");
    end(player);
    end(xvfb);
    return 1;
  }
  auto probe = std::make_shared<Probe>();
  double our_wall = 0, our_cpu = 0, gst_wall = 0, gst_cpu = 0;
  uint64_t dropped = 0, captured = 0, queued = 0, held_back = 0;
  std::map<std::string, double> threads;
  for (int r = 0; r < rounds; ++r) {
    OurRound ours = run_ours(monitors.value()[0].id, seconds, probe);
    if (!ours.ok) break;
    our_wall += ours.wall;
    our_cpu += ours.cpu;
    dropped += ours.dropped;
    captured += ours.captured;
    queued += ours.queued;
    held_back += ours.held_back;
    for (const auto& [name, v] : ours.threads) threads[name] += v;
    auto [cpu, wall] = run_gstreamer(seconds);
    gst_cpu += cpu;
    gst_wall += wall;
  }
  end(player);
  end(xvfb);
  if (our_wall <= 0) return 1;

  const double ours = our_cpu / our_wall;
  const double theirs = gst_wall > 0 ? gst_cpu / gst_wall : 0;
  std::lock_guard l(probe->mu);
  std::printf("capture_delivered_fps %.2f fps\n", captured / our_wall);
  std::printf("pipeline_paced_fps %.2f fps\n", queued / our_wall);
  std::printf("pipeline_fps %.2f fps\n", probe->units / our_wall);
  std::printf("pipeline_held_back %llu frames\n", static_cast<unsigned long long>(held_back));
  std::printf("pipeline_dropped %llu frames\n", static_cast<unsigned long long>(dropped));
  std::printf("capture_to_unit_p50 %.2f ms\n", percentile(probe->latencies_ms, 0.50));
  std::printf("capture_to_unit_p95 %.2f ms\n", percentile(probe->latencies_ms, 0.95));
  std::printf("pipeline_cpu %.3f cores\n", ours);
  for (const auto& [name, v] : threads)
    if (v / our_wall >= 0.005) std::printf("pipeline_cpu_thread_%s %.3f cores\n", name.c_str(), v / our_wall);
  std::printf("gstreamer_30fps_cpu %.3f cores\n", theirs);
  std::printf("cpu_ratio_pipeline_to_gstreamer_30fps %.3f ratio\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
