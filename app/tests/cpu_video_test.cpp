/*
 * Tests the thread that turns captured frames into video pictures on the CPU. Frames go through a
 * bounded queue to the thread, which fits them to the configured size and delivers them to a fake
 * native source; counters, the preview slot and the last-frame slot are shared with the test. When
 * no new frame arrives, the last picture is delivered again. On stop, the thread fulfils a promise
 * with a hand-over that includes its queue receiver. Each test starts the rig once and then waits
 * for deliveries, since the work runs concurrently.
 */
#include "app/publisher/cpu_video.h"
#include "app/tests/video_fakes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace dc::publisher;
using namespace dc::publisher::testing;
using namespace std::chrono_literals;

namespace {

// Owns the thread together with everything it shares with the test. zero_copy starts as true so
// that a test can see the thread clear it.
struct CpuRig {
  std::shared_ptr<FakeNativeSource> native = std::make_shared<FakeNativeSource>();
  std::shared_ptr<FrameCounters> counters = std::make_shared<FrameCounters>();
  Flag stop = make_stop_flag();
  Flag zero_copy = std::make_shared<std::atomic<bool>>(true);
  dc::preview::SharedSlot slot = std::make_shared<dc::preview::PreviewSlot>();
  std::shared_ptr<LastFrameSlot> last = std::make_shared<LastFrameSlot>();
  FrameQueueSender tx;
  std::future<std::optional<HandOver>> result;
  std::thread thread;

  void start(uint32_t w, uint32_t h) {
    // With room for only two frames, a quick test can fill the queue, which is why send() retries.
    auto [t, r] = make_frame_queue<CapturedFrame>(2);
    tx = std::move(t);
    CpuVideoStart s;
    s.frames = std::move(r);
    s.source = native;
    s.counters = counters;
    s.width = w;
    s.height = h;
    s.stop = stop;
    s.preview = slot;
    s.last_frame = last;
    s.zero_copy = zero_copy;
    std::promise<std::optional<HandOver>> p;
    result = p.get_future();
    thread = start_cpu_video_thread(std::move(s), std::move(p));
  }
  // try_send gives the frame back when it was not accepted, so it is moved back into f and tried
  // again, up to 4000 times with 1 ms pauses. FAIL() returns from the function, which therefore
  // has to return void.
  void send(CapturedFrame f) {
    for (int i = 0; i < 4000; ++i) {
      auto back = tx.try_send(std::move(f));
      if (!back) return;
      f = std::move(*back);
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "queue stayed full";
  }
  std::optional<HandOver> stop_and_join() {
    // The flag is set before the wake-up, so a thread woken from its wait finds the stop request
    // already there. The future can be read only once, so this must run once per start.
    stop->store(true);
    tx.wake();
    thread.join();
    return result.get();
  }
  ~CpuRig() {
    // Covers tests that end early on a failed assertion: destroying a std::thread that is still
    // joinable would terminate the process.
    if (thread.joinable()) stop_and_join();
  }
};

}  // namespace

TEST(CpuVideoThread, FitsConvertsAndRepeatsTheLastPicture) {
  CpuRig rig;
  rig.start(1920, 1080);
  // 100 pixels need 4 × 100 = 400 bytes a row, so a stride of 399 must be dropped. It is queued
  // first, so it has been counted by the time the next frame is delivered.
  rig.send(memory_frame(100, 100, 0, 399));  // stride below 4 × width
  rig.send(memory_frame(2560, 1440));
  ASSERT_TRUE(rig.native->wait_for(1));
  EXPECT_EQ(rig.counters->dropped.load(), 1u);
  EXPECT_FALSE(rig.zero_copy->load());
  rig.send(memory_frame(1280, 720));
  // A still screen: the same picture goes out again on each 500 ms time-out.
  auto first_small = [&]() -> std::optional<size_t> {
    auto frames = rig.native->snapshot();
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i]->width() == 1280) return i;
    return std::nullopt;
  };
  ASSERT_TRUE(rig.native->wait_for(2));
  for (int i = 0; i < 4000 && !first_small(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(first_small().has_value());
  const size_t at = *first_small();
  // The small picture itself plus two repeats of it.
  ASSERT_TRUE(rig.native->wait_for(at + 3));
  auto frames = rig.native->snapshot();
  EXPECT_EQ(frames[0]->width(), 1920);
  EXPECT_EQ(frames[0]->height(), 1080);
  EXPECT_EQ(frames[at]->height(), 720);
  // Comparing pointers shows that a repeat sends the same picture object and converts nothing
  // again.
  EXPECT_EQ(frames[at + 1].get(), frames[at].get());
  EXPECT_EQ(frames[at + 2].get(), frames[at].get());
  // A picture can reach the source before the counter shows it, so the counter is polled.
  for (int i = 0; i < 2000 && rig.counters->delivered.load() < at + 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(rig.counters->delivered.load(), at + 3);
  EXPECT_EQ(rig.counters->width.load(), 1280u);
  auto h = rig.stop_and_join();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->width, 1280u);
  EXPECT_EQ(h->height, 720u);
  ASSERT_TRUE(h->last_frame.has_value());
  EXPECT_EQ(h->last_frame->width, 1280u);
  EXPECT_EQ(rig.counters->fps_x10.load(), 0u);
}

// A texture frame still queued from the GPU path is read back, fitted and delivered.
TEST(CpuVideoThread, TextureFramesAreReadBack) {
  CpuRig rig;
  rig.start(1920, 1080);
  rig.send(gpu_frame(2560, 1440, 255, 255, 255));
  ASSERT_TRUE(rig.native->wait_for(1));
  auto picture = rig.native->snapshot()[0];
  EXPECT_EQ(picture->width(), 1920);
  EXPECT_EQ(picture->height(), 1080);
  EXPECT_NEAR(picture->DataY()[0], 235, 1);  // white, studio range
  EXPECT_EQ(rig.counters->dropped.load(), 0u);
  EXPECT_FALSE(rig.zero_copy->load());
}

TEST(CpuVideoThread, StopBeforeAnyFrame) {
  CpuRig rig;
  rig.last->put(memory_frame(6, 6));
  rig.start(1920, 1080);
  // Waits until the thread is really running, so the stop reaches it while it waits for a first
  // frame.
  for (int i = 0; i < 2000 && !has_thread_named("video-convert"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(has_thread_named("video-convert"));
  auto h = rig.stop_and_join();
  ASSERT_TRUE(h.has_value());
  // No picture was made, so the size is 0 × 0, while the frame put into the slot before the start
  // is still handed over.
  EXPECT_EQ(h->width, 0u);
  EXPECT_EQ(h->height, 0u);
  ASSERT_TRUE(h->last_frame.has_value());
  EXPECT_EQ(h->last_frame->width, 6u);
  // The hand-over carries the receiver, and the queue stays open: a frame sent after the thread
  // has ended is accepted and can be read from it.
  ASSERT_FALSE(rig.tx.try_send(memory_frame(2, 2)).has_value());
  CapturedFrame f;
  EXPECT_EQ(h->frames.recv_for(1s, f), RecvStatus::Value);
}

TEST(CpuVideoThread, PreviewTakesNewFramesAndRepeatsOnlyOnRefresh) {
  CpuRig rig;
  rig.slot->set_wanted(true);
  rig.start(640, 360);
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(rig.native->wait_for(1));
  const uint64_t g1 = rig.slot->generation();
  EXPECT_EQ(g1, 1u);
  // The first picture plus two repeats; a repeat alone must not raise the preview generation.
  ASSERT_TRUE(rig.native->wait_for(3));  // two repeats
  EXPECT_EQ(rig.slot->generation(), g1);
  rig.slot->set_refresh(true);
  const size_t seen = rig.native->snapshot().size();
  ASSERT_TRUE(rig.native->wait_for(seen + 1));
  // A refresh request lets one repeat through to the preview and is then cleared, so later repeats
  // leave it alone again.
  EXPECT_EQ(rig.slot->generation(), g1 + 1);
  EXPECT_FALSE(rig.slot->refresh());
}
