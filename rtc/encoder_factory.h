// Video encoders of the factory: libwebrtc's VP8 and H.264 (OpenH264), and the pass-through encoder for
// pre-encoded H.264. An H.264 encoder picks its backend per frame: frames of an encoded source go out
// unchanged, raw frames go through OpenH264.
#pragma once

#include <memory>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace dc::rtc {

class VideoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;
};

// The H.264 encoder handed out by the factory (exposed for tests).
std::unique_ptr<webrtc::VideoEncoder> make_h264_encoder(const webrtc::SdpVideoFormat& format);

}  // namespace dc::rtc
