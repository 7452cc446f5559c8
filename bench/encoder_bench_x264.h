// Plain libx264 with the emulated transform's settings, to show what the transform adds.
#pragma once

#include <cstdint>

namespace bench {

class PlainX264 {
 public:
  PlainX264(int width, int height, int fps, int bitrate);
  ~PlainX264();
  bool ok() const { return encoder_ != nullptr; }
  // Encodes one packed NV12 frame; returns the bytes written, -1 on failure.
  int encode(const uint8_t* nv12, int64_t pts);

 private:
  void* encoder_ = nullptr;
  int width_, height_;
};

}  // namespace bench
