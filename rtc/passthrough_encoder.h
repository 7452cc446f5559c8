// Video encoder that sends the access units of an encoded video source unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "api/scoped_refptr.h"
#include "api/video_codecs/video_encoder.h"
#include "rtc/encoded_source.h"

namespace dc::rtc {

// libwebrtc drops frames before the encoder without telling it and forgets key-frame requests after each
// Encode(): this encoder remembers requests, watches the source's sequence numbers, and after any gap
// (or before the first key frame) holds back delta frames and asks the producer for a key frame.
class PassthroughEncoder : public webrtc::VideoEncoder {
 public:
  PassthroughEncoder() = default;
  ~PassthroughEncoder() override;

  int InitEncode(const webrtc::VideoCodec* codec_settings, const webrtc::VideoEncoder::Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

  static EncoderInfo info();

  // Counters for tests and statistics.
  uint64_t frames_sent() const { return frames_sent_; }
  uint64_t frames_held_back() const { return frames_held_back_; }
  uint64_t key_frame_requests() const { return key_frame_requests_; }

 private:
  void attach(EncodedSourceControl* control);
  void ask_for_key_frame(int64_t now_ms);

  webrtc::EncodedImageCallback* callback_ = nullptr;
  bool screencast_ = true;
  ::rtc::scoped_refptr<EncodedSourceControl> control_;
  std::optional<RateTarget> rate_;
  std::optional<uint64_t> last_sequence_;
  bool waiting_for_key_ = true;      // no key frame since start or since a gap
  bool key_requested_ = false;       // the connection asked and no key frame went out yet
  int64_t last_ask_ms_ = 0;
  uint64_t frames_sent_ = 0;
  uint64_t frames_held_back_ = 0;
  uint64_t key_frame_requests_ = 0;
};

}  // namespace dc::rtc
