// H.264 producer for tests and benchmarks: libx264 (ultrafast, zerolatency, baseline), Annex-B access units
// with SPS/PPS before every IDR. Kept apart from every libwebrtc header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace dc::rtc::testkit {

struct AccessUnit {
  std::vector<uint8_t> data;
  bool key = false;
};

class X264Producer {
 public:
  X264Producer(int width, int height, int fps, int bitrate_kbps);
  ~X264Producer();
  X264Producer(const X264Producer&) = delete;
  X264Producer& operator=(const X264Producer&) = delete;

  // Encodes one I420 picture (tightly packed planes); `force_key` makes it an IDR.
  std::optional<AccessUnit> encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, bool force_key);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_;
  int height_;
};

}  // namespace dc::rtc::testkit
