// The shell's outside parties: the join sound on a real PulseAudio daemon, and the event stream against the
// testbed backend.
#include "app/backend/events.h"
#include "app/backend/requests.h"
#include "app/tests/support/testbed.h"
#include "app/ui/event_streams.h"
#include "app/ui/join_sound.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace dc::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks the join sound from its bytes to its playback, and then a live event subscription. The
// built-in WAV image goes through parse_wav, both intact and with altered copies, and
// PulseJoinSound plays on the server that PULSE_SERVER names. The last test creates a stream on
// the testbed backend, subscribes to it and collects items until the subscription is dropped.
// Playback and delivery finish asynchronously, so the tests poll counters through wait_until every
// 10 ms, for 20 s unless told otherwise.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more check after the deadline counts a condition that came true during the last sleep.
  return f();
}

TEST(JoinSound, BuiltInImageHasTheExpectedLayout) {
  auto wav = join_sound_wav();
  auto pcm = parse_wav(wav);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->channels, 2);
  EXPECT_EQ(pcm->rate, 44100u);
  EXPECT_EQ(pcm->bits, 16);
  // The size is in bytes: 4 bytes per stereo frame make 74074 frames, about 1.68 s at 44100 Hz.
  EXPECT_EQ(pcm->samples.size(), 296296u);
  // Not silent, and never clipped.
  int peak = 0;
  // Samples are little-endian, so bytes 0x34 0x12 give 0x1234 = 4660. The cast restores the sign
  // (0xFF 0xFF becomes -1), and abs works on an int, so -32768 does not overflow.
  for (std::size_t i = 0; i + 1 < pcm->samples.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int16_t>(pcm->samples[i] | (pcm->samples[i + 1] << 8))));
  EXPECT_GT(peak, 4000);
  EXPECT_LT(peak, 32767);
}

TEST(JoinSound, ChunksAfterTheSamplesAreIgnoredAndBadImagesRefused) {
  std::vector<std::uint8_t> wav(join_sound_wav().begin(), join_sound_wav().end());
  // A "LIST" chunk before the data and a "cue " chunk after it.
  std::vector<std::uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  // Offset 36 follows the 12-byte RIFF header and the 24-byte format chunk. The chunk's length of
  // 3 is odd, so a pad byte follows it, and the parser must step over 4 bytes to find the data
  // chunk.
  wav.insert(wav.begin() + 36, list.begin(), list.end());
  std::vector<std::uint8_t> cue = {'c', 'u', 'e', ' ', 4, 0, 0, 0, 1, 2, 3, 4};
  wav.insert(wav.end(), cue.begin(), cue.end());
  auto pcm = parse_wav(wav);
  ASSERT_TRUE(pcm);
  // Had the trailing chunk been taken for samples, the size would be 12 bytes larger.
  EXPECT_EQ(pcm->samples.size(), 296296u);

  std::vector<std::uint8_t> truncated(join_sound_wav().begin(), join_sound_wav().begin() + 1000);
  EXPECT_FALSE(parse_wav(truncated)) << "the data chunk claims more than there is";
  std::vector<std::uint8_t> floats(join_sound_wav().begin(), join_sound_wav().end());
  // Offset 20 is the format tag: 12 bytes of RIFF header plus the 8-byte header of the format
  // chunk.
  floats[20] = 3;  // IEEE float format
  EXPECT_FALSE(parse_wav(floats));
  EXPECT_FALSE(parse_wav({}));
}

TEST(JoinSound, PlaysOnTheSoundServerAndANewPlayCutsTheOldOne) {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || !*server) GTEST_SKIP() << "no PulseAudio server exported";
  PulseJoinSound sound;
  EXPECT_TRUE(sound.play_join_sound());
  // 200 ms is well inside the 1.68 s sound, so the first play is still running when the second
  // starts.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sound.play_join_sound());
  ASSERT_TRUE(wait_until([&] { return sound.completed() >= 1; }));
  // An uncut first play would end about 200 ms before the second. Waiting 300 ms after the first
  // completion would then let the count reach 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sound.completed(), 1u) << "the first play was cut off";
  EXPECT_EQ(sound.failed(), 0u);
}

TEST(JoinSound, WithoutASoundServerItWarns) {
  const char* old = std::getenv("PULSE_SERVER");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/desk-cast-test/native", 1);
  dc::log::Capture logs;
  {
    PulseJoinSound sound;
    sound.play_join_sound();
    ASSERT_TRUE(wait_until([&] { return sound.failed() >= 1; }));
  }
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::notification::platform",
                            "não foi possível tocar o som de notificação"));
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1);
  else unsetenv("PULSE_SERVER");
}

TEST(EventStreamSubscription, DeliversTheTestbedsItemsUntilStopped) {
  dc::testing::TestBackend backend;
  backend.control("POST", "/_control/state", json{{"p2p", true}});
  auto config = backend::BackendConfig::make(backend.http_base());
  auto info = block_on(Runtime::global().executor(), backend::create_stream(config, "tok", std::string("720p30")));
  ASSERT_TRUE(info) << info.error().display();

  Runtime rt(1, 1);
  BackendEventStreams streams(rt);
  control::Subscription sub{control::Subscription::Kind::EventStream};
  sub.api_base = backend.http_base();
  sub.stream_id = info->stream_id;
  sub.host_key = info->host_key;
  // The mutex and the list are declared before the subscription handle, so they outlive the
  // callback that writes to them.
  std::mutex mu;
  std::vector<backend::StreamEvent> got;
  auto running = streams.start(sub, [&](control::Message m) {
    auto* e = std::get_if<control::msg::StreamEventReceived>(&m);
    ASSERT_NE(e, nullptr);
    std::lock_guard lock(mu);
    got.push_back(*e->event);
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  // The first item must be in before the join, so that the second one can be put down to it.
  ASSERT_TRUE(wait_until([&] { return count() >= 1; }));
  auto req = backend.control("POST", "/_control/streams/" + info->stream_id + "/join", json{{"name", "Bia"}});
  ASSERT_TRUE(wait_until([&] { return count() >= 2; }));
  {
    // The lock stays held while the list is read, because the pointer leads into the vector and a
    // push_back could move its elements.
    std::lock_guard lock(mu);
    auto* list = std::get_if<backend::StreamEvent::Requests>(&got.back().item);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->requests.size(), 1u);
    EXPECT_EQ(list->requests[0].name, "Bia");
  }
  // Dropping the handle stops the delivery. The count is taken after that, so an item arriving
  // during the stop does no harm.
  running.reset();
  std::size_t after_stop = count();
  backend.control("POST", "/_control/streams/" + info->stream_id + "/join", json{{"name", "Caio"}});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(), after_stop) << "nothing is delivered once the subscription is gone";
}

}  // namespace
}  // namespace dc::ui
