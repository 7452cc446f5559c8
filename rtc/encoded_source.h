// Video source for H.264 access units that are already encoded: each pushed unit travels through
// libwebrtc as a native frame buffer and leaves the pass-through encoder unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "api/scoped_refptr.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame_buffer.h"
#include "api/media_stream_interface.h"
#include "rtc_base/ref_count.h"

namespace dc::rtc {

class Factory;

// Rate target that the connection's congestion control gives the encoder.
struct RateTarget {
  uint64_t bitrate_bps = 0;
  double framerate_fps = 0;
};

// State shared between one encoded source and every pass-through encoder fed by it.
class EncodedSourceControl : public ::rtc::RefCountInterface {
 public:
  void request_key_frame() { key_frame_requested_.store(true); }
  bool take_key_frame_request() { return key_frame_requested_.exchange(false); }
  // Each encoder reports its own rate; the source's target is the lowest non-zero one.
  void set_rate(const void* encoder, RateTarget rate);
  void clear_rate(const void* encoder);
  std::optional<RateTarget> rate_target() const;
  uint64_t next_sequence() { return ++sequence_; }

 private:
  std::atomic<bool> key_frame_requested_{false};
  std::atomic<uint64_t> sequence_{0};
  mutable std::mutex mutex_;
  std::map<const void*, RateTarget> rates_;
};

// kNative frame buffer carrying one Annex-B access unit.
class EncodedFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  static constexpr uint32_t kMagic = 0x48323634;  // "H264"

  EncodedFrameBuffer(::rtc::scoped_refptr<webrtc::EncodedImageBuffer> data, bool key_frame, uint64_t sequence,
                     int width, int height, ::rtc::scoped_refptr<EncodedSourceControl> control);

  // The buffer when `buffer` is one of ours, else null.
  static const EncodedFrameBuffer* from(const webrtc::VideoFrameBuffer* buffer);

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // A black picture: only reached when a real encoder gets this frame by mistake.
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

  const ::rtc::scoped_refptr<webrtc::EncodedImageBuffer>& data() const { return data_; }
  bool key_frame() const { return key_frame_; }
  uint64_t sequence() const { return sequence_; }
  EncodedSourceControl* control() const { return control_.get(); }

 private:
  uint32_t magic_ = kMagic;
  ::rtc::scoped_refptr<webrtc::EncodedImageBuffer> data_;
  bool key_frame_;
  uint64_t sequence_;
  int width_;
  int height_;
  ::rtc::scoped_refptr<EncodedSourceControl> control_;
};

class EncodedTrackSource;

// One access unit handed to several sources without a copy for each.
using SharedAccessUnit = ::rtc::scoped_refptr<webrtc::EncodedImageBuffer>;
SharedAccessUnit share_access_unit(std::span<const uint8_t> access_unit);

// The encoded (pass-through) video source. Thread-safe; may feed several tracks and connections.
class EncodedVideoSource {
 public:
  // Made on the factory's signalling thread.
  static std::shared_ptr<EncodedVideoSource> create(Factory& factory, uint32_t width, uint32_t height);
  ~EncodedVideoSource();

  // Pushes one Annex-B access unit (SPS/PPS in-band before every IDR). A capture time of 0 stamps the
  // current time (libwebrtc's microsecond clock). Returns false for an empty unit.
  bool push_frame(std::span<const uint8_t> access_unit, uint32_t width, uint32_t height, int64_t capture_time_us,
                  bool is_delta, bool reserved = false);
  // The same for a unit shared with other sources (not copied).
  bool push_shared(SharedAccessUnit access_unit, uint32_t width, uint32_t height, int64_t capture_time_us,
                   bool is_delta);
  // True when some connection asked for a key frame since the last poll; the poll clears it.
  bool take_key_frame_request() { return control_->take_key_frame_request(); }
  // Absent until congestion control has set a target.
  std::optional<RateTarget> rate_target() const { return control_->rate_target(); }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint64_t frames_pushed() const { return pushed_.load(); }
  ::rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> native() const;

 private:
  EncodedVideoSource() = default;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::atomic<uint64_t> pushed_{0};
  ::rtc::scoped_refptr<EncodedSourceControl> control_;
  ::rtc::scoped_refptr<EncodedTrackSource> source_;
};

}  // namespace dc::rtc
