/*
 * Supplies WebRTC with its video encoders and lets one H.264 encoder serve both raw and already
 * encoded frames. The factory lists the formats and creates an encoder by codec name. For H.264 it
 * returns a wrapper that looks at each frame's buffer and sends it to a pass-through or a software
 * backend, created when first needed. The wrapper remembers the codec settings, callback and
 * rates, so a backend created in mid-stream starts in the current state. InitEncode has to come
 * before Encode.
 */
#include "rtc/encoder_factory.h"

#include <optional>

#include "absl/strings/match.h"
#include "media/base/codec.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc/encoded_source.h"
#include "rtc/passthrough_encoder.h"

namespace dc::rtc {
namespace {

class H264Encoder : public webrtc::VideoEncoder {
 public:
  explicit H264Encoder(webrtc::SdpVideoFormat format) : format_(std::move(format)) {}
  ~H264Encoder() override { Release(); }

  // Only stored here; it reaches the software backend when software() creates one.
  void SetFecControllerOverride(webrtc::FecControllerOverride* o) override { fec_ = o; }

  int InitEncode(const webrtc::VideoCodec* codec, const webrtc::VideoEncoder::Settings& settings) override {
    if (!codec) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // Copied because a backend may be created long after this call returns.
    codec_ = *codec;
    settings_.emplace(settings);
    // Backends initialised earlier are initialised again with the new settings.
    int result = WEBRTC_VIDEO_CODEC_OK;
    if (passthrough_) passthrough_->InitEncode(codec, settings);
    if (software_) {
      software_->Release();
      result = software_->InitEncode(codec, settings);
      // A backend that failed to initialise is dropped, so the next raw frame tries a new one.
      if (result != WEBRTC_VIDEO_CODEC_OK) software_.reset();
    }
    return result;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    if (passthrough_) passthrough_->RegisterEncodeCompleteCallback(callback);
    if (software_) software_->RegisterEncodeCompleteCallback(callback);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // The settings, rates and callback are kept, so a later Encode can build its backend again from
  // them.
  int32_t Release() override {
    if (passthrough_) passthrough_->Release();
    if (software_) software_->Release();
    passthrough_.reset();
    software_.reset();
    active_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if (!settings_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    // The choice is made for each frame, so a track may switch between encoded and raw sources
    // without a new encoder. The backend not in use stays alive for a switch back.
    bool encoded = EncodedFrameBuffer::from(frame.video_frame_buffer().get()) != nullptr;
    webrtc::VideoEncoder* backend = encoded ? passthrough() : software();
    if (!backend) return WEBRTC_VIDEO_CODEC_ERROR;
    active_ = backend;
    return backend->Encode(frame, types);
  }

  // Both backends get the rates, including the idle one, so a switch continues at the current
  // target. The copy serves backends created later.
  void SetRates(const RateControlParameters& parameters) override {
    rates_ = parameters;
    if (passthrough_) passthrough_->SetRates(parameters);
    if (software_) software_->SetRates(parameters);
  }

  // This report and the two below go only to an existing software backend and are not stored, so
  // one created later starts without them.
  void OnPacketLossRateUpdate(float rate) override {
    if (software_) software_->OnPacketLossRateUpdate(rate);
  }
  void OnRttUpdate(int64_t rtt_ms) override {
    if (software_) software_->OnRttUpdate(rtt_ms);
  }
  void OnLossNotification(const LossNotification& n) override {
    if (software_) software_->OnLossNotification(n);
  }

  EncoderInfo GetEncoderInfo() const override {
    // active_ is only compared here, never dereferenced. Before the first frame it is null and the
    // pass-through info applies, which needs no instance.
    if (active_ && active_ == software_.get()) {
      EncoderInfo info = software_->GetEncoderInfo();
      // For an encoder without this flag, libwebrtc converts native frames through ToI420, which
      // for an encoded unit yields a black picture.
      info.supports_native_handle = true;  // so that encoded frames still reach us after a switch
      return info;
    }
    return PassthroughEncoder::info();
  }

 private:
  // Dereferences settings_, so it may be called only after InitEncode; Encode checks this for both
  // backends.
  webrtc::VideoEncoder* passthrough() {
    if (!passthrough_) {
      passthrough_ = std::make_unique<PassthroughEncoder>();
      passthrough_->InitEncode(&codec_, *settings_);
      passthrough_->RegisterEncodeCompleteCallback(callback_);
      if (rates_) passthrough_->SetRates(*rates_);
    }
    return passthrough_.get();
  }

  webrtc::VideoEncoder* software() {
    if (!software_) {
      // The webrtc:: qualifier matters: plain H264Encoder would name this wrapper class.
      auto encoder = webrtc::H264Encoder::Create(cricket::VideoCodec(format_));
      if (!encoder) return nullptr;
      if (fec_) encoder->SetFecControllerOverride(fec_);
      if (encoder->InitEncode(&codec_, *settings_) != WEBRTC_VIDEO_CODEC_OK) return nullptr;
      encoder->RegisterEncodeCompleteCallback(callback_);
      if (rates_) encoder->SetRates(*rates_);
      // Stored only after a successful InitEncode, so software_ never holds an unusable encoder
      // and a failure is tried again on the next raw frame.
      software_ = std::move(encoder);
    }
    return software_.get();
  }

  webrtc::SdpVideoFormat format_;
  webrtc::VideoCodec codec_{};
  std::optional<webrtc::VideoEncoder::Settings> settings_;
  std::optional<RateControlParameters> rates_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  webrtc::FecControllerOverride* fec_ = nullptr;
  std::unique_ptr<PassthroughEncoder> passthrough_;
  std::unique_ptr<webrtc::VideoEncoder> software_;
  webrtc::VideoEncoder* active_ = nullptr;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> make_h264_encoder(const webrtc::SdpVideoFormat& format) {
  return std::make_unique<H264Encoder>(format);
}

// VP8 goes first, and the list order serves as the default codec preference. The H.264 part adds
// one entry per supported profile and packetization mode, or none when libwebrtc is built without
// H.264.
std::vector<webrtc::SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() const {
  std::vector<webrtc::SdpVideoFormat> formats;
  formats.emplace_back(cricket::kVp8CodecName);
  for (auto& f : webrtc::SupportedH264Codecs()) formats.push_back(f);
  return formats;
}

// Names are matched without regard to case, and an unknown one gives null. Only the H.264 encoder
// recognises already encoded frames; its format parameters are passed on for the software backend.
std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& format) {
  if (absl::EqualsIgnoreCase(format.name, cricket::kVp8CodecName)) return webrtc::VP8Encoder::Create();
  if (absl::EqualsIgnoreCase(format.name, cricket::kH264CodecName)) return make_h264_encoder(format);
  return nullptr;
}

}  // namespace dc::rtc
