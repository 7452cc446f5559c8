// Multichannel output devices: channel order and speaker layout as the converter reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "capture/audio.h"
#include "capture/pulse/audio_client.h"
#include "capture/tests/fixtures.h"

namespace dc::capture {
namespace {

using testing::eventually;

// The sink runs while the test thread polls `last`, so `mutex` guards `samples`, which holds
// interleaved left and right values and only grows.
struct Peaks {
  std::mutex mutex;
  std::vector<int16_t> samples;

  // The returned callable holds a plain pointer to this object, so the object has to stay alive
  // and in place until the capture using the sink has ended.
  AudioSink sink() {
    return [this](AudioChunk c) {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), c.begin(), c.end());
    };
  }
  // Largest left and right magnitudes over the last `frames` frames; none before that many arrived.
  std::optional<std::pair<int, int>> last(size_t frames) {
    std::lock_guard lock(mutex);
    size_t total = samples.size() / 2;
    // Besides telling the caller to keep polling, this keeps the unsigned `total - frames` below
    // from wrapping around.
    if (total < frames) return std::nullopt;
    int left = 0, right = 0;
    for (size_t i = total - frames; i < total; ++i) {
      // Widened to int because the magnitude of -32768 is 32768, which int16_t cannot hold.
      left = std::max(left, std::abs(int(samples[2 * i])));
      right = std::max(right, std::abs(int(samples[2 * i + 1])));
    }
    return std::pair{left, right};
  }
};

// One sound server serves the whole suite. Sinks loaded by one test are not unloaded, so each sink
// name is used once across these tests.
class AudioLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::PulseServer(); }
  static void TearDownTestSuite() { delete server_; }
  static testing::PulseServer* server_;

  // The sink is loaded first because a default can only be set to a sink the server already knows.
  static void use_sink(const std::string& name, const std::string& args) {
    server_->pactl("load-module module-null-sink sink_name=" + name + " " + args);
    server_->pactl("set-default-sink " + name);
  }
};
testing::PulseServer* AudioLayoutTest::server_;

// A 1 kHz tone at front left 0.5, front right 0.4 and centre 0.3 on a 5.1 output, whatever order the
// device keeps its channels in, comes out downmixed with the centre at 0.707 into both sides.
TEST_F(AudioLayoutTest, FiveOneOutputIsDownmixedByPosition) {
  // `a` is the centre's weight and `g` scales the sum by about 1 / 1.707, so front and centre both
  // at full scale just reach 1.0.
  const float a = 0.707f, g = 0.58582306f;
  // The amplitudes are added directly, which counts on the channels carrying the tone in phase:
  // (0.5 + 0.2121) * 0.5858 * 32767 = 13669.
  const int want_left = int(std::lround((0.5f + a * 0.3f) * g * 32767));   // 13669
  const int want_right = int(std::lround((0.4f + a * 0.3f) * g * 32767));  // 11750
  struct Case {
    const char* name;
    const char* map;
  } cases[] = {
      {"surround51", "surround-51"},  // front pair, rear pair, centre, bass
      {"side51", "front-left,front-right,side-left,side-right,front-center,lfe"},
      {"wave51", "front-left,front-right,front-center,lfe,rear-left,rear-right"},
  };
  for (const auto& c : cases) {
    use_sink(c.name, std::string("rate=48000 channels=6 format=float32le channel_map=") + c.map);
    // The player names its channels in the same order for every case and the server maps them to
    // the sink by position. Taking surround-51's device order for the wave51 order would put the
    // centre tone in the rear-left slot; the right side would then peak at 0.4 * g * 32767 = 7678
    // instead of 11750.
    auto player = testing::Child::spawn({testing::helper("capture_tone_channels"), "1000",
                                         "front-left,front-right,front-center,lfe,rear-left,rear-right", "0.5", "0.4",
                                         "0.3", "0", "0", "0"},
                                        false, {std::string("PULSE_SINK=") + c.name});
    // Declared before `cap`, so it is destroyed after it and the sink's pointer stays valid while
    // the capture shuts down.
    Peaks got;
    auto cap = start_audio(AudioSource::system(), got.sink());
    ASSERT_TRUE(cap.ok()) << c.name << ": " << cap.error().display();
    std::pair<int, int> seen{0, 0};
    bool settled = eventually([&] {
      // 4800 frames are 100 ms, or 100 periods of the tone. The window slides with each poll, so
      // start-up silence and transients drop out of it.
      auto p = got.last(4800);
      if (!p) return false;
      seen = *p;
      // The tolerance of 30 is about 0.1 % of full scale. `seen` keeps the latest peaks for the
      // failure message.
      return std::abs(seen.first - want_left) <= 30 && std::abs(seen.second - want_right) <= 30;
    });
    EXPECT_TRUE(settled) << c.name << ": left " << seen.first << " (want " << want_left << "), right " << seen.second
                         << " (want " << want_right << ")";
  }
}

// The mix format names the speakers of every layout; a map without speaker positions has mask 0.
TEST_F(AudioLayoutTest, MixFormatReportsTheSpeakerLayout) {
  // Masks are sums of speaker bits: front left 0x1, front right 0x2, centre 0x4, bass 0x8, rear
  // pair 0x30, side pair 0x600. The side variant of 5.1 is therefore 0x3 + 0x4 + 0x8 + 0x600 =
  // 0x60F, where the rear one is 0x3F.
  struct Case {
    const char* name;
    const char* args;
    uint16_t channels;
    uint32_t mask;
  } cases[] = {
      {"mono", "channels=1 channel_map=mono", 1, 0x4},
      {"stereo", "channels=2 channel_map=front-left,front-right", 2, 0x3},
      {"three", "channels=3 channel_map=front-left,front-right,front-center", 3, 0x7},
      {"quad", "channels=4 channel_map=front-left,front-right,rear-left,rear-right", 4, 0x33},
      {"five", "channels=5 channel_map=front-left,front-right,rear-left,rear-right,front-center", 5, 0x37},
      {"fiveone", "channels=6 channel_map=surround-51", 6, 0x3F},
      {"fiveone_side", "channels=6 channel_map=front-left,front-right,side-left,side-right,front-center,lfe", 6,
       0x60F},
      {"sevenone", "channels=8 channel_map=surround-71", 8, 0x63F},
      {"aux", "channels=3 channel_map=aux0,aux1,aux2", 3, 0},
  };
  auto enumerator = pulse::DeviceEnumerator::create();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<pulse::DeviceEnumerator>>(enumerator));
  // A reference into the variant, valid only while `enumerator` lives. The check above comes first
  // because std::get throws when the variant holds a Failure.
  auto& devices = *std::get<0>(enumerator);
  for (const auto& c : cases) {
    server_->pactl(std::string("load-module module-null-sink rate=48000 format=float32le sink_name=") + c.name + " " +
                   c.args);
    // The client is opened by sink name, so the default sink plays no part here.
    auto client = devices.activate(c.name);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<pulse::AudioClient>>(client)) << c.name;
    auto format = std::get<0>(client)->get_mix_format();
    ASSERT_TRUE(std::holds_alternative<pulse::WaveFormat>(format)) << c.name;
    EXPECT_EQ(std::get<0>(format).channels, c.channels) << c.name;
    EXPECT_EQ(std::get<0>(format).channel_mask, c.mask) << c.name;
  }
}

// Positions go in speaker-bit order; an unknown or repeated position keeps the device's own order.
TEST(SpeakerLayout, OrderAndMask) {
  // The surround-71 row puts the rear pair before the side pair because the rear bits are lower.
  // In the aux0 row a single position without a bit clears the whole mask, although the front pair
  // has bits.
  struct Case {
    const char* device;
    const char* order;
    uint32_t mask;
  } cases[] = {
      {"surround-51", "front-left,front-right,front-center,lfe,rear-left,rear-right", 0x3F},
      {"surround-71", "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right", 0x63F},
      {"front-right,front-left", "front-left,front-right", 0x3},
      {"front-left,front-right,aux0", "front-left,front-right,aux0", 0},
      {"front-left,front-left", "front-left,front-left", 0},
  };
  for (const auto& c : cases) {
    pa_channel_map device, want;
    ASSERT_TRUE(pa_channel_map_parse(&device, c.device)) << c.device;
    ASSERT_TRUE(pa_channel_map_parse(&want, c.order)) << c.order;
    auto layout = pulse::speaker_layout(device);
    // Compares the channel count and each position in sequence, so the same speakers in another
    // order fail.
    EXPECT_TRUE(pa_channel_map_equal(&layout.order, &want)) << c.device;
    EXPECT_EQ(layout.mask, c.mask) << c.device;
  }
}

}  // namespace
}  // namespace dc::capture
