// The room's video sources seen through the video threads' interfaces.
#pragma once

#include "app/publisher/video_io.h"

#include <memory>
#include <mutex>

namespace dc::rtc {
class EncodedVideoSource;
class NativeVideoSource;
}  // namespace dc::rtc

namespace dc::publisher {

// Pre-encoded H.264 source; a rate update is reported when the connections' target changed.
class RoomEncodedSource : public EncodedVideoSource {
 public:
  explicit RoomEncodedSource(std::shared_ptr<rtc::EncodedVideoSource> source) : source_(std::move(source)) {}
  bool take_keyframe_request() override;
  std::optional<uint64_t> take_rate_update() override;
  bool push(const std::vector<uint8_t>& unit, uint32_t width, uint32_t height, bool delta) override;
  const std::shared_ptr<rtc::EncodedVideoSource>& source() const { return source_; }

 private:
  std::shared_ptr<rtc::EncodedVideoSource> source_;
  std::mutex mu_;
  std::optional<uint64_t> last_rate_;
};

class RoomNativeSource : public NativeVideoSource {
 public:
  explicit RoomNativeSource(std::shared_ptr<rtc::NativeVideoSource> source) : source_(std::move(source)) {}
  void capture(const I420Ref& buffer, int rotation, int64_t timestamp_us) override;
  const std::shared_ptr<rtc::NativeVideoSource>& source() const { return source_; }

 private:
  std::shared_ptr<rtc::NativeVideoSource> source_;
};

}  // namespace dc::publisher
