/*
 * Feeds raw or ready-made video frames into libwebrtc as a local, live track source. A push goes
 * from the public wrapper to the native source, which asks libwebrtc's adapter whether the frame
 * is wanted and at what size, crops and scales it if needed, and broadcasts it to the sinks. A
 * false result can therefore mean a dropped frame as well as bad input.
 */
#include "rtc/video_source.h"

#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc/factory.h"
#include "rtc_base/time_utils.h"

namespace dc::rtc {

class NativeTrackSource : public ::rtc::AdaptedVideoTrackSource {
 public:
  // The 2 is the alignment of adapted sizes: even widths and heights suit I420, whose colour
  // planes have half the resolution.
  explicit NativeTrackSource(bool screencast) : ::rtc::AdaptedVideoTrackSource(2), screencast_(screencast) {}

  bool push_bgra(const uint8_t* pixels, int stride, int width, int height, int64_t timestamp_us) {
    int out_w, out_h, crop_w, crop_h, crop_x, crop_y;
    // The adapter runs before the conversion, so a frame it drops costs no pixel work.
    if (!AdaptFrame(width, height, timestamp_us, &out_w, &out_h, &crop_w, &crop_h, &crop_x, &crop_y)) return false;
    auto full = webrtc::I420Buffer::Create(width, height);
    // libyuv's "ARGB" is B, G, R, A in memory.
    if (libyuv::ARGBToI420(pixels, stride, full->MutableDataY(), full->StrideY(), full->MutableDataU(),
                           full->StrideU(), full->MutableDataV(), full->StrideV(), width, height) != 0) {
      return false;
    }
    ::rtc::scoped_refptr<webrtc::I420Buffer> buffer = full;
    // A 1920x1080 frame wanted at 960x540 gets a second buffer; one wanted unchanged goes out in
    // the first.
    if (out_w != width || out_h != height || crop_w != width || crop_h != height) {
      buffer = webrtc::I420Buffer::Create(out_w, out_h);
      buffer->CropAndScaleFrom(*full, crop_x, crop_y, crop_w, crop_h);
    }
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_timestamp_us(timestamp_us)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
    return true;
  }

  bool push_frame(const webrtc::VideoFrame& frame) {
    int out_w, out_h, crop_w, crop_h, crop_x, crop_y;
    if (!AdaptFrame(frame.width(), frame.height(), frame.timestamp_us(), &out_w, &out_h, &crop_w, &crop_h, &crop_x,
                    &crop_y)) {
      return false;
    }
    // At unchanged size the frame is forwarded whole, keeping its own buffer type; only scaling
    // forces a conversion to I420.
    if (out_w == frame.width() && out_h == frame.height()) {
      OnFrame(frame);
      return true;
    }
    auto scaled = webrtc::I420Buffer::Create(out_w, out_h);
    scaled->CropAndScaleFrom(*frame.video_frame_buffer()->ToI420(), crop_x, crop_y, crop_w, crop_h);
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(scaled)
                .set_timestamp_us(frame.timestamp_us())
                .set_rotation(frame.rotation())
                .build());
    return true;
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  bool screencast_;
};

// The native source is made on the signalling thread. The width and height are only stored here;
// each pushed frame brings its own size.
std::shared_ptr<NativeVideoSource> NativeVideoSource::create(Factory& factory, uint32_t width, uint32_t height,
                                                             bool screencast) {
  std::shared_ptr<NativeVideoSource> self(new NativeVideoSource());
  self->width_ = width;
  self->height_ = height;
  self->source_ =
      factory.on_signaling([screencast] { return ::rtc::make_ref_counted<NativeTrackSource>(screencast); });
  return self;
}

NativeVideoSource::~NativeVideoSource() = default;

bool NativeVideoSource::push_bgra(const uint8_t* pixels, int stride, int width, int height, int64_t timestamp_us) {
  // BGRA takes four bytes a pixel, so a width of 640 needs a stride of at least 2560. Negative
  // strides are refused too.
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return false;
  // A timestamp of 0 means now.
  return source_->push_bgra(pixels, stride, width, height, timestamp_us != 0 ? timestamp_us : ::rtc::TimeMicros());
}

bool NativeVideoSource::push_frame(const webrtc::VideoFrame& frame) { return source_->push_frame(frame); }

::rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> NativeVideoSource::native() const { return source_; }

}  // namespace dc::rtc
