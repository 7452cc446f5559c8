// Full-screen motion on an Xvfb screen, captured, paced, queued and encoded on the GPU path at 30 fps,
// taking turns with GStreamer (ximagesrc) and ffmpeg (x11grab) capturing and encoding the same screen
// with x264 at the same 30 fps. Pictures: testsrc2 (a few per cent of the pixels change a frame), a
// band of noise over 40 % of it, and testsrc2 at 60 fps; 1080p for all three, 720p and 1440p for
// testsrc2. The picture is drawn by ffmpeg into a small shared-memory player (a general player drawing
// through software GL took about two cores and still fell short of 30 changes a second). Our encoder
// runs at GStreamer's default bit rate; every program's output rate is printed. Capture-to-unit latency
// runs from the start of the screen grab (the frame's own time stamp) to the access unit. Under load a
// program may deliver fewer than 30 pictures a second, so CPU per encoded picture is printed beside the
// CPU share, with the spread of the per-round ratios. Prints `name value unit` lines.
#include "app/publisher/frame_queue.h"
#include "app/publisher/gpu_video.h"
#include "app/publisher/hardware_encoder.h"
#include "app/publisher/pacing.h"
#include "capture/list.h"
#include "capture/tests/fixtures.h"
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
#include <cstring>
#include <mutex>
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

// Our encoder's bit rate: GStreamer's x264enc default (2048 kbit/s, its vbv at 600 ms) unless asked otherwise,
// so that both encoders spend their bits alike.
uint32_t our_kbps = 2048;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starts a program with its output discarded; `in` and `out`, when given, become its stdin and stdout.
pid_t spawn(const std::vector<std::string>& args, int in = -1, int out = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string own_folder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// The picture on screen: ffmpeg renders the lavfi graph at its own rate (-re) as raw BGRA into our small
// player, which puts each frame on the screen through shared memory.
struct Player {
  pid_t source = -1;
  pid_t shower = -1;
};

Player start_player(const std::string& lavfi, uint32_t w, uint32_t h) {
  int fds[2];
  Player p;
  if (pipe2(fds, O_CLOEXEC) != 0) return p;
  p.source = spawn({"ffmpeg", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i", lavfi, "-pix_fmt", "bgra",
                    "-f", "rawvideo", "-"},
                   -1, fds[1]);
  p.shower = spawn({own_folder() + "/helpers/bench_screen_player", std::to_string(w), std::to_string(h)}, fds[0]);
  close(fds[0]);
  close(fds[1]);
  return p;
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
  int64_t current_call_us = 0;  // when the encoder was handed the frame
  int64_t last_measured_us = 0;
  bool measuring = false;
  std::vector<double> latencies_ms;
  std::vector<double> to_call_ms, call_to_unit_ms;
  uint64_t units = 0;
  uint64_t bytes = 0;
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
    const int64_t t = now_us();
    std::lock_guard l(probe_->mu);
    probe_->current_capture_us = f.timestamp_us;
    probe_->current_call_us = t;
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
  bool push(const std::vector<uint8_t>& unit, uint32_t, uint32_t, bool) override {
    const int64_t t = now_us();
    std::lock_guard l(probe_->mu);
    if (!probe_->measuring) return true;
    ++probe_->units;
    probe_->bytes += unit.size();
    if (probe_->current_capture_us != 0 && probe_->current_capture_us != probe_->last_measured_us) {
      probe_->latencies_ms.push_back((t - probe_->current_capture_us) / 1000.0);
      probe_->to_call_ms.push_back((probe_->current_call_us - probe_->current_capture_us) / 1000.0);
      probe_->call_to_unit_ms.push_back((t - probe_->current_call_us) / 1000.0);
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
OurRound run_ours(uint32_t monitor, uint32_t width, uint32_t height, int seconds, const std::shared_ptr<Probe>& probe) {
  OurRound round;
  auto counters = std::make_shared<FrameCounters>();
  auto rate = make_frame_rate_cell(30);
  auto zero_copy = capture::make_gpu_frames_flag(true);
  auto [tx, rx] = make_frame_queue<CapturedFrame>(2);

  GpuVideoStart start;
  start.frames = std::move(rx);
  start.source = std::make_shared<ProbeSource>(probe);
  start.counters = counters;
  start.settings.width = width;
  start.settings.height = height;
  start.settings.fps = 30;
  // The pipeline hands the encoder its headroom share of the setting: the encoder itself runs at our_kbps.
  start.settings.bitrate = static_cast<uint32_t>(uint64_t{our_kbps} * 1000 * 100 / GpuTuning{}.headroom);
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

// Pictures (slices) in an Annex-B H.264 file written so far: one slice a picture with one x264 thread.
uint64_t pictures_in(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), {});
  uint64_t n = 0;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      const int type = b[i + 3] & 0x1F;
      n += type == 1 || type == 5;
      i += 2;
    }
  }
  return n;
}

struct TheirRound {
  double cpu = 0;
  double wall = 0;
  double fps = 0;
  double kbps = 0;
};

uint64_t bytes_in(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// One measured round of another program capturing and encoding the screen into `path`.
TheirRound run_other(const std::vector<std::string>& args, const std::string& path, int seconds) {
  std::remove(path.c_str());
  pid_t pid = spawn(args);
  std::this_thread::sleep_for(1500ms);
  const double c0 = process_cpu(pid);
  const uint64_t p0 = pictures_in(path);
  const uint64_t b0 = bytes_in(path);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  TheirRound r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = process_cpu(pid) - c0;
  // Encoders keep a few pictures in flight; over whole seconds that is noise.
  r.fps = (pictures_in(path) - p0) / r.wall;
  r.kbps = (bytes_in(path) - b0) * 8 / 1000.0 / r.wall;
  end(pid);
  std::remove(path.c_str());
  return r;
}

// GStreamer at our 30 fps (ximagesrc would take 25 by default).
TheirRound run_gstreamer(int seconds, const std::string& path) {
  return run_other({"gst-launch-1.0", "-q", "ximagesrc", "use-damage=false", "!", "video/x-raw,framerate=30/1", "!",
                    "videoconvert", "!", "x264enc", "speed-preset=ultrafast", "tune=zerolatency", "threads=1", "!",
                    "filesink", "buffer-mode=unbuffered", "location=" + path},
                   path, seconds);
}

TheirRound run_ffmpeg(int seconds, const std::string& path, const std::string& display, uint32_t w, uint32_t h) {
  return run_other({"ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", "30", "-video_size",
                    std::to_string(w) + "x" + std::to_string(h), "-i", display, "-c:v", "libx264", "-preset",
                    "ultrafast", "-tune", "zerolatency", "-threads", "1", "-pix_fmt", "yuv420p", "-flush_packets", "1", "-f", "h264", "-y",
                    path},
                   path, seconds);
}

// Share of pixels that differ between two frames a period apart, grabbed through our own capture.
double changed_share(uint32_t monitor) {
  std::mutex mu;
  std::vector<capture::CapturedFrame> got;
  auto cap = capture::start_video(
      capture::CaptureTarget::monitor(monitor), [] { return true; },
      [&](capture::CapturedFrame f) {
        std::lock_guard l(mu);
        if (got.size() < 40) got.push_back(std::move(f));
      });
  if (!cap) return 0;
  std::this_thread::sleep_for(1500ms);
  cap.value().stop();
  std::lock_guard l(mu);
  if (got.size() < 3) return 0;
  double sum = 0;
  size_t pairs = 0;
  for (size_t i = got.size() / 2; i + 1 < got.size(); ++i) {
    const auto& a = got[i];
    const auto& b = got[i + 1];
    if (a.width != b.width || a.height != b.height) continue;
    uint64_t differ = 0;
    for (uint32_t y = 0; y < a.height; ++y) {
      const uint8_t* pa = a.data.data() + size_t(y) * a.stride;
      const uint8_t* pb = b.data.data() + size_t(y) * b.stride;
      for (uint32_t x = 0; x < a.width; ++x) differ += std::memcmp(pa + x * 4, pb + x * 4, 3) != 0;
    }
    sum += double(differ) / (double(a.width) * a.height);
    ++pairs;
  }
  return pairs ? sum / pairs : 0;
}


struct Picture {
  std::string name;
  std::string lavfi;  // {W}, {H} replaced
};

std::string with_size(std::string text, uint32_t w, uint32_t h) {
  for (auto [key, value] : {std::pair{std::string("{W}"), std::to_string(w)}, std::pair{std::string("{H}"), std::to_string(h)}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// One picture at one size: our pipeline, GStreamer and ffmpeg take turns.
void measure(const std::string& display, uint32_t w, uint32_t h, const Picture& picture, int seconds, int rounds) {
  const Player player = start_player(with_size(picture.lavfi, w, h), w, h);
  std::this_thread::sleep_for(2s);
  auto monitors = capture::list_monitors();
  if (!monitors || monitors.value().empty()) {
    std::fprintf(stderr, "no monitor\n");
    end(player.source);
    end(player.shower);
    return;
  }
  const uint32_t monitor = monitors.value()[0].id;
  const std::string tag = picture.name + "_" + std::to_string(h) + "p";
  const std::string path = "/tmp/dc-bench-" + std::to_string(getpid()) + ".h264";
  auto probe = std::make_shared<Probe>();
  double our_wall = 0, our_cpu = 0;
  uint64_t dropped = 0, captured = 0, queued = 0, held_back = 0;
  std::map<std::string, double> threads;
  TheirRound gst, ff;
  std::vector<double> round_ratios;  // ours to GStreamer, CPU per picture, round by round
  for (int r = 0; r < rounds; ++r) {
    uint64_t units0;
    {
      std::lock_guard l(probe->mu);
      units0 = probe->units;
    }
    OurRound ours = run_ours(monitor, w, h, seconds, probe);
    if (!ours.ok) break;
    our_wall += ours.wall;
    our_cpu += ours.cpu;
    dropped += ours.dropped;
    captured += ours.captured;
    queued += ours.queued;
    held_back += ours.held_back;
    for (const auto& [name, v] : ours.threads) threads[name] += v;
    uint64_t our_units;
    {
      std::lock_guard l(probe->mu);
      our_units = probe->units - units0;
    }
    const TheirRound g1 = run_gstreamer(seconds, path);
    if (our_units > 0 && g1.fps > 0) round_ratios.push_back((ours.cpu / our_units) / (g1.cpu / (g1.fps * g1.wall)));
    for (auto [total, one] : {std::pair{&gst, g1}, std::pair{&ff, run_ffmpeg(seconds, path, display, w, h)}}) {
      total->cpu += one.cpu;
      total->wall += one.wall;
      total->fps += one.fps * one.wall;
      total->kbps += one.kbps * one.wall;
    }
  }
  const double share = changed_share(monitor);
  end(player.source);
  end(player.shower);
  if (our_wall <= 0) return;
  const double ours = our_cpu / our_wall;
  const double g = gst.wall > 0 ? gst.cpu / gst.wall : 0;
  const double f = ff.wall > 0 ? ff.cpu / ff.wall : 0;
  std::lock_guard l(probe->mu);
  std::printf("%s_changed_pixels %.1f %%\n", tag.c_str(), share * 100);
  std::printf("%s_capture_delivered_fps %.2f fps\n", tag.c_str(), captured / our_wall);
  std::printf("%s_pipeline_paced_fps %.2f fps\n", tag.c_str(), queued / our_wall);
  std::printf("%s_pipeline_fps %.2f fps\n", tag.c_str(), probe->units / our_wall);
  std::printf("%s_pipeline_held_back %llu frames\n", tag.c_str(), static_cast<unsigned long long>(held_back));
  std::printf("%s_pipeline_dropped %llu frames\n", tag.c_str(), static_cast<unsigned long long>(dropped));
  std::printf("%s_capture_to_unit_p50 %.2f ms\n", tag.c_str(), percentile(probe->latencies_ms, 0.50));
  std::printf("%s_capture_to_unit_p95 %.2f ms\n", tag.c_str(), percentile(probe->latencies_ms, 0.95));
  // The same span in two: grab start to the encoder's call (grab, copy, queue), then the encode itself.
  std::printf("%s_capture_to_encode_call_p95 %.2f ms\n", tag.c_str(), percentile(probe->to_call_ms, 0.95));
  std::printf("%s_encode_call_to_unit_p50 %.2f ms\n", tag.c_str(), percentile(probe->call_to_unit_ms, 0.50));
  std::printf("%s_encode_call_to_unit_p95 %.2f ms\n", tag.c_str(), percentile(probe->call_to_unit_ms, 0.95));
  std::printf("%s_pipeline_encoder_bitrate %u kbit/s\n", tag.c_str(), our_kbps);
  std::printf("%s_pipeline_cpu %.3f cores\n", tag.c_str(), ours);
  for (const auto& [name, v] : threads)
    if (v / our_wall >= 0.005) std::printf("%s_pipeline_cpu_thread_%s %.3f cores\n", tag.c_str(), name.c_str(), v / our_wall);
  std::printf("%s_gstreamer_cpu %.3f cores\n", tag.c_str(), g);
  std::printf("%s_gstreamer_fps %.2f fps\n", tag.c_str(), gst.wall > 0 ? gst.fps / gst.wall : 0.0);
  std::printf("%s_ffmpeg_cpu %.3f cores\n", tag.c_str(), f);
  std::printf("%s_ffmpeg_fps %.2f fps\n", tag.c_str(), ff.wall > 0 ? ff.fps / ff.wall : 0.0);
  std::printf("%s_cpu_ratio_to_gstreamer %.3f ratio\n", tag.c_str(), g > 0 ? ours / g : 0.0);
  std::printf("%s_cpu_ratio_to_ffmpeg %.3f ratio\n", tag.c_str(), f > 0 ? ours / f : 0.0);
  // Under load a program may fall short of 30 pictures a second: CPU per encoded picture compares like with like.
  const double our_fps = probe->units / our_wall, g_fps = gst.wall > 0 ? gst.fps / gst.wall : 0.0;
  const double f_fps = ff.wall > 0 ? ff.fps / ff.wall : 0.0;
  if (our_fps > 0) std::printf("%s_pipeline_cpu_per_picture %.2f ms\n", tag.c_str(), ours / our_fps * 1000);
  if (g_fps > 0) std::printf("%s_gstreamer_cpu_per_picture %.2f ms\n", tag.c_str(), g / g_fps * 1000);
  if (f_fps > 0) std::printf("%s_ffmpeg_cpu_per_picture %.2f ms\n", tag.c_str(), f / f_fps * 1000);
  if (our_fps > 0 && g_fps > 0 && g > 0)
    std::printf("%s_cpu_per_picture_ratio_to_gstreamer %.3f ratio\n", tag.c_str(), (ours / our_fps) / (g / g_fps));
  if (!round_ratios.empty()) {
    std::sort(round_ratios.begin(), round_ratios.end());
    std::printf("%s_cpu_per_picture_ratio_to_gstreamer_min %.3f ratio\n", tag.c_str(), round_ratios.front());
    std::printf("%s_cpu_per_picture_ratio_to_gstreamer_max %.3f ratio\n", tag.c_str(), round_ratios.back());
  }
  // Output rates: both encoders should spend about the same bits.
  std::printf("%s_pipeline_output %.0f kbit/s\n", tag.c_str(), probe->bytes * 8 / 1000.0 / our_wall);
  std::printf("%s_gstreamer_output %.0f kbit/s\n", tag.c_str(), gst.wall > 0 ? gst.kbps / gst.wall : 0.0);
  std::printf("%s_ffmpeg_output %.0f kbit/s\n", tag.c_str(), ff.wall > 0 ? ff.kbps / ff.wall : 0.0);
  std::fflush(stdout);
}

}  // namespace

// Arguments: seconds per round (default 4), rounds (default 1), optionally a picture name (testsrc2,
// band40, testsrc2_60fps, or all) to measure that one only, optionally a picture height (720, 1080, 1440) to
// measure that size only, optionally our encoder's bit rate in kbit/s (default 2048, as GStreamer's).
// Our pipeline, GStreamer and ffmpeg take turns on each picture.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 4;
  const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 1;
  std::string only = argc > 3 ? argv[3] : "";
  if (only == "all") only.clear();
  const uint32_t only_height = argc > 4 ? static_cast<uint32_t>(atoi(argv[4])) : 0;
  if (argc > 5 && atoi(argv[5]) > 0) our_kbps = static_cast<uint32_t>(atoi(argv[5]));
  const Picture testsrc2{"testsrc2", "testsrc2=size={W}x{H}:rate=30"};
  const Picture band{"band40", "testsrc2=size={W}x{H}:rate=30,split[a][b];[b]crop=iw:ih*0.4:0:0,noise=alls=40:allf=t[c];"
                               "[a][c]overlay=0:H*0.3[out0]"};
  const Picture fast{"testsrc2_60fps", "testsrc2=size={W}x{H}:rate=60"};
  struct Size {
    uint32_t w, h;
    std::vector<Picture> pictures;
    bool wanted(const std::string& only) const {
      for (const auto& p : pictures)
        if (only.empty() || p.name == only) return true;
      return false;
    }
  };
  const std::vector<Size> sizes = {{1920, 1080, {testsrc2, band, fast}}, {1280, 720, {testsrc2}}, {2560, 1440, {testsrc2}}};
  for (const auto& size : sizes) {
    if (!size.wanted(only) || (only_height != 0 && size.h != only_height)) continue;
    // The server picks a free display number itself: benchmarks of other worktrees may run beside.
    dc::capture::testing::XServer server(static_cast<int>(size.w), static_cast<int>(size.h), false);
    const std::string display = server.display();
    for (const auto& picture : size.pictures)
      if (only.empty() || picture.name == only) measure(display, size.w, size.h, picture, seconds, rounds);
  }
  return 0;
}
