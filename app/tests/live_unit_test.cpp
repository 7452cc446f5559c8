// The live operations' own rules: the watchdog's recent ends, the still image, its bounded send, the producer tests.
#include "app/publisher/live.h"

#include <gtest/gtest.h>

#include <thread>

namespace dc::publisher {
namespace {

using namespace std::chrono_literals;

// Feeds ends at fixed offsets from one start time, so the ten-second window is tested without
// sleeping. A refused end is not added to the list, so repeated refusals cannot lengthen a pause.
TEST(RecentEnds, ThreeEndsWithinTenSecondsRefuseTheFourth) {
  struct Case {
    const char* name;
    std::vector<int> seconds;      // when each end was noticed
    std::vector<bool> restarted;   // whether each was recorded (restarted) or refused (pause)
    // Entries left after the last end, once expired ones are dropped; refused ends are not among
    // them.
    size_t kept;
  };
  // Trace of the last row: 0, 2 and 4 are recorded and 6 is refused. At 12 the ends at 0 and 2 are
  // 12 and 10 seconds old, so both expire. That leaves 4, and recording 12 makes two kept.
  const std::vector<Case> cases = {
      {"one end", {0}, {true}, 1},
      {"0 2 4 restarted, 6 pauses", {0, 2, 4, 6}, {true, true, true, false}, 3},
      {"0 4 8 12: the end at 0 expired", {0, 4, 8, 12}, {true, true, true, true}, 3},
      {"exactly 10 s old counts as expired", {0, 1, 2, 10}, {true, true, true, true}, 3},
      {"refusals keep the list: a fifth at 7 pauses too", {0, 2, 4, 6, 7}, {true, true, true, false, false}, 3},
      {"after a refusal the window moves on", {0, 2, 4, 6, 12}, {true, true, true, false, true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const auto start = clock.now();
    RecentEnds ends(10s, 3);
    for (size_t i = 0; i < c.seconds.size(); ++i)
      EXPECT_EQ(ends.note(start + std::chrono::seconds(c.seconds[i])), c.restarted[i]) << "end " << i;
    EXPECT_EQ(ends.size(), c.kept);
  }
}

TEST(StillImage, BlankImageOfTheChosenSizeWithSidesBelowThreeRaisedToTwo) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  };
  // Each side is raised on its own: 0 and 1 become 2, while 3 stays 3, so odd sizes are not
  // rounded to even.
  for (const auto& c : {Case{1, 1, 2, 2}, Case{0, 2, 2, 2}, Case{3, 1, 3, 2}, Case{1280, 720, 1280, 720}}) {
    auto still = make_still(std::nullopt, c.w, c.h);
    EXPECT_EQ(still.width, c.want_w);
    EXPECT_EQ(still.height, c.want_h);
    EXPECT_EQ(still.stride, 4 * c.want_w);
    EXPECT_EQ(still.timestamp_us, 0);
    // Must be an ASSERT, because the loop below indexes four bytes per pixel up to this size.
    ASSERT_EQ(still.data.size(), size_t{4} * c.want_w * c.want_h);
    for (size_t i = 0; i < still.data.size(); i += 4) {
      ASSERT_EQ(still.data[i], 0x1A);
      ASSERT_EQ(still.data[i + 1], 0x16);
      ASSERT_EQ(still.data[i + 2], 0x14);
      ASSERT_EQ(still.data[i + 3], 0xFF);
    }
  }
}

TEST(StillImage, FromTheLastFrameAtTheChosenSize) {
  capture::CapturedFrame last;
  last.width = 64;
  last.height = 36;
  last.stride = 4 * 64;
  last.data.assign(size_t{4} * 64 * 36, 0x80);
  // Doubles both sides, so a stride or buffer still sized for the 64x36 source would fail the
  // checks below.
  auto still = make_still(last, 128, 72);
  EXPECT_EQ(still.width, 128u);
  EXPECT_EQ(still.height, 72u);
  EXPECT_EQ(still.stride, 4u * 128);
  EXPECT_EQ(still.data.size(), size_t{4} * 128 * 72);
}

// Adds the sources from weakest to strongest on the same state, so each step shows which one takes
// precedence.
TEST(StillImage, SizeIsTheCaptureSizeElseTheEncodedSizeElse720p) {
  auto pub = std::make_shared<PublicationState>(Runtime::global().executor());
  pub->frame_counters = std::make_shared<FrameCounters>();
  EXPECT_EQ(still_size(*pub), std::make_pair(1280u, 720u));
  VideoSettings settings;
  settings.width = 854;
  settings.height = 480;
  pub->video.set(VideoState{std::nullopt, settings, VideoPath::H264Software});
  EXPECT_EQ(still_size(*pub), std::make_pair(854u, 480u));
  pub->last_frame = std::make_shared<LastFrameSlot>();
  // A slot that exists but holds no frame yet must not hide the encoded size.
  EXPECT_EQ(still_size(*pub), std::make_pair(854u, 480u));
  capture::CapturedFrame captured;
  captured.width = 1920;  // a height of 0 does not count
  pub->last_frame->put(captured);
  EXPECT_EQ(still_size(*pub), std::make_pair(854u, 480u));
  captured.height = 1080;
  pub->last_frame->put(captured);
  // The 854x480 settings are still in place; a capture with both sides set wins over them.
  EXPECT_EQ(still_size(*pub), std::make_pair(1920u, 1080u));
}

// Smallest frame with consistent fields: 2 pixels of 4 bytes give a stride of 8, and two rows give
// 16 bytes.
capture::CapturedFrame tiny(uint8_t mark) {
  capture::CapturedFrame f;
  f.width = f.height = 2;
  f.stride = 8;
  f.data.assign(16, mark);
  return f;
}

TEST(StillImage, SendWaitsForRoomButNotForever) {
  // Room in the channel: the frame goes in at once.
  {
    auto [sender, receiver] = make_frame_queue<capture::CapturedFrame>(2);
    EXPECT_TRUE(send_within(sender, tiny(1), 1s));
    EXPECT_EQ(receiver.size(), 1u);
  }
  // Full and read after a while: it waits and gets in.
  {
    auto [sender, receiver] = make_frame_queue<capture::CapturedFrame>(2);
    // A false result here means the frame went in; two of them fill the queue of capacity 2.
    ASSERT_FALSE(sender.try_send(tiny(1)));
    ASSERT_FALSE(sender.try_send(tiny(2)));
    // Takes one frame after 100 ms, which frees the single place the waiting send needs.
    std::thread reader([&receiver] {
      std::this_thread::sleep_for(100ms);
      capture::CapturedFrame f;
      receiver.recv_for(1s, f);
    });
    EXPECT_TRUE(send_within(sender, tiny(3), 5s));
    // Joined before the block ends, since the thread uses the receiver by reference and destroying
    // a joinable thread terminates the program.
    reader.join();
  }
  // Full and held unread (a fall-back waiting for the lock): given up after the bound.
  {
    auto [sender, receiver] = make_frame_queue<capture::CapturedFrame>(2);
    ASSERT_FALSE(sender.try_send(tiny(1)));
    ASSERT_FALSE(sender.try_send(tiny(2)));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_within(sender, tiny(3), 200ms));
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    // The two earlier frames are still queued: giving up does not push out an older one.
    EXPECT_EQ(receiver.size(), 2u);
  }
  // No receiving end any more: the image is dropped.
  {
    auto [sender, receiver] = make_frame_queue<capture::CapturedFrame>(2);
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(send_within(sender, tiny(1), 50ms));
  }
}

// Running and ended are not opposites: with no producer, or a paused one, both are false, so code
// must not derive one from the other.
TEST(Producers, PausedAndAbsentNeitherRunNorEnd) {
  std::optional<VideoProducer> none;
  EXPECT_FALSE(producer_runs(none));
  EXPECT_FALSE(producer_ended(none));
  std::optional<VideoProducer> paused(VideoProducer(PausedProducer{PauseReason::Host}));
  EXPECT_FALSE(producer_runs(paused));
  EXPECT_FALSE(producer_ended(paused));
}

TEST(Producers, ATestPatternToldToStopHasEnded) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread body returns at once, yet the pattern still counts as running below: the answer
  // follows the stop flag, not whether the thread is alive.
  std::optional<VideoProducer> pattern(VideoProducer(test_pattern::TestPattern(stop, std::thread([] {}))));
  EXPECT_TRUE(producer_runs(pattern));
  EXPECT_FALSE(producer_ended(pattern));
  stop->store(true);
  EXPECT_FALSE(producer_runs(pattern));
  EXPECT_TRUE(producer_ended(pattern));
}

}  // namespace
}  // namespace dc::publisher
