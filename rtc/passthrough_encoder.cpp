/*
 * Hands video that is already H.264 encoded to libwebrtc as if it had just been encoded here. Each
 * frame's buffer carries one encoded unit and a control object for its producer. Encode passes the
 * unit on, while bitrate targets and key frame requests go back through the control. Sequence
 * numbers reveal lost units; after a gap, a failed send or a change of source, delta frames are
 * held back until a key frame arrives.
 */
#include "rtc/passthrough_encoder.h"

#include <algorithm>

#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/time_utils.h"

namespace dc::rtc {
namespace {
// While a requested key frame has not come, the producer is asked again at this interval.
constexpr int64_t kAskAgainMs = 500;
}  // namespace

PassthroughEncoder::~PassthroughEncoder() { Release(); }

int PassthroughEncoder::InitEncode(const webrtc::VideoCodec* codec_settings, const webrtc::VideoEncoder::Settings&) {
  if (codec_settings) screencast_ = codec_settings->mode == webrtc::VideoCodecMode::kScreensharing;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t PassthroughEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t PassthroughEncoder::Release() {
  // Withdraws this encoder's rate target while the control is still held, so the producer no
  // longer counts it.
  if (control_) control_->clear_rate(this);
  control_ = nullptr;
  last_sequence_.reset();
  waiting_for_key_ = true;
  return WEBRTC_VIDEO_CODEC_OK;
}

void PassthroughEncoder::attach(EncodedSourceControl* control) {
  // Called for each frame, so the usual case must keep the sequence and key frame state. A
  // different control means another stream, whose deltas cannot build on earlier units.
  if (control_.get() == control) return;
  if (control_) control_->clear_rate(this);
  control_ = ::rtc::scoped_refptr<EncodedSourceControl>(control);
  last_sequence_.reset();
  waiting_for_key_ = true;
  // SetRates may have run before the first frame brought a control; the stored target is delivered
  // now.
  if (rate_) control_->set_rate(this, *rate_);
}

void PassthroughEncoder::ask_for_key_frame(int64_t now_ms) {
  // Zero means no request is pending, so the next one goes out at once. After asking at 1000 ms, a
  // call at 1400 is skipped and one at 1500 asks again.
  if (last_ask_ms_ != 0 && now_ms - last_ask_ms_ < kAskAgainMs) return;
  last_ask_ms_ = now_ms;
  ++key_frame_requests_;
  control_->request_key_frame();
}

int32_t PassthroughEncoder::Encode(const webrtc::VideoFrame& frame,
                                   const std::vector<webrtc::VideoFrameType>* frame_types) {
  if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  const EncodedFrameBuffer* unit = EncodedFrameBuffer::from(frame.video_frame_buffer().get());
  if (!unit) return WEBRTC_VIDEO_CODEC_ERROR;
  attach(unit->control());

  int64_t now_ms = ::rtc::TimeMillis();
  if (frame_types &&
      std::any_of(frame_types->begin(), frame_types->end(),
                  [](webrtc::VideoFrameType t) { return t == webrtc::VideoFrameType::kVideoFrameKey; })) {
    if (!key_requested_) last_ask_ms_ = 0;  // a new request is passed on at once
    key_requested_ = true;
  }
  // Anything but the direct successor counts as a gap: after 7, both 9 and a repeated 7 do.
  if (last_sequence_ && unit->sequence() != *last_sequence_ + 1) {
    if (!waiting_for_key_) last_ask_ms_ = 0;
    waiting_for_key_ = true;
  }
  last_sequence_ = unit->sequence();

  if (unit->key_frame()) {
    waiting_for_key_ = false;
    key_requested_ = false;
    last_ask_ms_ = 0;
  } else {
    // A request by the receiver alone does not stop the stream: the deltas still decode, so they
    // are sent while the key frame is awaited.
    if (waiting_for_key_ || key_requested_) ask_for_key_frame(now_ms);
    if (waiting_for_key_) {
      // A delta frame after a gap would only decode into garbage.
      ++frames_held_back_;
      callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
  }

  webrtc::EncodedImage image;
  // The image shares the unit's data; the timestamps come from the frame, so the time spent in the
  // producer's encoder does not shift them.
  image.SetEncodedData(unit->data());
  image._encodedWidth = static_cast<uint32_t>(unit->width());
  image._encodedHeight = static_cast<uint32_t>(unit->height());
  image.SetTimestamp(frame.timestamp());
  image.ntp_time_ms_ = frame.ntp_time_ms();
  image.capture_time_ms_ = frame.render_time_ms();
  image.rotation_ = frame.rotation();
  image._frameType = unit->key_frame() ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image.content_type_ = screencast_ ? webrtc::VideoContentType::SCREENSHARE : webrtc::VideoContentType::UNSPECIFIED;
  image.timing_.flags = webrtc::VideoSendTiming::kInvalid;

  webrtc::CodecSpecificInfo info;
  info.codecType = webrtc::kVideoCodecH264;
  info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
  info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
  info.codecSpecific.H264.base_layer_sync = false;
  info.codecSpecific.H264.idr_frame = unit->key_frame();

  auto result = callback_->OnEncodedImage(image, &info);
  if (result.error != webrtc::EncodedImageCallback::Result::OK) {
    // Not sent (the sender refuses while its encoding is inactive): the deltas after it would not decode.
    // An error code here would make libwebrtc give this encoder up for good.
    if (!waiting_for_key_) last_ask_ms_ = 0;
    waiting_for_key_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  ++frames_sent_;
  return WEBRTC_VIDEO_CODEC_OK;
}

void PassthroughEncoder::SetRates(const RateControlParameters& parameters) {
  // Kept even without a control, so that attach can pass it on later.
  rate_ = RateTarget{parameters.bitrate.get_sum_bps(), parameters.framerate_fps};
  if (control_) control_->set_rate(this, *rate_);
}

webrtc::VideoEncoder::EncoderInfo PassthroughEncoder::info() {
  EncoderInfo info;
  // Lets frames arrive with their own buffer type instead of being converted to raw pixels, which
  // Encode could not use.
  info.supports_native_handle = true;
  info.has_trusted_rate_controller = true;
  info.is_hardware_accelerated = true;
  // Encoded units cannot be resized here, so quality-based scaling stays off.
  info.scaling_settings = ScalingSettings(ScalingSettings::kOff);
  info.implementation_name = "passthrough";
  info.supports_simulcast = false;
  return info;
}

webrtc::VideoEncoder::EncoderInfo PassthroughEncoder::GetEncoderInfo() const { return info(); }

}  // namespace dc::rtc
