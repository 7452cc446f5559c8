/*
 * Adapts the room client's encoded and raw video sources to the interfaces the video threads call.
 * Key frame and bit rate requests come back from the connections, while H.264 units and I420
 * frames go out to them.
 */
#include "app/publisher/room_sources.h"

#include "api/video/video_frame.h"
#include "rtc_base/time_utils.h"
#include "rtc/encoded_source.h"
#include "rtc/video_source.h"

namespace dc::publisher {

bool RoomEncodedSource::take_keyframe_request() { return source_->take_key_frame_request(); }

// Targets of 2000000, 2000000 and 1500000 give a value, nothing, and a value.
std::optional<uint64_t> RoomEncodedSource::take_rate_update() {
  auto target = source_->rate_target();
  // A zero target returns before last_rate_ is touched, so 2000000, 0, 2000000 is reported once.
  if (!target || target->bitrate_bps == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  if (last_rate_ == target->bitrate_bps) return std::nullopt;
  last_rate_ = target->bitrate_bps;
  return target->bitrate_bps;
}

bool RoomEncodedSource::push(const std::vector<uint8_t>& unit, uint32_t width, uint32_t height, bool delta) {
  return source_->push_frame(unit, width, height, 0, delta);
}

// A timestamp of 0 takes the current time, as the room client's source does for its own frames.
void RoomNativeSource::capture(const I420Ref& buffer, int rotation, int64_t timestamp_us) {
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_rotation(static_cast<webrtc::VideoRotation>(rotation))
                                 .set_timestamp_us(timestamp_us != 0 ? timestamp_us : ::rtc::TimeMicros())
                                 .build();
  source_->push_frame(frame);
}

}  // namespace dc::publisher
