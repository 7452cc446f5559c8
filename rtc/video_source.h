// Video source for raw frames that libwebrtc encodes itself (VP8, or H.264 through OpenH264).
#pragma once

#include <cstdint>
#include <memory>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"

namespace dc::rtc {

class Factory;
class NativeTrackSource;

class NativeVideoSource {
 public:
  // Made on the factory's signalling thread; `screencast` keeps the resolution and lowers the frame rate
  // under load.
  static std::shared_ptr<NativeVideoSource> create(Factory& factory, uint32_t width, uint32_t height,
                                                   bool screencast = true);
  ~NativeVideoSource();

  // One BGRA frame (bytes B, G, R, A per pixel; `stride` bytes per row), converted to I420. A timestamp of
  // 0 stamps the current time (libwebrtc's microsecond clock). Returns false when the frame was not taken
  // (bad size, or dropped to meet what the encoder asks for).
  bool push_bgra(const uint8_t* pixels, int stride, int width, int height, int64_t timestamp_us = 0);
  // A frame already in libwebrtc's form.
  bool push_frame(const webrtc::VideoFrame& frame);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  ::rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> native() const;

 private:
  NativeVideoSource() = default;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  ::rtc::scoped_refptr<NativeTrackSource> source_;
};

}  // namespace dc::rtc
