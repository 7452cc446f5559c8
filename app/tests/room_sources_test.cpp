// The room's sources behind the video threads' interfaces, on the real libwebrtc track sources.
#include "app/publisher/room_sources.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/video_source.h"

#include "api/video/video_sink_interface.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace dcrtc = dc::rtc;
namespace publisher = dc::publisher;
using namespace std::chrono_literals;

namespace {

// Frames can arrive on another thread while the test waits, so mu_ guards frames_ in each method.
class Sink : public ::rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard l(mu_);
    frames_.push_back(frame);
    cv_.notify_all();
  }
  // Counts frames that came before the call too, since the predicate is checked before sleeping.
  // Returns false if fewer than n have arrived after 20 s.
  bool wait_for(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return frames_.size() >= n; });
  }
  // Returns a copy made under the lock, because a reference could dangle when OnFrame grows the
  // vector. An index past the end throws.
  webrtc::VideoFrame at(size_t i) {
    std::lock_guard l(mu_);
    return frames_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<webrtc::VideoFrame> frames_;
};

std::shared_ptr<dcrtc::Factory> factory() {
  // Set before get(), so the options are in place when the factory is asked for.
  dcrtc::Factory::set_default_options({.loopback_only = true});
  return dcrtc::Factory::get();
}

}  // namespace

TEST(RoomSources, EncodedUnitsReachTheTrackSource) {
  auto f = factory();
  auto source = dcrtc::EncodedVideoSource::create(*f, 640, 360);
  publisher::RoomEncodedSource room(source);
  Sink sink;
  f->on_signaling([&] { source->native()->AddOrUpdateSink(&sink, ::rtc::VideoSinkWants()); });
  EXPECT_FALSE(room.take_keyframe_request());
  EXPECT_FALSE(room.take_rate_update().has_value());  // no connection has set a rate yet
  const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  const std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
  // The last argument runs opposite to the key_frame() results below: false for idr, true for
  // delta.
  EXPECT_TRUE(room.push(idr, 640, 360, false));
  EXPECT_TRUE(room.push(delta, 640, 360, true));
  EXPECT_FALSE(room.push({}, 640, 360, true));  // refused: the video thread counts it as dropped
  // Two, not three: the refused empty push must not be waited for.
  ASSERT_TRUE(sink.wait_for(2));
  // at() returns a temporary, but the raw pointers stay valid because frames_ still holds a
  // reference to the same buffers.
  auto* first = dcrtc::EncodedFrameBuffer::from(sink.at(0).video_frame_buffer().get());
  auto* second = dcrtc::EncodedFrameBuffer::from(sink.at(1).video_frame_buffer().get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->key_frame());
  EXPECT_FALSE(second->key_frame());
  EXPECT_EQ(first->width(), 640);
  // The payload passes through whole: 7 bytes in, 7 bytes out.
  EXPECT_EQ(second->data()->size(), delta.size());
  // The source holds a plain pointer to sink, so it is detached while sink still exists.
  f->on_signaling([&] { source->native()->RemoveSink(&sink); });
}

TEST(RoomSources, NativeSourceTakesI420Pictures) {
  auto f = factory();
  auto source = dcrtc::NativeVideoSource::create(*f, 320, 180);
  publisher::RoomNativeSource room(source);
  Sink sink;
  f->on_signaling([&] { source->native()->AddOrUpdateSink(&sink, ::rtc::VideoSinkWants()); });
  auto picture = webrtc::I420Buffer::Create(320, 180);
  // Create() leaves the planes unset, so they are filled before capture.
  webrtc::I420Buffer::SetBlack(picture.get());
  room.capture(picture, 0, 0);
  ASSERT_TRUE(sink.wait_for(1));
  EXPECT_EQ(sink.at(0).width(), 320);
  EXPECT_EQ(sink.at(0).height(), 180);
  EXPECT_GT(sink.at(0).timestamp_us(), 0);  // stamped by the source
  f->on_signaling([&] { source->native()->RemoveSink(&sink); });
}
