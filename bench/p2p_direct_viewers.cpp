// Host CPU at 1080p30 full motion with 0, 1, 4 and 8 direct viewers fed the shared encoder's units through
// the direct-connection manager, and with 4 viewers each given their own libwebrtc encode of raw frames
// (what a host without pass-through would do). Viewers are aiortc processes on loopback.
//
// Clock: CPU time (user + system) of this process's own threads (getrusage RUSAGE_SELF: the viewer
// processes are not counted) over the steady clock's wall time, in cores, from 3 s after the last viewer
// got its answer. The source is made before any case: a 10 s x264 clip (one IDR, then P frames; a key frame
// request restarts it) for the pass-through cases and pre-drawn BGRA pictures for the own-encode case, so
// the source only hands out units or pictures while a case runs. The pass-through cases run in several
// rounds; the per-viewer figure is each round's (N viewers - none) / N, median over rounds.
// Next to the CPU figures: the frames each viewer received per second over the same span (the lowest
// viewer's), the host's sent video bit rate per viewer, and for the own-encode case the lowest frame rate
// and height that libwebrtc sent (it scales or drops under load). Per-thread figures (…_thread_<name>) split
// the 8-viewer case's added CPU per viewer by thread name.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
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
constexpr int kBitrateKbps = 6000;
constexpr int kRounds = 3;
constexpr int kClipFrames = 10 * kFps;
constexpr int kPictures = 16;
constexpr auto kSettle = 3s;
constexpr auto kSpan = 6s;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's live threads, summed by name (digits and odd characters folded away).
std::map<std::string, double> thread_cpu_seconds() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name;
    for (char c : line.substr(open + 1, close - open - 1)) {
      if (std::isalpha(static_cast<unsigned char>(c))) name += static_cast<char>(std::tolower(c));
      else if ((c == '-' || c == '_' || c == ' ') && !name.empty() && name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state is the 3rd field of the line; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    out[name.empty() ? "other" : name] += (utime + stime) / tick;
  }
  closedir(dir);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The shared encoder's output, made once: IDR first, then P frames of a full-motion picture.
std::vector<dc::rtc::testkit::AccessUnit> encode_clip() {
  dc::rtc::testkit::X264Producer x264(kWidth, kHeight, kFps, kBitrateKbps);
  dc::rtc::testkit::I420Picture picture;
  picture.width = kWidth;
  picture.height = kHeight;
  std::vector<dc::rtc::testkit::AccessUnit> clip;
  for (uint32_t n = 0; clip.size() < static_cast<size_t>(kClipFrames); ++n) {
    dc::rtc::testkit::draw_i420(picture, n);
    auto unit = x264.encode(picture.y.data(), picture.u.data(), picture.v.data(), n == 0);
    if (unit && (!clip.empty() || unit->key)) clip.push_back(std::move(*unit));
  }
  return clip;
}

std::vector<std::vector<uint8_t>> draw_pictures() {
  std::vector<std::vector<uint8_t>> pictures(kPictures);
  for (int i = 0; i < kPictures; ++i) dc::rtc::testkit::draw_bgra(pictures[i], kWidth, kHeight, i);
  return pictures;
}

// Hands out one unit (or one picture to every raw source) every 1/30 s.
class Source {
 public:
  Source(std::shared_ptr<dc::p2p::DirectConnections> m, const std::vector<dc::rtc::testkit::AccessUnit>* clip,
         std::vector<std::shared_ptr<dc::rtc::NativeVideoSource>> raw,
         const std::vector<std::vector<uint8_t>>* pictures)
      : m_(std::move(m)), clip_(clip), raw_(std::move(raw)), pictures_(pictures) {
    thread_ = std::thread([this] { run(); });
  }
  ~Source() {
    stop_ = true;
    thread_.join();
  }
  uint64_t late() const { return late_; }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    size_t at = 0;
    for (uint32_t n = 0; !stop_; ++n) {
      if (m_) {
        if (m_->bandwidth_hint().keyframe_wanted) at = 0;
        const auto& unit = (*clip_)[at];
        m_->push_encoded_frame(unit.data, unit.key, kWidth, kHeight);
        at = (at + 1) % clip_->size();
      }
      for (auto& r : raw_) r->push_bgra((*pictures_)[n % pictures_->size()].data(), kWidth * 4, kWidth, kHeight);
      next += std::chrono::microseconds(1000000 / kFps);
      if (std::chrono::steady_clock::now() > next) ++late_;
      std::this_thread::sleep_until(next);
    }
  }
  std::shared_ptr<dc::p2p::DirectConnections> m_;
  const std::vector<dc::rtc::testkit::AccessUnit>* clip_;
  std::vector<std::shared_ptr<dc::rtc::NativeVideoSource>> raw_;
  const std::vector<std::vector<uint8_t>>* pictures_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> late_{0};
  std::thread thread_;
};

// Viewers count the access units they receive without decoding them (DC_BENCH_DECODE=1: they decode), so that
// eight of them do not crowd the host off the cores.
std::unique_ptr<dc::rtc::testkit::ViewerProcess> new_viewer() {
  std::vector<std::string> args = {"--codec", "h264", "--loopback"};
  const char* decode = std::getenv("DC_BENCH_DECODE");
  if (!(decode && std::string_view(decode) == "1")) args.push_back("--no-decode");
  return std::make_unique<dc::rtc::testkit::ViewerProcess>(args);
}

// (frames, key frames) each viewer received so far.
std::vector<std::pair<uint64_t, uint64_t>> frames_received(
    std::vector<std::unique_ptr<dc::rtc::testkit::ViewerProcess>>& procs) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (auto& p : procs) {
    auto r = p->report();
    out.emplace_back(r ? (*r)["frames"].get<uint64_t>() : 0, r ? (*r)["key_frames"].get<uint64_t>() : 0);
  }
  return out;
}

uint64_t video_bytes_sent(dc::rtc::PeerConnection& pc, ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
  auto stats = dc::rtc::testkit::wait_result<dc::rtc::Result<dc::rtc::Stats>>(
      [&](auto done) { pc.get_stats(sender, done); });
  uint64_t bytes = 0;
  if (stats) {
    for (const auto& o : stats.value().outbound) bytes += o.bytes_sent;
  }
  return bytes;
}

struct Figures {
  double cores = 0;
  double lowest_fps = 0;     // the viewer that received the fewest frames
  uint64_t most_key_frames = 0;  // the viewer that received the most key frames
  double mbps_per_viewer = 0;  // host's sent video, median over viewers
  std::map<std::string, double> threads;  // cores by thread name
  uint64_t late = 0;
};

// Host cores spent serving over the span once the viewers are connected and settled.
template <class Senders>
Figures measure(std::vector<std::unique_ptr<dc::rtc::testkit::ViewerProcess>>& procs, const Senders& senders,
                const Source& source) {
  std::this_thread::sleep_for(kSettle);
  Figures f;
  std::vector<uint64_t> bytes0;
  for (auto& [pc, sender] : senders) bytes0.push_back(video_bytes_sent(*pc, sender));
  const auto frames0 = frames_received(procs);
  const uint64_t late0 = source.late();
  const auto threads0 = thread_cpu_seconds();
  const double c0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSpan);
  const double c1 = process_cpu_seconds();
  const auto threads1 = thread_cpu_seconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.late = source.late() - late0;
  const auto frames1 = frames_received(procs);
  std::vector<double> mbps;
  size_t i = 0;
  for (auto& [pc, sender] : senders) mbps.push_back((video_bytes_sent(*pc, sender) - bytes0[i++]) * 8 / wall / 1e6);
  f.cores = (c1 - c0) / wall;
  for (const auto& [name, s] : threads1) {
    auto before = threads0.find(name);
    f.threads[name] = (s - (before == threads0.end() ? 0 : before->second)) / wall;
  }
  f.lowest_fps = procs.empty() ? 0 : 1e9;
  for (i = 0; i < procs.size(); ++i) {
    f.lowest_fps = std::min(f.lowest_fps, (frames1[i].first - frames0[i].first) / wall);
    f.most_key_frames = std::max(f.most_key_frames, frames1[i].second - frames0[i].second);
  }
  f.mbps_per_viewer = median(mbps);
  return f;
}

Figures passthrough_case(const std::vector<dc::rtc::testkit::AccessUnit>& clip, int viewers) {
  dc::backend::StreamInfo record;
  record.stream_id = "bench";
  record.host_key = "bench";
  record.p2p = true;
  dc::quality::Quality q;
  q.max_bitrate = 8000000;
  auto m = dc::p2p::start(dc::backend::BackendConfig::make("http://127.0.0.1:9"), record, q, 50);
  m->set_send_cap(q.max_bitrate);
  m->shared_encoder = true;
  std::vector<std::unique_ptr<dc::rtc::testkit::ViewerProcess>> procs;
  std::vector<std::pair<std::shared_ptr<dc::rtc::PeerConnection>, ::rtc::scoped_refptr<webrtc::RtpSenderInterface>>>
      senders;
  // Started together: each takes a second or two to load aiortc.
  for (int i = 0; i < viewers; ++i) procs.push_back(new_viewer());
  for (int i = 0; i < viewers; ++i) {
    auto offer = procs[i]->wait_for("offer", 30s);
    if (!offer) {
      std::fprintf(stderr, "o visualizador não mandou oferta\n");
      std::exit(1);
    }
    auto answer = dc::block_on(dc::Runtime::global().executor(),
                               dc::p2p::answer_offer(m, "v" + std::to_string(i), (*offer)["sdp"], std::nullopt));
    if (!answer.answer) {
      std::fprintf(stderr, "resposta falhou: %s\n", answer.error.c_str());
      std::exit(1);
    }
    procs[i]->send({{"type", "answer"}, {"sdp", answer.answer->sdp}});
  }
  {
    std::lock_guard lock(m->state_lock);
    for (auto& [id, peer] : m->state.peers) senders.emplace_back(peer.connection, peer.video_sender);
  }
  Figures f;
  {
    Source source(m, &clip, {}, nullptr);
    f = measure(procs, senders, source);
  }
  dc::p2p::shutdown(*m);
  return f;
}

struct OwnEncode {
  Figures figures;
  double lowest_sent_fps = 0;
  uint32_t lowest_sent_height = 0;
};

OwnEncode own_encode_case(const std::vector<std::vector<uint8_t>>& pictures, int viewers) {
  auto f = dc::rtc::Factory::get();
  std::vector<std::unique_ptr<dc::rtc::testkit::ViewerProcess>> procs;
  std::vector<dc::rtc::testkit::ServedViewer> served;
  std::vector<std::shared_ptr<dc::rtc::NativeVideoSource>> sources;
  std::vector<std::pair<std::shared_ptr<dc::rtc::PeerConnection>, ::rtc::scoped_refptr<webrtc::RtpSenderInterface>>>
      senders;
  for (int i = 0; i < viewers; ++i) procs.push_back(new_viewer());
  for (int i = 0; i < viewers; ++i) {
    sources.push_back(dc::rtc::NativeVideoSource::create(*f, kWidth, kHeight));
    auto track = dc::rtc::create_video_track(*f, "tela-" + std::to_string(i), *sources.back());
    served.push_back(dc::rtc::testkit::serve_viewer(*procs[i], f, track, nullptr, "H264", kBitrateKbps * 1000));
    // Starts at the stream's rate, as the pass-through viewers effectively do, not at libwebrtc's 300 kbit/s.
    (void)served.back().pc->set_bitrate(std::nullopt, kBitrateKbps * 1000, kBitrateKbps * 1000);
    senders.emplace_back(served.back().pc, served.back().video_sender);
  }
  OwnEncode out;
  {
    Source source(nullptr, nullptr, sources, &pictures);
    out.figures = measure(procs, senders, source);
    out.lowest_sent_fps = 1e9;
    out.lowest_sent_height = UINT32_MAX;
    for (auto& s : served) {
      auto stats = dc::rtc::testkit::wait_result<dc::rtc::Result<dc::rtc::Stats>>(
          [&](auto done) { s.pc->get_stats(s.video_sender, done); });
      if (!stats || stats.value().outbound.empty()) {
        out.lowest_sent_fps = 0;
        out.lowest_sent_height = 0;
        continue;
      }
      for (const auto& o : stats.value().outbound) {
        out.lowest_sent_fps = std::min(out.lowest_sent_fps, o.frames_per_second);
        out.lowest_sent_height = std::min(out.lowest_sent_height, o.frame_height);
      }
    }
  }
  for (auto& s : served) s.pc->close();
  return out;
}

void print(const char* name, double value, const char* unit) { std::printf("%s %.4g %s\n", name, value, unit); }

}  // namespace

int main() {
  dc::rtc::Factory::set_default_options({.loopback_only = true});
  const auto clip = encode_clip();
  double clip_bytes = 0;
  for (const auto& u : clip) clip_bytes += u.data.size();
  print("p2p_clip_bitrate", clip_bytes * 8 * kFps / clip.size() / 1e6, "Mbit/s");
  std::fflush(stdout);

  // DC_BENCH_QUICK=1: one round of 0 and 8 viewers, no own-encode case (for trying changes).
  const char* quick_env = std::getenv("DC_BENCH_QUICK");
  const bool quick = quick_env && std::string_view(quick_env) == "1";
  const int rounds = quick ? 1 : kRounds;
  const std::vector<int> counts = quick ? std::vector<int>{0, 8} : std::vector<int>{0, 1, 4, 8};
  std::vector<std::vector<Figures>> runs(counts.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < counts.size(); ++i) runs[i].push_back(passthrough_case(clip, counts[i]));
  }
  auto medians = [&](size_t i, auto get) {
    std::vector<double> v;
    for (const auto& r : runs[i]) v.push_back(get(r));
    return median(v);
  };
  char name[160];
  for (size_t i = 0; i < counts.size(); ++i) {
    const int n = counts[i];
    std::snprintf(name, sizeof name, "p2p_passthrough_%d_viewers_cpu", n);
    print(name, medians(i, [](const Figures& f) { return f.cores; }), "cores");
    std::snprintf(name, sizeof name, "p2p_passthrough_%d_viewers_source_late", n);
    print(name, medians(i, [](const Figures& f) { return static_cast<double>(f.late); }), "frames");
    if (n == 0) continue;
    std::vector<double> per;
    for (int round = 0; round < rounds; ++round) per.push_back((runs[i][round].cores - runs[0][round].cores) / n);
    std::snprintf(name, sizeof name, "p2p_passthrough_per_viewer_%d_cpu", n);
    print(name, median(per), "cores");
    std::snprintf(name, sizeof name, "p2p_passthrough_%d_viewers_lowest_received", n);
    print(name, medians(i, [](const Figures& f) { return f.lowest_fps; }), "fps");
    std::snprintf(name, sizeof name, "p2p_passthrough_%d_viewers_most_key_frames", n);
    print(name, medians(i, [](const Figures& f) { return static_cast<double>(f.most_key_frames); }), "frames");
    std::snprintf(name, sizeof name, "p2p_passthrough_%d_viewers_sent_per_viewer", n);
    print(name, medians(i, [](const Figures& f) { return f.mbps_per_viewer; }), "Mbit/s");
  }
  // Where the 8-viewer case's added time goes, per viewer.
  const size_t last = counts.size() - 1;
  std::map<std::string, std::vector<double>> per_thread;
  for (int round = 0; round < rounds; ++round) {
    std::map<std::string, double> added = runs[last][round].threads;
    for (const auto& [t, c] : runs[0][round].threads) added[t] -= c;
    for (const auto& [t, c] : added) per_thread[t].push_back(c / counts[last]);
  }
  for (const auto& [t, v] : per_thread) {
    const double m = median(v);
    if (m < 0.001) continue;
    std::snprintf(name, sizeof name, "p2p_passthrough_per_viewer_%d_thread_%s_cpu", counts[last], t.c_str());
    print(name, m, "cores");
  }
  std::fflush(stdout);
  if (quick) return 0;

  const auto pictures = draw_pictures();
  const auto own = own_encode_case(pictures, 4);
  const double base = medians(0, [](const Figures& f) { return f.cores; });
  print("p2p_own_encode_4_viewers_cpu", own.figures.cores, "cores");
  print("p2p_own_encode_per_viewer_cpu", (own.figures.cores - base) / 4, "cores");
  print("p2p_own_encode_4_viewers_lowest_received", own.figures.lowest_fps, "fps");
  print("p2p_own_encode_4_viewers_most_key_frames", static_cast<double>(own.figures.most_key_frames), "frames");
  print("p2p_own_encode_4_viewers_lowest_sent", own.lowest_sent_fps, "fps");
  print("p2p_own_encode_4_viewers_lowest_sent_height", own.lowest_sent_height, "px");
  print("p2p_own_encode_4_viewers_sent_per_viewer", own.figures.mbps_per_viewer, "Mbit/s");
  print("p2p_own_encode_4_viewers_source_late", static_cast<double>(own.figures.late), "frames");
  return 0;
}
