// Hardware-encoder path on the emulated adapter at 1080p: encode call latency, units inside the
// 40 ms window, BGRA->NV12 time, side by side with libwebrtc's OpenH264 on the same frames.
// The encoders are compared at matched output bit rates: OpenH264, asked for 6 Mbit/s as libwebrtc
// would, delivers much less on this content; the emulated hardware encoder's target is then moved
// until its output is within 10 % of OpenH264's (plain x264 gets the same target; its own rate control
// lands elsewhere), and every encoder's output rate is printed beside its times.
// Prints "name value unit" lines. Pinned to one CPU unless BENCH_ALL_CPUS is set.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libyuv/convert.h>

#include "encoder/windows.h"
#include "encoder_bench_openh264.h"
#include "encoder_bench_x264.h"
#include "gfx/d3d11.h"
#include "gfx/video_processor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kW = 1920, kH = 1080, kFps = 30, kBitrate = 6'000'000;
constexpr int kFrames = 300;

// Screen-like BGRA content: text-like rows on a light page, a window sliding across it.
void make_frame(std::vector<uint8_t>& bgra, int index) {
  for (uint32_t y = 0; y < kH; ++y) {
    uint8_t* row = bgra.data() + size_t{y} * kW * 4;
    const bool text_row = (y / 18) % 2 == 0 && (y % 18) < 12;
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t v = 240;
      if (text_row && ((x * 7 + y * 3 + (x / 9) * 13) % 11) < 4) v = 30;
      const int wx = (index * 12) % int(kW);
      if (int(x) >= wx && int(x) < wx + 600 && y > 200 && y < 700) v = uint8_t(90 + ((x + y + index) % 40));
      row[x * 4] = v;
      row[x * 4 + 1] = v;
      row[x * 4 + 2] = uint8_t(std::min(255, v + 10));
      row[x * 4 + 3] = 255;
    }
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double kbps(uint64_t bytes) { return double(bytes) * 8 / (double(kFrames) / kFps) / 1000; }

// OpenH264 over the whole sequence: call times and bytes out.
struct OpenH264Pass {
  bool ok = false;
  std::vector<double> ms;
  uint64_t bytes = 0;
};

OpenH264Pass run_openh264(std::vector<uint8_t>& bgra) {
  OpenH264Pass pass;
  bench::OpenH264 oh(kW, kH, kFps, kBitrate);
  if (!oh.ok()) return pass;
  std::vector<uint8_t> i420(size_t{kW} * kH * 3 / 2);
  uint8_t* y = i420.data();
  uint8_t* u = y + size_t{kW} * kH;
  uint8_t* v = u + size_t{kW} * kH / 4;
  for (int i = 0; i < kFrames; ++i) {
    make_frame(bgra, i);
    libyuv::ARGBToI420(bgra.data(), int(kW * 4), y, int(kW), u, int(kW / 2), v, int(kW / 2), int(kW), int(kH));
    auto t = Clock::now();
    int bytes = oh.encode(y, u, v, int64_t(i) * 1000 / kFps);
    pass.ms.push_back(ms_since(t));
    if (bytes > 0) pass.bytes += uint64_t(bytes);
  }
  pass.ok = true;
  return pass;
}

// The emulated hardware encoder over the whole sequence at `cfg`: its output in kbit/s (0 on failure).
double run_hardware(const dc::encoder::EncoderConfig& cfg, std::vector<uint8_t>& bgra, std::vector<uint8_t>& nv12,
                    std::vector<uint8_t>& scratch) {
  auto opened = dc::encoder::HardwareEncoder::open(cfg, std::nullopt);
  if (!opened) return 0;
  uint64_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    make_frame(bgra, i);
    dc::gfx::convert_bgra_to_nv12(bgra.data(), kW * 4, kW, kH, nv12.data(), kW, nv12.data() + size_t{kW} * kH, kW, kW,
                                  kH, scratch);
    auto r = (*opened.value()).encode_nv12(nv12, uint64_t(i) * 1'000'000 / kFps, false);
    if (!r) return 0;
    for (auto& u : r.value()) bytes += u.data.size();
  }
  return kbps(bytes);
}

}  // namespace

int main() {
  if (!std::getenv("BENCH_ALL_CPUS")) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof(set), &set);
  }
  std::vector<uint8_t> bgra(size_t{kW} * kH * 4);
  std::vector<uint8_t> nv12(dc::encoder::nv12_frame_size(kW, kH));
  std::vector<uint8_t> scratch;

  // First OpenH264 at libwebrtc's target; what it delivers is the output the x264 encoders are tuned to.
  const OpenH264Pass oh = run_openh264(bgra);
  const double matched = oh.ok && oh.bytes > 0 ? kbps(oh.bytes) : kBitrate / 1000.0;
  if (!oh.ok) std::fprintf(stderr, "openh264 indisponível: x264 no alvo de %u kbit/s\n", kBitrate / 1000);

  dc::encoder::EncoderConfig cfg;
  cfg.width = kW;
  cfg.height = kH;
  cfg.fps = kFps;
  cfg.bitrate = uint32_t(matched * 1000);
  // The emulated encoder's output follows its target loosely on easy content: a few passes move the
  // target until the output is within 10 % of OpenH264's; plain x264 keeps the target found here.
  for (int pass = 0; pass < 5; ++pass) {
    const double out = run_hardware(cfg, bgra, nv12, scratch);
    std::fprintf(stderr, "x264: alvo %u kbit/s, saída %.0f kbit/s (procurando %.0f)\n", cfg.bitrate / 1000, out, matched);
    if (out <= 0 || std::abs(out - matched) <= matched * 0.1) break;
    cfg.bitrate = uint32_t(std::clamp(double(cfg.bitrate) * matched / out, 100'000.0, 50'000'000.0));
  }
  auto opened = dc::encoder::HardwareEncoder::open(cfg, std::nullopt);
  if (!opened) {
    std::fprintf(stderr, "encoder: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto& enc = *opened.value();

  auto device = dc::gfx::Device::create_default();
  if (!device) return 1;
  auto gpu_opened = dc::encoder::HardwareEncoder::with_gpu_input(cfg, 0, device.value());
  if (!gpu_opened) {
    std::fprintf(stderr, "gpu encoder: %s\n", gpu_opened.error().text().c_str());
    return 1;
  }
  auto& gpu_enc = *gpu_opened.value();
  dc::gfx::Texture2DDesc td;
  td.width = kW;
  td.height = kH;
  td.bind_flags = dc::gfx::kBindShaderResource | dc::gfx::kBindRenderTarget;
  auto texture = device.value()->create_texture_2d(td);
  if (!texture) return 1;
  bench::PlainX264 plain(kW, kH, kFps, int(cfg.bitrate));

  std::vector<double> convert_ms, encode_ms, gpu_ms, plain_ms;
  int in_window = 0, units = 0;
  uint64_t x264_bytes = 0, plain_bytes = 0;

  for (int i = 0; i < kFrames; ++i) {
    make_frame(bgra, i);
    auto t0 = Clock::now();
    dc::gfx::convert_bgra_to_nv12(bgra.data(), kW * 4, kW, kH, nv12.data(), kW, nv12.data() + size_t{kW} * kH, kW, kW,
                                  kH, scratch);
    convert_ms.push_back(ms_since(t0));

    auto t1 = Clock::now();
    auto r = enc.encode_nv12(nv12, uint64_t(i) * 1'000'000 / kFps, false);
    encode_ms.push_back(ms_since(t1));
    if (!r) {
      std::fprintf(stderr, "encode: %s\n", r.error().text().c_str());
      return 1;
    }
    for (auto& u : r.value()) {
      ++units;
      x264_bytes += u.data.size();
      if (u.timestamp_us == uint64_t(i) * 1'000'000 / kFps) ++in_window;
    }

    {
      std::lock_guard lock(device.value()->multithread()->mutex());
      device.value()->immediate_context().update_subresource(*texture.value(), 0, nullptr, bgra.data(), kW * 4);
    }
    auto t3 = Clock::now();
    auto g = gpu_enc.encode_texture(texture.value(), kW, kH, uint64_t(i) * 1'000'000 / kFps, false, nullptr);
    gpu_ms.push_back(ms_since(t3));
    if (!g) {
      std::fprintf(stderr, "gpu encode: %s\n", g.error().text().c_str());
      return 1;
    }

    if (plain.ok()) {
      auto t4 = Clock::now();
      int bytes = plain.encode(nv12.data(), i);
      plain_ms.push_back(ms_since(t4));
      if (bytes > 0) plain_bytes += uint64_t(bytes);
    }
  }
  std::printf("bgra_to_nv12_1080p_p50 %.3f ms\n", percentile(convert_ms, 0.5));
  std::printf("bgra_to_nv12_1080p_p95 %.3f ms\n", percentile(convert_ms, 0.95));
  std::printf("hw_encoder_x264_call_1080p_p50 %.2f ms\n", percentile(encode_ms, 0.5));
  std::printf("hw_encoder_x264_call_1080p_p95 %.2f ms\n", percentile(encode_ms, 0.95));
  std::printf("hw_encoder_x264_units_in_window %.1f %%\n", 100.0 * in_window / kFrames);
  std::printf("hw_encoder_x264_units %d count\n", units);
  std::printf("hw_encoder_x264_output %.0f kbit/s\n", kbps(x264_bytes));
  std::printf("hw_encoder_gpu_input_call_1080p_p50 %.2f ms\n", percentile(gpu_ms, 0.5));
  std::printf("hw_encoder_gpu_input_call_1080p_p95 %.2f ms\n", percentile(gpu_ms, 0.95));
  if (plain.ok()) {
    std::printf("plain_x264_encode_1080p_p50 %.2f ms\n", percentile(plain_ms, 0.5));
    std::printf("plain_x264_encode_1080p_p95 %.2f ms\n", percentile(plain_ms, 0.95));
    std::printf("plain_x264_output %.0f kbit/s\n", kbps(plain_bytes));
  }
  if (oh.ok) {
    std::printf("openh264_encode_1080p_p50 %.2f ms\n", percentile(oh.ms, 0.5));
    std::printf("openh264_encode_1080p_p95 %.2f ms\n", percentile(oh.ms, 0.95));
    std::printf("openh264_output %.0f kbit/s\n", kbps(oh.bytes));
    std::printf("openh264_target_bitrate %u kbit/s\n", kBitrate / 1000);
  }
  std::printf("matched_output_bitrate %.0f kbit/s\n", matched);
  std::printf("x264_target_bitrate %u kbit/s\n", cfg.bitrate / 1000);
  return 0;
}
