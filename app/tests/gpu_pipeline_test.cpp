// Test pattern → pace step → frame queue → "video-gpu" on the emulated hardware encoder → encoded source.
#include "app/publisher/gpu_video.h"
#include "app/publisher/hardware_encoder.h"
#include "app/publisher/pacing.h"
#include "app/test_pattern/test_pattern.h"
#include "app/tests/video_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace dc::publisher;
using namespace dc::publisher::testing;
using namespace std::chrono_literals;

namespace {

bool is_idr(const std::vector<uint8_t>& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) return true;
  return false;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace

TEST(GpuPipeline, TestPatternAtThirtyFpsDecodes) {
  dc::FakeClock clock;
  dc::test_pattern::Generator gen(3, clock);
  auto counters = std::make_shared<FrameCounters>();
  auto step = PaceStep::for_publication(make_frame_rate_cell(30), counters, clock);
  auto source = std::make_shared<FakeEncodedSource>();
  auto [tx, rx] = make_frame_queue<CapturedFrame>(2);

  GpuVideoStart s;
  s.frames = std::move(rx);
  s.source = source;
  s.counters = counters;
  s.settings.width = 1920;
  s.settings.height = 1080;
  s.settings.fps = 30;
  s.settings.bitrate = 6'000'000;
  s.stop = make_stop_flag();
  s.preview = std::make_shared<dc::preview::PreviewSlot>();
  s.last_frame = std::make_shared<LastFrameSlot>();
  s.zero_copy = std::make_shared<std::atomic<bool>>(true);
  s.video_published = std::make_shared<std::atomic<bool>>(true);
  s.encoders = std::make_shared<HardwareEncoderFactory>();
  s.clock = &clock;
  // Frames come in fake time; a stall of this thread must not look like a still input.
  s.queue_wait = std::chrono::seconds(30);
  s.fail_after_text = std::optional<std::string>{};
  auto stop = s.stop;
  std::promise<std::optional<HandOver>> done;
  auto result = done.get_future();
  std::thread video = start_gpu_video_thread(std::move(s), std::move(done));

  auto to_frame = [](dc::test_pattern::PatternFrame p) {
    CapturedFrame f;
    f.width = p.width;
    f.height = p.height;
    f.stride = p.width * 4;
    f.timestamp_us = p.timestamp_us;
    f.data = std::move(p.data);
    return f;
  };
  size_t admitted = 0;
  std::optional<size_t> key_unit;
  const size_t key_frame = 45;  // the request comes before this frame is offered
  auto offer = [&](dc::test_pattern::PatternFrame p) {
    if (!pace(step)) return;
    // The frame-delivery thread runs in real time; here each frame waits for the unit of the one before it.
    // A unit the encoder did not finish within its window comes with the next call, so after a while the
    // next frame goes anyway (the queue still has room: every earlier frame has left it).
    if (!source->wait_for(admitted, 2s)) ASSERT_TRUE(source->wait_for(admitted - 1));
    if (admitted == key_frame) {
      key_unit = source->count();
      source->keyframe = true;
    }
    offer_frame(to_frame(std::move(p)), tx, *counters);
    ++admitted;
  };
  offer(gen.first_frame());
  auto now = clock.now();
  const auto end = now + 3s;
  while (now < end) {
    now = gen.next_tick(now);
    clock.advance(now - clock.now());
    if (auto f = gen.tick(now)) offer(std::move(*f));
  }
  if (!source->wait_for(admitted, 2s)) {
    // The last unit waits in the encoder: one more frame brings it out.
    CapturedFrame flush;
    flush.width = 1920;
    flush.height = 1080;
    flush.stride = 1920 * 4;
    flush.data.assign(size_t{flush.stride} * flush.height, 0x80);
    offer_frame(std::move(flush), tx, *counters);
  }
  ASSERT_TRUE(source->wait_for(admitted));
  // Figures of the last whole second (fake time), then cleared by the stop.
  EXPECT_NEAR(counters->fps_x10.load(), 300, 10);
  EXPECT_GE(counters->mean_qp_x10.load(), 10u);
  EXPECT_EQ(counters->held_back_rate_x10.load(), 0u);
  EXPECT_EQ(counters->width.load(), 1920u);
  EXPECT_EQ(counters->height.load(), 1080u);
  stop->store(true);
  tx.wake();
  video.join();
  EXPECT_EQ(counters->fps_x10.load(), 0u);
  EXPECT_EQ(counters->mean_qp_x10.load(), 0u);

  EXPECT_GE(admitted, 89u);
  EXPECT_LE(admitted, 91u);
  EXPECT_EQ(counters->dropped.load(), 0u);
  EXPECT_EQ(counters->held_back.load(), 0u);
  auto units = source->snapshot();
  ASSERT_GE(units.size(), admitted);
  EXPECT_TRUE(is_idr(units[0].data));
  EXPECT_FALSE(units[0].delta);
  EXPECT_FALSE(is_idr(units[1].data));
  EXPECT_TRUE(units[1].delta);
  ASSERT_TRUE(key_unit.has_value());
  // The next frame encoded after the request gives an IDR: the frame offered right after it, or one before it
  // that was still waiting (one unit per frame, in order).
  size_t k = *key_unit;
  while (k < units.size() && !is_idr(units[k].data)) ++k;
  ASSERT_LE(k, key_frame);
  EXPECT_FALSE(units[k].delta);
  EXPECT_FALSE(is_idr(units[k + 1].data));

  auto dir = std::filesystem::temp_directory_path() / ("dc-gpu-pipeline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "units.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& u : units) out.write(reinterpret_cast<const char*>(u.data.data()), u.data.size());
  }
  const std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=width,height,nb_read_frames -of csv=p=0 '" + file.string() + "'");
  EXPECT_EQ(probe, "1920,1080," + std::to_string(units.size()) + "\n");
  std::filesystem::remove_all(dir);
}

TEST(GpuPipeline, CapturedTexturesGoStraightToTheEncoder) {
  auto counters = std::make_shared<FrameCounters>();
  auto source = std::make_shared<FakeEncodedSource>();
  auto slot = std::make_shared<dc::preview::PreviewSlot>();
  slot->set_wanted(true);
  auto zero_copy = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_frame_queue<CapturedFrame>(2);
  GpuVideoStart s;
  s.frames = std::move(rx);
  s.source = source;
  s.counters = counters;
  s.settings.width = 1280;
  s.settings.height = 720;
  s.settings.fps = 30;
  s.settings.bitrate = 3'000'000;
  s.stop = make_stop_flag();
  s.preview = slot;
  s.last_frame = std::make_shared<LastFrameSlot>();
  s.zero_copy = zero_copy;
  s.video_published = std::make_shared<std::atomic<bool>>(true);
  s.encoders = std::make_shared<HardwareEncoderFactory>();
  s.fail_after_text = std::optional<std::string>{};
  auto stop = s.stop;
  std::promise<std::optional<HandOver>> done;
  std::thread video = start_gpu_video_thread(std::move(s), std::move(done));
  auto device = dc::gfx::Device::create_default().value();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(source->wait_for(static_cast<size_t>(i)));
    ASSERT_FALSE(tx.try_send(gpu_frame(1920, 1080, static_cast<uint8_t>(40 * i), 128, 200, device)).has_value());
  }
  ASSERT_TRUE(source->wait_for(5));
  // A stalled machine may repeat the fourth picture into the fifth unit: wait for the last one to be previewed.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    auto shown = dc::preview::latest_frame(*slot, 0);
    if (shown && shown->pixels->size() > 2 && std::abs(int((*shown->pixels)[2]) - 160) <= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(zero_copy->load());
  stop->store(true);
  tx.wake();
  video.join();
  EXPECT_EQ(counters->dropped.load(), 0u);
  auto units = source->snapshot();
  EXPECT_EQ(units[0].width, 1280u);
  EXPECT_EQ(units[0].height, 720u);
  auto preview = dc::preview::latest_frame(*slot, 0);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->width, 1280u);
  // The NV12 copy of the last picture: blue 160, green 128, red 200 (within conversion error).
  EXPECT_NEAR((*preview->pixels)[0], 200, 6);
  EXPECT_NEAR((*preview->pixels)[1], 128, 6);
  EXPECT_NEAR((*preview->pixels)[2], 160, 6);

  auto dir = std::filesystem::temp_directory_path() / ("dc-gpu-textures-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "units.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& u : units) out.write(reinterpret_cast<const char*>(u.data.data()), u.data.size());
  }
  const std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=width,height,nb_read_frames -of csv=p=0 '" + file.string() + "'");
  EXPECT_EQ(probe, "1280,720," + std::to_string(units.size()) + "\n");
  std::filesystem::remove_all(dir);
}
