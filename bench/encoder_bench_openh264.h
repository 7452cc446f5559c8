// OpenH264 (as built into libwebrtc) encoding NV12 frames; kept apart from x264's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

class OpenH264 {
 public:
  OpenH264(int width, int height, int fps, int bitrate);
  ~OpenH264();
  bool ok() const { return encoder_ != nullptr; }
  // Encodes one I420 frame; returns the bytes written, -1 on failure.
  int encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t timestamp_ms);

 private:
  void* encoder_ = nullptr;
  int width_, height_;
};

}  // namespace bench
