// The pass-through encoder's handling of key frames, gaps and rates, driven frame by frame.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/video/video_frame.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc/encoded_source.h"
#include "rtc/encoder_factory.h"
#include "rtc/factory.h"
#include "rtc/passthrough_encoder.h"
#include "rtc_base/time_utils.h"

namespace dc::rtc {
namespace {

// Stands in for libwebrtc's sender: it keeps a copy of each accepted unit, so a test can compare
// bytes long after the call has returned.
struct Collector : webrtc::EncodedImageCallback {
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    // Refusing returns before anything is recorded, so sent, keys and codec describe accepted
    // units only.
    if (refuse) return Result(Result::ERROR_SEND_FAILED);
    sent.push_back(std::vector<uint8_t>(image.data(), image.data() + image.size()));
    keys.push_back(image._frameType == webrtc::VideoFrameType::kVideoFrameKey);
    // Starts as generic and falls back to generic when no codec info comes, so a later check for
    // H.264 also proves that the encoder filled in the info.
    codec = info ? info->codecType : webrtc::kVideoCodecGeneric;
    return Result(Result::OK);
  }
  void OnDroppedFrame(DropReason) override { ++dropped; }
  std::vector<std::vector<uint8_t>> sent;
  std::vector<bool> keys;
  int dropped = 0;
  bool refuse = false;  // as libwebrtc's sender does while its encoding is inactive
  webrtc::VideoCodecType codec = webrtc::kVideoCodecGeneric;
};

// Builds the smallest unit that looks like H.264: a four-byte start code, a NAL header and the low
// byte of seq. The header's low five bits are the NAL type: 0x65 gives 5, a key picture, and 0x41
// gives 1, a delta. Timestamps follow seq, so unit 4 is stamped 4000 us, one millisecond after
// unit 3.
webrtc::VideoFrame unit(const ::rtc::scoped_refptr<EncodedSourceControl>& control, uint64_t seq, bool key) {
  uint8_t bytes[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), static_cast<uint8_t>(seq)};
  // Create copies the bytes, so the frame does not depend on this stack array. The control travels
  // inside the buffer, which is how a frame links an encoder to its source.
  auto buffer = ::rtc::make_ref_counted<EncodedFrameBuffer>(webrtc::EncodedImageBuffer::Create(bytes, sizeof bytes),
                                                            key, seq, 64, 48, control);
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1000 * seq).build();
}

// One Encode call and what must follow from it. Jumps in seq are deliberate: they stand for units
// lost before the encoder.
struct Step {
  uint64_t seq;
  bool key;
  bool pli;           // the connection asks for a key frame with this frame
  bool sent;          // the unit leaves the encoder
  bool asks_producer; // a key-frame request is waiting for the producer afterwards
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

class PassthroughScenario : public ::testing::TestWithParam<Scenario> {};

// One encoder and one control serve all the steps of a scenario, so each expectation depends on
// the steps before it and reordering them changes its meaning.
TEST_P(PassthroughScenario, SendsHoldsBackAndAsksAsExpected) {
  auto control = ::rtc::make_ref_counted<EncodedSourceControl>();
  PassthroughEncoder encoder;
  Collector out;
  encoder.RegisterEncodeCompleteCallback(&out);
  size_t sent = 0;
  for (const auto& s : GetParam().steps) {
    std::vector<webrtc::VideoFrameType> types = {s.pli ? webrtc::VideoFrameType::kVideoFrameKey
                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
    // A unit that is held back must still return OK; holding back is normal operation, not an
    // encoder error.
    ASSERT_EQ(encoder.Encode(unit(control, s.seq, s.key), &types), WEBRTC_VIDEO_CODEC_OK);
    if (s.sent) ++sent;
    // An assertion rather than an expectation, because out.sent.back() below needs the expected
    // unit to exist.
    ASSERT_EQ(out.sent.size(), sent) << "frame " << s.seq;
    if (s.sent) {
      EXPECT_EQ(out.sent.back()[5], static_cast<uint8_t>(s.seq)) << "bytes changed";
      EXPECT_EQ(out.keys.back(), s.key);
    }
    // Taking the request also clears it, so a true here means this very step raised it. That is
    // why a step after a request can expect false while deltas are still held back.
    EXPECT_EQ(control->take_key_frame_request(), s.asks_producer) << "frame " << s.seq;
  }
  EXPECT_EQ(out.codec, webrtc::kVideoCodecH264);
}

// The values in braces are seq, key, pli, sent, asks_producer. In the gap scenario 4 follows 2, so
// 4 is held back and raises a request; 5 is in sequence again but still lacks its reference, and
// raises no second request; key unit 6 reopens the stream and 7 follows it. In the viewer scenario
// delta 2 is still sent although a key frame was asked for.
INSTANTIATE_TEST_SUITE_P(
    Units, PassthroughScenario,
    ::testing::Values(
        Scenario{"late_joiner_waits_for_key",
                 {{1, false, true, false, true}, {2, false, false, false, false}, {3, true, false, true, false},
                  {4, false, false, true, false}}},
        Scenario{"gap_inside_libwebrtc_holds_back_and_asks",
                 {{1, true, true, true, false}, {2, false, false, true, false}, {4, false, false, false, true},
                  {5, false, false, false, false}, {6, true, false, true, false}, {7, false, false, true, false}}},
        Scenario{"viewer_request_is_passed_on_and_remembered",
                 {{1, true, true, true, false}, {2, false, true, true, true}, {3, false, false, true, false},
                  {4, true, false, true, false}, {5, false, true, true, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit the sender refused is no encoder failure; the deltas after it wait for a key frame.
TEST(PassthroughEncoder, RefusedSendHoldsBackUntilAKeyFrame) {
  auto control = ::rtc::make_ref_counted<EncodedSourceControl>();
  PassthroughEncoder encoder;
  Collector out;
  encoder.RegisterEncodeCompleteCallback(&out);
  std::vector<webrtc::VideoFrameType> delta = {webrtc::VideoFrameType::kVideoFrameDelta};
  // A key unit has to go out first, otherwise the deltas below would be held back for lack of a
  // start and not because of the refusal.
  ASSERT_EQ(encoder.Encode(unit(control, 1, true), &delta), WEBRTC_VIDEO_CODEC_OK);
  out.refuse = true;
  EXPECT_EQ(encoder.Encode(unit(control, 2, false), &delta), WEBRTC_VIDEO_CODEC_OK);
  out.refuse = false;
  // Unit 3 follows 2 without a gap in the numbers, yet it must stay behind because 2 never reached
  // the receiver.
  EXPECT_EQ(encoder.Encode(unit(control, 3, false), &delta), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(out.sent.size(), 1u);
  EXPECT_TRUE(control->take_key_frame_request());
  EXPECT_EQ(encoder.Encode(unit(control, 4, true), &delta), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(encoder.Encode(unit(control, 5, false), &delta), WEBRTC_VIDEO_CODEC_OK);
  // Units 1, 4 and 5 got through; 2 was refused and 3 held back.
  EXPECT_EQ(out.sent.size(), 3u);
  EXPECT_FALSE(control->take_key_frame_request());
}

TEST(PassthroughEncoder, SourceRateTargetIsTheLowestOfItsEncoders) {
  auto control = ::rtc::make_ref_counted<EncodedSourceControl>();
  EXPECT_FALSE(control->rate_target());
  // On the heap so that it can be destroyed in mid-test, while b stays to be released explicitly.
  auto a = std::make_unique<PassthroughEncoder>();
  PassthroughEncoder b;
  Collector out;
  a->RegisterEncodeCompleteCallback(&out);
  b.RegisterEncodeCompleteCallback(&out);
  webrtc::VideoBitrateAllocation rate_a, rate_b;
  rate_a.SetBitrate(0, 0, 1'000'000);
  rate_b.SetBitrate(0, 0, 600'000);
  // The encoder meets the control only through a frame's buffer, so a rate set earlier must be
  // stored and reported with the first frame.
  a->SetRates(webrtc::VideoEncoder::RateControlParameters(rate_a, 30));  // before the first frame: kept
  a->Encode(unit(control, 1, true), nullptr);
  ASSERT_TRUE(control->rate_target());
  EXPECT_EQ(control->rate_target()->bitrate_bps, 1'000'000u);
  // b joins the source with this frame but has no rate yet; its 600,000 counts from the SetRates
  // call that follows.
  b.Encode(unit(control, 1, true), nullptr);
  b.SetRates(webrtc::VideoEncoder::RateControlParameters(rate_b, 15));
  EXPECT_EQ(control->rate_target()->bitrate_bps, 600'000u);
  // Release must withdraw b's rate: the minimum of 1,000,000 and 600,000 goes back to 1,000,000.
  // Destroying a must do the same without a Release, leaving no target at all.
  b.Release();
  EXPECT_EQ(control->rate_target()->bitrate_bps, 1'000'000u);
  a.reset();
  EXPECT_FALSE(control->rate_target());
}

TEST(PassthroughEncoder, FactoryH264EncoderSendsEncodedUnitsUnchanged) {
  auto encoder = make_h264_encoder(webrtc::SdpVideoFormat("H264", {{"packetization-mode", "1"},
                                                                   {"profile-level-id", "42e01f"}}));
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = 64;
  codec.height = 48;
  codec.maxFramerate = 30;
  // These fields are in kilobits per second, unlike the bits per second of SetBitrate above.
  codec.startBitrate = codec.maxBitrate = 1000;
  webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200);
  ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
  Collector out;
  encoder->RegisterEncodeCompleteCallback(&out);
  // libwebrtc passes native buffers through untouched only to encoders that report this; for
  // others it first converts the frame to raw pixels.
  EXPECT_TRUE(encoder->GetEncoderInfo().supports_native_handle);
  auto control = ::rtc::make_ref_counted<EncodedSourceControl>();
  std::vector<webrtc::VideoFrameType> key = {webrtc::VideoFrameType::kVideoFrameKey};
  // The first unit carries 7, so a stream may start at any sequence number as long as it starts
  // with a key unit.
  ASSERT_EQ(encoder->Encode(unit(control, 7, true), &key), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0], (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 7}));
  EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "passthrough");
  EXPECT_TRUE(encoder->GetEncoderInfo().is_hardware_accelerated);
}

// Keeps only the capture times, under a lock so that frames may be delivered on a thread other
// than the one reading them.
struct TimeSink : ::rtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex);
    times_us.push_back(frame.timestamp_us());
  }
  std::mutex mutex;
  std::vector<int64_t> times_us;
};

// libwebrtc drops a frame whose capture millisecond is not after the previous one's; the pass-through
// encoder would then hold back every delta until a key frame.
TEST(EncodedVideoSource, UnitsPushedWithinOneMillisecondLeaveInRisingMilliseconds) {
  Factory::set_default_options({.loopback_only = true});
  auto source = EncodedVideoSource::create(*Factory::get(), 64, 48);
  TimeSink sink;
  source->native()->AddOrUpdateSink(&sink, ::rtc::VideoSinkWants());
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 1};
  // Time 0 means that the caller gives none. Five pushes in a tight loop are likely to share a
  // millisecond, which the source has to spread out.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(source->push_frame(bytes, 64, 48, 0, i > 0));
  // Caller-given times: the same millisecond twice, then one going back, then a later one.
  const int64_t t0 = ::rtc::TimeMicros() + 10'000'000;
  // t0 lies ten seconds ahead, beyond the times of the five pushes above, so t0 + 100 needs no
  // correction. The time five seconds back must be moved past its predecessor, and the one a
  // minute ahead must stay as it is.
  for (int64_t t : {t0 + 100, t0 + 900, t0 - 5'000'000, t0 + 60'000'000}) {
    ASSERT_TRUE(source->push_frame(bytes, 64, 48, t, true));
  }
  source->native()->RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  ASSERT_EQ(sink.times_us.size(), 9u);
  for (size_t i = 1; i < sink.times_us.size(); ++i) {
    // Dividing first compares whole milliseconds: 1200 us and 1900 us rise, but both are
    // millisecond 1 and would fail here.
    EXPECT_GT(sink.times_us[i] / 1000, sink.times_us[i - 1] / 1000) << "frame " << i;
  }
  EXPECT_EQ(sink.times_us[5], t0 + 100);
  EXPECT_EQ(sink.times_us[8], t0 + 60'000'000);  // a later time is kept as given
}

}  // namespace
}  // namespace dc::rtc
