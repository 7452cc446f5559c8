/*
 * Wraps already encoded video units as native WebRTC frames and collects feedback from the
 * encoders that receive them. EncodedVideoSource checks a unit, wraps it in an EncodedFrameBuffer
 * with a sequence number and hands it to EncodedTrackSource, which fixes its timestamp and
 * broadcasts it. Each buffer also carries a reference to the source's EncodedSourceControl,
 * through which encoders can report rates and ask for key frames back to the producer.
 */
#include "rtc/encoded_source.h"

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc/factory.h"
#include "rtc_base/time_utils.h"

namespace dc::rtc {

// The pointer serves only as a key and is never dereferenced. A second report from the same
// encoder replaces its first.
void EncodedSourceControl::set_rate(const void* encoder, RateTarget rate) {
  std::lock_guard lock(mutex_);
  rates_[encoder] = rate;
}

// An entry left behind would keep counting in rate_target(), so an encoder that goes away has to
// be cleared. An unknown key is ignored.
void EncodedSourceControl::clear_rate(const void* encoder) {
  std::lock_guard lock(mutex_);
  rates_.erase(encoder);
}

std::optional<RateTarget> EncodedSourceControl::rate_target() const {
  std::lock_guard lock(mutex_);
  std::optional<RateTarget> lowest;
  for (const auto& [_, rate] : rates_) {
    // Zero entries don't take part: reports of 0, 2500000 and 800000 give 800000, and zeros alone
    // give no target. The frame rate comes from the winning entry and is not minimised separately.
    if (rate.bitrate_bps == 0) continue;
    if (!lowest || rate.bitrate_bps < lowest->bitrate_bps) lowest = rate;
  }
  return lowest;
}

EncodedFrameBuffer::EncodedFrameBuffer(::rtc::scoped_refptr<webrtc::EncodedImageBuffer> data, bool key_frame,
                                       uint64_t sequence, int width, int height,
                                       ::rtc::scoped_refptr<EncodedSourceControl> control)
    : data_(std::move(data)),
      key_frame_(key_frame),
      sequence_(sequence),
      width_(width),
      height_(height),
      control_(std::move(control)) {}

// The result is a borrowed pointer, valid only while the caller's frame keeps the buffer alive.
const EncodedFrameBuffer* EncodedFrameBuffer::from(const webrtc::VideoFrameBuffer* buffer) {
  if (!buffer || buffer->type() != Type::kNative) return nullptr;
  // The only native buffers in this process are ours; the tag guards against a stranger.
  auto* ours = static_cast<const EncodedFrameBuffer*>(buffer);
  return ours->magic_ == kMagic ? ours : nullptr;
}

::rtc::scoped_refptr<webrtc::I420BufferInterface> EncodedFrameBuffer::ToI420() {
  auto black = webrtc::I420Buffer::Create(width_, height_);
  webrtc::I420Buffer::SetBlack(black.get());
  return black;
}

class EncodedTrackSource : public ::rtc::AdaptedVideoTrackSource {
 public:
  // An alignment of 1 puts no constraint on the frame size. Frames go straight to OnFrame without
  // AdaptFrame, so no scaling or frame dropping is applied to the encoded units here.
  EncodedTrackSource() : ::rtc::AdaptedVideoTrackSource(1) {}
  // libwebrtc drops a frame whose capture millisecond is not after the previous frame's, and the pass-through
  // encoder then waits for a key frame: two units pushed within one millisecond (a producer catching up)
  // get times one millisecond apart.
  void deliver(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int64_t capture_time_us) {
    std::lock_guard lock(mutex_);
    // With a last time of 5000400 us, a unit at 5000900 falls in the same millisecond, 5000, and
    // is moved to 5001000. A time that goes backwards is moved in the same way. The lock covers
    // OnFrame too, so frames leave in timestamp order.
    if (last_us_ && capture_time_us / 1000 <= *last_us_ / 1000) capture_time_us = (*last_us_ / 1000 + 1) * 1000;
    last_us_ = capture_time_us;
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(std::move(buffer))
                .set_timestamp_us(capture_time_us)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  std::mutex mutex_;
  // Holds the adjusted time, not the one passed in, so a run of close units keeps moving forward.
  // Empty until the first frame, whose time passes unchanged.
  std::optional<int64_t> last_us_;
};

std::shared_ptr<EncodedVideoSource> EncodedVideoSource::create(Factory& factory, uint32_t width, uint32_t height) {
  std::shared_ptr<EncodedVideoSource> self(new EncodedVideoSource());
  // This size is only what width() and height() report; each pushed frame carries its own.
  self->width_ = width;
  self->height_ = height;
  self->control_ = ::rtc::make_ref_counted<EncodedSourceControl>();
  self->source_ = factory.on_signaling([] { return ::rtc::make_ref_counted<EncodedTrackSource>(); });
  return self;
}

EncodedVideoSource::~EncodedVideoSource() = default;

SharedAccessUnit share_access_unit(std::span<const uint8_t> access_unit) {
  return webrtc::EncodedImageBuffer::Create(access_unit.data(), access_unit.size());
}

bool EncodedVideoSource::push_frame(std::span<const uint8_t> access_unit, uint32_t width, uint32_t height,
                                    int64_t capture_time_us, bool is_delta, bool) {
  // Checked before the copy, so a rejected unit costs no allocation.
  if (access_unit.empty() || width == 0 || height == 0) return false;
  return push_shared(share_access_unit(access_unit), width, height, capture_time_us, is_delta);
}

bool EncodedVideoSource::push_shared(SharedAccessUnit data, uint32_t width, uint32_t height, int64_t capture_time_us,
                                     bool is_delta) {
  // A rejected unit uses up no sequence number and is not counted in pushed_.
  if (!data || data->size() == 0 || width == 0 || height == 0) return false;
  auto buffer = ::rtc::make_ref_counted<EncodedFrameBuffer>(std::move(data), !is_delta, control_->next_sequence(),
                                                            static_cast<int>(width), static_cast<int>(height),
                                                            control_);
  source_->deliver(std::move(buffer), capture_time_us != 0 ? capture_time_us : ::rtc::TimeMicros());
  pushed_.fetch_add(1);
  return true;
}

::rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> EncodedVideoSource::native() const { return source_; }

}  // namespace dc::rtc
