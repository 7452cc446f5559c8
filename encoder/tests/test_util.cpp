/*
 * Makes repeatable synthetic frames and decodes H.264 output so tests can check frame count, size
 * and mean brightness. The frame makers depend only on their arguments, so the same index gives
 * the same bytes. Decoder sends data to libavcodec through decode or flush, and both finish in
 * receive, which stores the measurements. The two Scoped guards change process-wide state for
 * their lifetime, so tests that use them must not overlap.
 */
#include "encoder/tests/test_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "encoder/h264.h"
#include "gfx/dxgi.h"

namespace dc::encoder::testing {

namespace {
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

std::vector<uint8_t> nv12_frame(uint32_t w, uint32_t h, uint32_t index, uint32_t detail) {
  std::vector<uint8_t> f(nv12_frame_size(w, h));
  // mix maps 0 to 0, so index + 1 gives frame 0 a nonzero starting seed.
  uint64_t seed = mix(index + 1);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = f.data() + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      // Checkerboard of 16-pixel squares that moves 4 pixels left and 2 up per index: at x=12,
      // y=0, index 0 gives 60, while index 1 gives 16 / 16 = 1 and so 140.
      uint32_t base = ((x + index * 4) / 16 + (y + index * 2) / 16) % 2 ? 140 : 60;
      if (detail) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        base = std::min<uint32_t>(255, base + uint32_t((seed >> 56) % (detail + 1)));
      }
      row[x] = uint8_t(base);
    }
  }
  for (uint32_t y = 0; y < (h + 1) / 2; ++y) {
    uint8_t* row = f.data() + size_t{h} * w + size_t{y} * w;
    for (uint32_t x = 0; x < w; x += 2) {
      // Interleaved chroma: the first byte stays in 128..191 and the second in 65..128.
      row[x] = uint8_t(128 + ((x + index) % 64));
      row[x + 1] = uint8_t(128 - ((y + index) % 64));
    }
  }
  return f;
}

std::vector<uint8_t> bgra_frame(uint32_t w, uint32_t h, uint32_t stride, uint32_t index) {
  std::vector<uint8_t> f(size_t{stride} * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.data() + size_t{y} * stride + size_t{x} * 4;
      p[0] = uint8_t(x + index * 3);
      p[1] = uint8_t(y + index);
      p[2] = uint8_t((x ^ y) + index);
      p[3] = 255;
    }
  return f;
}

Decoder::Decoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  auto* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  ctx_ = ctx;
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

Decoder::~Decoder() {
  auto* ctx = static_cast<AVCodecContext*>(ctx_);
  avcodec_free_context(&ctx);
  auto* frame = static_cast<AVFrame*>(frame_);
  av_frame_free(&frame);
  auto* pkt = static_cast<AVPacket*>(packet_);
  av_packet_free(&pkt);
}

int Decoder::receive() {
  auto* ctx = static_cast<AVCodecContext*>(ctx_);
  auto* frame = static_cast<AVFrame*>(frame_);
  int n = 0;
  for (;;) {
    int r = avcodec_receive_frame(ctx, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) return -1;
    width_ = frame->width;
    height_ = frame->height;
    double sum = 0;
    // linesize can exceed the width, so rows are stepped by it and the padding stays out of the
    // mean.
    for (int y = 0; y < frame->height; ++y)
      for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
    luma_mean_ = sum / (double(frame->width) * frame->height);
    ++n;
  }
  return n;
}

int Decoder::decode(const std::vector<uint8_t>& unit) {
  auto* ctx = static_cast<AVCodecContext*>(ctx_);
  auto* pkt = static_cast<AVPacket*>(packet_);
  // av_new_packet also allocates the padding libavcodec requires after the data. The decoder keeps
  // its own reference, so the packet can be released right after sending and reused.
  if (av_new_packet(pkt, static_cast<int>(unit.size())) < 0) return -1;
  std::memcpy(pkt->data, unit.data(), unit.size());
  int r = avcodec_send_packet(ctx, pkt);
  av_packet_unref(pkt);
  if (r < 0) return -1;
  return receive();
}

int Decoder::flush() {
  // A null packet starts draining; after that the decoder takes no more units, so a later decode
  // returns -1.
  avcodec_send_packet(static_cast<AVCodecContext*>(ctx_), nullptr);
  return receive();
}

std::vector<int> nal_types(const std::vector<uint8_t>& unit) {
  std::vector<int> out;
  for (auto u : h264::split_nal_units(unit)) out.push_back(h264::nal_type(u));
  return out;
}

mf::EncoderEntry entry(const std::string& name, mf::TransformFaults faults) {
  auto m = gfx::machine_adapters();
  mf::EncoderEntry e;
  e.friendly_name = name;
  e.vendor = "VEN_1AF4&DEV_1050";
  if (!m.adapters.empty()) {
    auto luid = m.adapters[0].desc.adapter_luid;
    e.luid = mf::luid_blob(luid.low_part, luid.high_part);
  }
  e.faults = std::move(faults);
  return e;
}

ScopedRegistry::ScopedRegistry(std::vector<mf::EncoderEntry> entries) {
  // The lambda owns a copy of the entries. Destruction installs nullptr, not the registry that was
  // set before.
  mf::set_encoder_registry([entries] { return entries; });
}
ScopedRegistry::~ScopedRegistry() { mf::set_encoder_registry(nullptr); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before setenv can invalidate the pointer. An empty old_ means the variable was unset,
  // so the destructor removes it again.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}
ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

EncoderConfig config(uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate) {
  EncoderConfig c;
  c.width = w;
  c.height = h;
  c.fps = fps;
  c.bitrate = bitrate;
  return c;
}

}  // namespace dc::encoder::testing
