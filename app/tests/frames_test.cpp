// Preview sink, pause image and test pattern thread over captured frames (memory and GPU).
#include "app/pause_image/pause_image.h"
#include "app/preview/preview_frame.h"
#include "app/publisher/cpu_video.h"
#include "app/publisher/frame_access.h"
#include "app/test_pattern/test_pattern.h"
#include "app/tests/video_fakes.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

using namespace dc;
using namespace dc::publisher::testing;
using namespace std::chrono_literals;

namespace {

// Scans the names of this process's own threads through /proc. The kernel keeps at most 15
// characters of a thread name, and "padrao-de-teste" is exactly that long, so it can be compared
// whole. A thread that ends during the scan leaves its comm unreadable and n empty, which matches
// nothing; without /proc the answer is false.
bool thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) found = true;
  }
  if (d) closedir(d);
  return found;
}

}  // namespace

TEST(PreviewSink, FitsIntoTheBound) {
  struct Case {
    uint32_t w, h, bw, bh, ew, eh;
  };
  // The bound turns with the picture: 1920 × 1080 gives 640 × 360 for a 360 × 640 bound too, and a
  // portrait frame gives 360 × 640. A frame already inside the bound keeps its size, even the odd
  // height 359, and is not enlarged.
  const Case cases[] = {{1920, 1080, 640, 360, 640, 360},
                        {1920, 1080, 360, 640, 640, 360},
                        {1080, 1920, 640, 360, 360, 640},
                        {638, 359, 640, 360, 638, 359}};
  for (const auto& c : cases) {
    auto slot = std::make_shared<preview::PreviewSlot>();
    slot->set_wanted(true);
    preview::FrameStore sink{slot, c.bw, c.bh};
    preview::store_frame(sink, memory_frame(c.w, c.h, 120));
    auto f = preview::latest_frame(*slot, 0);
    ASSERT_TRUE(f.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(f->width, c.ew);
    EXPECT_EQ(f->height, c.eh);
    EXPECT_EQ(f->pixels->size(), 4ull * c.ew * c.eh);
    EXPECT_EQ((*f->pixels)[3], 255);
  }
  auto slot = std::make_shared<preview::PreviewSlot>();
  preview::store_frame(preview::FrameStore{slot, 640, 360}, memory_frame(1920, 1080));
  preview::store_frame(preview::FrameStore{slot, 640, 360}, memory_frame(320, 200));
  EXPECT_EQ(slot->generation(), 0u);  // not wanted
  // Both temporary stores are gone, so a count of 1 shows that store_frame kept no reference to
  // the slot.
  EXPECT_EQ(slot.use_count(), 1);
}

TEST(PauseImageFrame, MemoryAndGpuFrames) {
  auto mem = memory_frame(64, 48, 0);
  for (size_t i = 0; i < mem.data.size(); i += 4) mem.data[i] = 200, mem.data[i + 1] = 100, mem.data[i + 2] = 50;
  // A 4:3 picture goes into a 16:9 image; its colour at the very first pixel shows there is no bar
  // of another colour in that corner.
  auto a = pause_image::render(mem, 1280, 720);
  EXPECT_EQ(a.width, 1280u);
  EXPECT_EQ(a.stride, 1280u * 4);
  EXPECT_EQ(a.timestamp_us, 0);
  EXPECT_EQ(a.texture, nullptr);
  EXPECT_EQ(a.data[0], 200);
  EXPECT_EQ(a.data[2], 50);
  EXPECT_EQ(a.data[3], 255);
  auto b = pause_image::render(gpu_frame(40, 30, 10, 20, 30), 100, 50);
  EXPECT_EQ(b.data[0], 10);
  EXPECT_EQ(b.data[1], 20);
  EXPECT_EQ(b.data[2], 30);
  // Width 0 and height 1 are both raised to 2: the 16 bytes expected below are four opaque pixels
  // of one colour.
  auto c = pause_image::solid(0, 1);
  EXPECT_EQ(c.width, 2u);
  EXPECT_EQ(c.data, (std::vector<uint8_t>{0x1A, 0x16, 0x14, 0xFF, 0x1A, 0x16, 0x14, 0xFF, 0x1A, 0x16, 0x14, 0xFF,
                                          0x1A, 0x16, 0x14, 0xFF}));
}

TEST(FrameConversion, GpuFrameIsReadBack) {
  auto i420 = publisher::frame_to_i420(gpu_frame(2560, 1440, 255, 255, 255), 1920, 1080);
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->width(), 1920);
  // Full-range white (255) becomes limited-range luma, whose white is 235.
  EXPECT_NEAR(i420->DataY()[0], 235, 1);
  // Bounds of 0 × 0 leave the size alone: NV12 takes 1280 × 720 × 3 / 2 = 1,382,400 bytes.
  auto nv12 = publisher::frame_to_nv12(memory_frame(1280, 720), 0, 0);
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(nv12->data.size(), 1'382'400u);
}

TEST(TestPatternThread, NamedThreadSendsAndStops) {
  // The callback runs on the pattern's thread, so frames is touched under mu. These three are
  // declared before started and are therefore destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<capture::CapturedFrame> frames;
  auto started = test_pattern::start(0, [&](capture::CapturedFrame f) {
    std::lock_guard l(mu);
    frames.push_back(std::move(f));
    cv.notify_all();
  });
  ASSERT_TRUE(std::holds_alternative<test_pattern::TestPattern>(started));
  auto& pattern = std::get<test_pattern::TestPattern>(started);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return !frames.empty(); }));
    EXPECT_EQ(frames[0].width, 1920u);
    EXPECT_EQ(frames[0].stride, 7680u);
    EXPECT_EQ(frames[0].texture, nullptr);
  }
  EXPECT_TRUE(thread_named("padrao-de-teste"));
  pattern.stop();  // the still desktop sends nothing for long stretches; the stop is seen at the next tick
  // join returns before the kernel drops the thread from /proc; a thread still running stays listed
  bool gone = false;
  // Polls for at most 250 × 20 ms = 5 s; gone is set inside the loop condition, so it holds the
  // last look at /proc.
  for (int i = 0; i < 250 && !(gone = !thread_named("padrao-de-teste")); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone);
}
