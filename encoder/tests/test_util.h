// Shared helpers of the encoder tests: frame makers, a libavcodec decoder, registry and environment guards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoder/mf/transform.h"
#include "encoder/windows.h"

namespace dc::encoder::testing {

// NV12 frame with moving content; `detail` 0..255 adds that much pseudo-random texture.
std::vector<uint8_t> nv12_frame(uint32_t w, uint32_t h, uint32_t index, uint32_t detail);
// BGRA frame (rows of `stride` bytes) with moving content.
std::vector<uint8_t> bgra_frame(uint32_t w, uint32_t h, uint32_t stride, uint32_t index);

// Decodes Annex-B access units with libavcodec's H.264 decoder.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  // Frames that came out for this unit; -1 on a decoding error.
  int decode(const std::vector<uint8_t>& unit);
  int flush();
  int width() const { return width_; }
  int height() const { return height_; }
  // Mean of the luma plane of the last decoded frame.
  double last_luma_mean() const { return luma_mean_; }

 private:
  int receive();
  void* ctx_ = nullptr;
  void* frame_ = nullptr;
  void* packet_ = nullptr;
  int width_ = 0, height_ = 0;
  double luma_mean_ = 0;
};

// NAL unit types of an access unit, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& unit);

// One emulated encoder tied to the builtin adapter, with the given faults.
mf::EncoderEntry entry(const std::string& name, mf::TransformFaults faults = {});

class ScopedRegistry {
 public:
  explicit ScopedRegistry(std::vector<mf::EncoderEntry> entries);
  ~ScopedRegistry();
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

EncoderConfig config(uint32_t w, uint32_t h, uint32_t fps = 30, uint32_t bitrate = 4'000'000);

}  // namespace dc::encoder::testing
