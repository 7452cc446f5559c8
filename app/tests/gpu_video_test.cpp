/*
 * Checks the bit-rate arithmetic and the tuning texts by direct calls, then runs the real GPU
 * video thread against doubles of the encoder, the room's source and the direct guests. GpuRig
 * wires these together: frames go in through a two-slot queue, units come out at the source and
 * the guests, and the counters and log tell what was refused or lost. The thread runs in parallel
 * in real time while its clock moves when a test advances it, so tests wait for an effect before
 * taking the next step. A stop, a closed queue and five failures in a row end the thread with
 * different results.
 */
#include "app/publisher/cpu_video.h"
#include "app/publisher/gpu_video.h"
#include "base/log.h"
#include "app/tests/video_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

using namespace dc::publisher;
using namespace dc::publisher::testing;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until the predicate holds.
template <class P>
bool eventually(P p, std::chrono::seconds limit = 20s) {
  // The limit runs on the real steady clock, not on the rig's fake one, so it still expires when a
  // test leaves fake time standing.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline: a predicate that came true during the last sleep still
  // counts.
  return p();
}

// Owns one video thread and what it shares with the test. Doubles and flags that the thread reads
// at its start have to be set before start(). The thread holds a plain pointer to clock, so it
// must be joined before the members are destroyed; the destructor sees to that.
struct GpuRig {
  dc::FakeClock clock;
  std::shared_ptr<FakeEncodedSource> source = std::make_shared<FakeEncodedSource>();
  std::shared_ptr<FakeEncoderFactory> encoders = std::make_shared<FakeEncoderFactory>();
  std::shared_ptr<FrameCounters> counters = std::make_shared<FrameCounters>();
  std::shared_ptr<FakeDirect> direct;
  Flag stop = make_stop_flag();
  Flag zero_copy = std::make_shared<std::atomic<bool>>(false);
  Flag published = std::make_shared<std::atomic<bool>>(true);
  dc::preview::SharedSlot slot = std::make_shared<dc::preview::PreviewSlot>();
  std::shared_ptr<LastFrameSlot> last = std::make_shared<LastFrameSlot>();
  FrameQueueSender tx;
  std::future<GpuFailure> fall_back;
  std::future<std::optional<HandOver>> result;
  std::thread thread;

  void start(GpuThreadSettings settings, std::optional<std::string> fail_after = std::nullopt,
             std::optional<CapturedFrame> pending = std::nullopt) {
    auto [t, r] = make_frame_queue<CapturedFrame>(2);
    tx = std::move(t);
    GpuVideoStart s;
    s.frames = std::move(r);
    s.pending = std::move(pending);
    s.source = source;
    s.counters = counters;
    s.settings = settings;
    // The future is taken before s moves into the thread, because the promise goes along with it.
    // A hand-over after failures arrives here, while the ordinary end of the thread arrives
    // through result.
    fall_back = s.fall_back.get_future();
    s.stop = stop;
    s.preview = slot;
    s.last_frame = last;
    s.zero_copy = zero_copy;
    s.video_published = published;
    s.direct = direct;
    s.encoders = encoders;
    s.clock = &clock;
    s.fail_after_text = fail_after;
    std::promise<std::optional<HandOver>> p;
    result = p.get_future();
    thread = start_gpu_video_thread(std::move(s), std::move(p));
  }
  // Offers a frame once the queue has room (tests never lose frames to a full queue).
  void send(CapturedFrame f) {
    // A full queue gives the frame back, so it is moved in and out again until a slot is free, for
    // about 4 s. FAIL leaves only this helper; the calling test carries on.
    for (int i = 0; i < 4000; ++i) {
      auto back = tx.try_send(std::move(f));
      if (!back) return;
      f = std::move(*back);
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "queue stayed full";
  }
  // The flag is set before the wake, so a thread sleeping on the queue finds it when it looks. The
  // future can be read once, so this is called at most once per rig.
  std::optional<HandOver> stop_and_join() {
    stop->store(true);
    tx.wake();
    thread.join();
    return result.get();
  }
  ~GpuRig() {
    // Destroying a joinable std::thread would end the process, and a failed ASSERT can leave a
    // test early. Tests that have already joined the thread skip this.
    if (thread.joinable()) stop_and_join();
  }
};

GpuThreadSettings settings(uint32_t w, uint32_t h, uint32_t bitrate = 2'000'000) {
  GpuThreadSettings s;
  s.width = w;
  s.height = h;
  s.fps = 30;
  s.bitrate = bitrate;
  return s;
}

}  // namespace

TEST(RateControl, TargetsHysteresisAndClamping) {
  // The lowest of the ceiling, the room's wish and the guests' hint wins, but not below 150,000: a
  // hint of 100,000 gives 150,000. A wish of 9,000,000,000, too large for 32 bits, ends at the
  // ceiling.
  EXPECT_EQ(choose_target(2'500'000, 400'000, 900'000), 400'000u);
  EXPECT_EQ(choose_target(2'500'000, std::nullopt, std::nullopt), 2'500'000u);
  EXPECT_EQ(choose_target(2'500'000, std::nullopt, 100'000), 150'000u);
  EXPECT_EQ(choose_target(2'500'000, 9'000'000'000ull, std::nullopt), 2'500'000u);
  struct Case {
    uint32_t current, next, ceiling;
    bool apply;
  };
  // A change has to exceed 5 %: from 1,000,000 a step to 1,050,000 is ignored, and steps to
  // 1,060,000 or 940,000 are applied. Reaching the ceiling is the exception: 2,480,000 to
  // 2,500,000 is under 1 % and still goes through, so the rate cannot stay stuck just below it.
  const Case cases[] = {{1'000'000, 1'040'000, 2'500'000, false}, {1'000'000, 1'050'000, 2'500'000, false},
                        {1'000'000, 1'060'000, 2'500'000, true},  {1'000'000, 940'000, 2'500'000, true},
                        {2'480'000, 2'500'000, 2'500'000, true},  {2'500'000, 2'500'000, 2'500'000, false}};
  for (const auto& c : cases) EXPECT_EQ(should_apply(c.current, c.next, c.ceiling), c.apply) << c.next;
  // The product 264,000,000,000 needs 64 bits before the division brings it back into range. A
  // result that is still too large, such as 8,000,000,000 in the next line, stops at 2^32 − 1
  // instead of wrapping round.
  EXPECT_EQ(scale_rate(3'000'000'000u, 88, 100), 2'640'000'000u);
  EXPECT_EQ(scale_rate(4'000'000'000u, 2000, 1000), 4'294'967'295u);
  EXPECT_EQ(scale_rate(4'294'967'295u, 4'294'967'295u, 1), 4'294'967'295u);
}

TEST(GpuTuning, TokensAndFailAfter) {
  struct Case {
    const char* rc;
    uint32_t headroom;
    std::optional<int> wobble;
    int guard;
    bool zero_copy;
  };
  // Tokens are joined by "+", with or without spaces. Headroom is kept within 50 to 100, so 30
  // becomes 50 and 120 becomes 100; what a text leaves out keeps the defaults of 88, 1000 and
  // zero-copy on.
  const Case cases[] = {{"", 88, std::nullopt, 1000, true},
                        {"headroom:30", 50, std::nullopt, 1000, true},
                        {"headroom:120 + guard:250", 100, std::nullopt, 250, true},
                        {"wobble:2000+nozerocopy", 88, 2000, 1000, false}};
  for (const auto& c : cases) {
    setenv("ENCODER_RC", c.rc, 1);
    GpuTuning t = read_gpu_tuning(std::optional<std::string>{});
    EXPECT_EQ(t.headroom, c.headroom) << c.rc;
    EXPECT_EQ(t.wobble.has_value(), c.wobble.has_value()) << c.rc;
    if (c.wobble) EXPECT_EQ(t.wobble->count(), *c.wobble);
    EXPECT_EQ(t.guard.count(), c.guard) << c.rc;
    EXPECT_EQ(t.zero_copy, c.zero_copy) << c.rc;
  }
  // The environment belongs to the whole process, so a value left here would reach the threads of
  // later tests.
  unsetenv("ENCODER_RC");
  setenv("ENCODER_FAIL_AFTER", "+7", 1);
  // With nullopt the text comes from ENCODER_FAIL_AFTER. A leading plus is accepted, and a word
  // that is no number counts as not set.
  EXPECT_EQ(read_gpu_tuning(std::nullopt).fail_after, 7u);
  setenv("ENCODER_FAIL_AFTER", "sete", 1);
  EXPECT_FALSE(read_gpu_tuning(std::nullopt).fail_after.has_value());
  unsetenv("ENCODER_FAIL_AFTER");
  EXPECT_FALSE(read_gpu_tuning(std::nullopt).fail_after.has_value());
  EXPECT_EQ(parse_fail_after("+100"), 100u);
  EXPECT_EQ(parse_fail_after("0"), 0u);
  // 2^64 − 1 is the largest count accepted; 2^64, in the list below, is refused rather than
  // wrapped to 0.
  EXPECT_EQ(parse_fail_after("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", "1x", " 1", "18446744073709551616"}) EXPECT_FALSE(parse_fail_after(bad)) << bad;
}

TEST(GpuVideoThread, StillInputRepeatsAndKeyFrameRequestBeatsTheBucket) {
  dc::log::Capture logs;
  GpuRig rig;
  rig.encoders->unit_bytes = 1'000'000;  // 8 Mbit: far above a 2 Mbit/s window
  rig.start(settings(640, 360));
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(rig.source->wait_for(1));
  EXPECT_FALSE(rig.source->snapshot()[0].delta);
  // The kept input comes back every 500 ms, but the full bucket holds it back.
  ASSERT_TRUE(eventually([&] { return rig.counters->held_back.load() >= 2; }));
  // The test has not moved the clock yet: the repeats came from queue waits in real time, and not
  // one of them reached the source.
  EXPECT_EQ(rig.source->count(), 1u);
  rig.source->keyframe = true;
  ASSERT_TRUE(rig.source->wait_for(2));
  EXPECT_FALSE(rig.source->snapshot()[1].delta);
  // A whole second after the last encode the repeat goes through whatever the bucket says.
  rig.clock.advance(1s);
  // The third unit is the repeat let through after the whole second. It is a delta, because the
  // key-frame request was used up by the second unit.
  ASSERT_TRUE(rig.source->wait_for(3));
  auto units = rig.source->snapshot();
  EXPECT_TRUE(units[2].delta);
  EXPECT_EQ(units[2].width, 640u);
  EXPECT_TRUE(eventually([&] { return rig.counters->delivered.load() == 3; }));
  EXPECT_EQ(rig.counters->dropped.load(), 0u);
  // The first whole second: 3 pictures, every refusal counted per second.
  EXPECT_TRUE(eventually([&] { return rig.counters->fps_x10.load() == 30; }));
  EXPECT_GE(rig.counters->held_back_rate_x10.load(), 20u);
  EXPECT_EQ(rig.counters->mean_qp_x10.load(), 0u);  // no slice QP in the double's units
  // The statistics line of that second (fake time: no encode time; 3 units of 8 Mbit).
  const std::regex line(
      R"(GPU: 3\.0 fps, 0\.00 ms/quadro, alvo 2000 kbps, saída 24000 kbps, QP \?, \d+\.\d descartes por bitrate/s )"
      R"(\(\d+ até agora\), 2 quadros-chave)");
  // The line is written after the counters change: wait for it.
  EXPECT_TRUE(eventually([&] {
    // The whole message has to match. Three units of 8 Mbit in one second give the 24000 kbps, and
    // the two key frames are the first unit and the requested one.
    auto records = logs.records();
    return std::any_of(records.begin(), records.end(), [&](const auto& r) {
      return r.level == dc::log::Level::Debug && r.target == "app::publisher" && std::regex_match(r.message, line);
    });
  }));
}

TEST(GpuVideoThread, RoomTargetCeilingAndTinyTarget) {
  GpuRig rig;
  rig.encoders->unit_bytes = 40'000;  // 320 kbit per frame
  rig.start(settings(640, 360, 2'500'000));
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(rig.source->wait_for(1));
  {
    // The encoder double writes its log on the video thread, so the test reads it under the same
    // mutex. The inner block releases it before the test waits for the thread again.
    std::lock_guard l(rig.encoders->log->mu);
    ASSERT_EQ(rig.encoders->log->opened.size(), 1u);
    EXPECT_EQ(rig.encoders->log->opened[0].bitrate, 2'200'000u);  // target × 88 %
  }
  rig.source->ask_rate(150'000);
  // At 150 kbit/s a frame of 320 kbit is worth more than two seconds of bit rate, and fake time
  // stands still, so at least four of these five are refused.
  for (int i = 0; i < 5; ++i) rig.send(memory_frame(640, 360));
  ASSERT_TRUE(eventually([&] { return rig.counters->held_back.load() >= 4; }));
  std::lock_guard l(rig.encoders->log->mu);
  ASSERT_FALSE(rig.encoders->log->bitrates.empty());
  // The room's 150,000 passes through the same 88 % share: 150,000 × 88 / 100 = 132,000.
  EXPECT_EQ(rig.encoders->log->bitrates[0], 132'000u);
}

TEST(GpuVideoThread, DirectRatioIsClampedAndLowCeilingRaised) {
  {
    GpuRig rig;
    rig.direct = std::make_shared<FakeDirect>();
    rig.direct->ratio = 1500;
    rig.start(settings(640, 360, 4'000'000'000u));
    rig.send(memory_frame(640, 360));
    ASSERT_TRUE(rig.source->wait_for(1));
    // Declared after the rig, the lock is released before the rig's destructor joins the thread.
    // The other way round, a thread waiting for this mutex could never be joined.
    std::lock_guard l(rig.encoders->log->mu);
    ASSERT_EQ(rig.encoders->log->bitrates.size(), 1u);
    // The ratio lifts 4,000,000,000 past 32 bits, so the target is clamped before the 88 % share
    // is taken; the share's fraction is dropped.
    EXPECT_EQ(rig.encoders->log->bitrates[0], 3'779'571'219u);  // (2^32 − 1) × 88 / 100
    EXPECT_EQ(rig.direct->pushed, 1);
  }
  {
    GpuRig rig;
    rig.start(settings(640, 360, 100'000));
    rig.send(memory_frame(640, 360));
    ASSERT_TRUE(rig.source->wait_for(1));
    std::lock_guard l(rig.encoders->log->mu);
    ASSERT_EQ(rig.encoders->log->bitrates.size(), 1u);
    // A ceiling of 100,000 lies under the lowest target, so the target is raised to 150,000 and
    // the encoder gets 88 % of it.
    EXPECT_EQ(rig.encoders->log->bitrates[0], 132'000u);
  }
}

// Units go to the direct guests always and to the room only while the video is published; a guest's
// key-frame request beats the bucket; a unit the room refuses counts as dropped.
TEST(GpuVideoThread, FanOutFollowsThePublishedFlagAndDirectGuests) {
  GpuRig rig;
  rig.direct = std::make_shared<FakeDirect>();
  rig.direct->hint = 900'000;
  rig.encoders->unit_bytes = 1'000'000;  // 8 Mbit: the bucket refuses every repeat
  // Reads one of the double's counters under its mutex; the member pointer lets a single helper
  // serve both pushed and keys.
  auto direct = [&](int FakeDirect::*field) {
    std::lock_guard l(rig.direct->mu);
    return rig.direct.get()->*field;
  };
  // Set before start so that the very first unit already finds the video unpublished. It goes to
  // the guests alone and still counts as delivered.
  rig.published->store(false);
  rig.source->ask_rate(150'000);  // forgotten while unpublished
  rig.start(settings(640, 360, 2'500'000));
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(eventually([&] { return direct(&FakeDirect::pushed) == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.counters->delivered.load() == 1; }));
  EXPECT_EQ(rig.source->count(), 0u);
  {
    std::lock_guard l(rig.encoders->log->mu);
    ASSERT_EQ(rig.encoders->log->bitrates.size(), 1u);
    EXPECT_EQ(rig.encoders->log->bitrates[0], 792'000u);  // the guest's hint × 88 %, not the room's 150 kbit/s
  }
  ASSERT_TRUE(eventually([&] { return rig.counters->held_back.load() >= 1; }));

  // Refusal is switched on before publication, so the first unit the room gets to see is one it
  // refuses.
  rig.source->accept = false;
  rig.published->store(true);
  {
    std::lock_guard l(rig.direct->mu);
    rig.direct->keyframe = true;
  }
  // The source counts a unit it refuses as well, which is why this wait ends although nothing was
  // accepted.
  ASSERT_TRUE(rig.source->wait_for(1));
  EXPECT_FALSE(rig.source->snapshot()[0].delta);
  EXPECT_TRUE(eventually([&] { return rig.counters->dropped.load() == 1; }));
  // The refused unit adds to dropped and not to delivered, even though the guests received it.
  // Both pushed units are key frames: the opening one and the requested one.
  EXPECT_EQ(rig.counters->delivered.load(), 1u);
  EXPECT_EQ(direct(&FakeDirect::pushed), 2);
  EXPECT_EQ(direct(&FakeDirect::keys), 2);
}

TEST(GpuVideoThread, CreationFailuresCountTowardsTheGiveUp) {
  dc::log::Capture logs;
  GpuRig rig;
  rig.encoders->fail_open = true;
  rig.start(settings(640, 360));
  // Five frames use up the permitted failures. The sixth has room in the queue, which holds two,
  // so send does not depend on the thread still taking frames.
  for (int i = 0; i < 6; ++i) rig.send(memory_frame(1280, 720));
  // Waiting with a limit first turns a missing hand-over into a failed test; get() alone would
  // block for good.
  ASSERT_EQ(rig.fall_back.wait_for(20s), std::future_status::ready);
  HandOver h = rig.fall_back.get().handoff;
  rig.thread.join();
  for (int n = 1; n <= 5; ++n)
    EXPECT_TRUE(logs.contains(dc::log::Level::Error, "app::publisher",
                              fmt::format("falha ao criar o codificador da GPU ({}x): sem codificador", n)));
  EXPECT_TRUE(logs.contains(dc::log::Level::Error, "app::publisher", "desistindo da codificação pela GPU: 5 falhas seguidas"));
  EXPECT_EQ(rig.counters->dropped.load(), 5u);
  // No encoder was ever opened, yet the hand-over names the output size: 1280 × 720 input fitted
  // into 640 × 360.
  EXPECT_EQ(h.width, 640u);
  EXPECT_EQ(h.height, 360u);
}

// A failed encode of a frame turns zero-copy off for the thread's life (and for the capture).
TEST(GpuVideoThread, FailedFrameEncodeTurnsZeroCopyOff) {
  dc::log::Capture logs;
  GpuRig rig;
  auto device = dc::gfx::Device::create_default().value();
  // With "0" the very first encode fails, whatever the encoder double would answer.
  rig.start(settings(640, 360), "0");
  // The flag starts out false in the rig and the thread turns it on, so the test has to see it on
  // before it can show the failure turning it off.
  ASSERT_TRUE(eventually([&] { return rig.zero_copy->load(); }));
  rig.send(gpu_frame(640, 360, 1, 2, 3, device));
  ASSERT_TRUE(eventually([&] { return rig.counters->dropped.load() == 1; }));
  EXPECT_FALSE(rig.zero_copy->load());
  // A second texture from the same device shows that the choice lasts: zero-copy is not tried
  // again, and its message appears once.
  rig.send(gpu_frame(640, 360, 1, 2, 3, device));
  ASSERT_TRUE(eventually([&] { return rig.counters->dropped.load() >= 2; }));
  auto records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.message == "desligando a codificação sem passar pela memória"; }),
            1);
  std::lock_guard l(rig.encoders->log->mu);
  // Every later attempt (the new frame, or a repeat of the kept one) goes through memory.
  const auto& gpu = rig.encoders->log->opened_gpu;
  ASSERT_GE(gpu.size(), 2u);
  EXPECT_TRUE(gpu[0]);
  EXPECT_TRUE(std::none_of(gpu.begin() + 1, gpu.end(), [](bool g) { return g; }));
}

TEST(GpuVideoThread, RefusedBitRateIsRetriedWithTheNextInput) {
  dc::log::Capture logs;
  GpuRig rig;
  // Written without the mutex because the thread does not exist yet; the change further down needs
  // it.
  rig.encoders->log->refuse_bitrate = true;
  rig.source->ask_rate(400'000);
  rig.start(settings(640, 360, 2'000'000));
  rig.send(memory_frame(640, 360));
  // A refused rate does not cost the picture: the frame is still encoded at the rate the encoder
  // was opened with.
  ASSERT_TRUE(rig.source->wait_for(1));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::publisher", "bitrate não aplicado: recusado"));
  {
    std::lock_guard l(rig.encoders->log->mu);
    rig.encoders->log->refuse_bitrate = false;
  }
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(eventually([&] {
    // The message gives the targets, 2000 and 400 kbps, while the encoder is asked for 88 % of the
    // target, the 352,000 checked below.
    return logs.contains(dc::log::Level::Debug, "app::publisher", "bitrate da GPU: 2000 -> 400 kbps");
  }));
  std::lock_guard l(rig.encoders->log->mu);
  const auto& tried = rig.encoders->log->bitrates;
  // The double records refused attempts too, so the refused one and the retry make at least two
  // entries with the same value.
  ASSERT_GE(tried.size(), 2u);
  EXPECT_TRUE(std::all_of(tried.begin(), tried.end(), [](uint32_t b) { return b == 352'000u; }));
}

TEST(GpuVideoThread, WobbleAlternatesStartingLow) {
  // Clears the variable even when an ASSERT leaves the test early. It is declared before the rig,
  // so it is destroyed after the thread has been joined.
  struct Unset {
    ~Unset() { unsetenv("ENCODER_RC"); }
  } unset;
  setenv("ENCODER_RC", "wobble:2000", 1);
  dc::log::Capture logs;
  GpuRig rig;
  rig.start(settings(640, 360, 1'000'000));
  auto rates = [&] {
    std::lock_guard l(rig.encoders->log->mu);
    return rig.encoders->log->bitrates;
  };
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(rig.source->wait_for(1));
  unsetenv("ENCODER_RC");  // read once when the thread started
  // The encoder was opened at the normal rate; the first change comes one full period of 2000 ms
  // later.
  EXPECT_TRUE(rates().empty());
  rig.clock.advance(2s);
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(eventually([&] { return rates().size() == 1; }));
  // Half a period: this frame must leave the rate alone. Waiting for its unit before the next
  // advance makes sure the thread has handled it at this time and not at the later one.
  rig.clock.advance(1s);
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(rig.source->wait_for(3));
  rig.clock.advance(1s);
  rig.send(memory_frame(640, 360));
  ASSERT_TRUE(eventually([&] { return rates().size() == 2; }));
  // The low phase is 60 % of the target: 1,000,000 becomes 600,000, and 88 % of that is 528,000.
  // The high phase returns to the full target, 880,000 after the same share.
  EXPECT_EQ(rates(), (std::vector<uint32_t>{528'000, 880'000}));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::publisher", "wobble: bitrate -> 600 kbps"));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "app::publisher", "wobble: bitrate -> 1000 kbps"));
}

TEST(GpuVideoThread, OddAndTinyFrames) {
  GpuRig rig;
  rig.start(settings(1920, 1080));
  // Sizes are rounded down to even numbers. A width of 1 leaves nothing to encode and the frame is
  // dropped, while 1281 × 721 becomes 1280 × 720 and is not enlarged to the 1920 × 1080 of the
  // settings.
  rig.send(memory_frame(1, 720));
  rig.send(memory_frame(1281, 721));
  ASSERT_TRUE(rig.source->wait_for(1));
  EXPECT_EQ(rig.counters->dropped.load(), 1u);
  auto u = rig.source->snapshot()[0];
  EXPECT_EQ(u.width, 1280u);
  EXPECT_EQ(u.height, 720u);
  std::lock_guard l(rig.encoders->log->mu);
  EXPECT_EQ(rig.encoders->log->opened[0].width, 1280u);
  EXPECT_EQ(rig.encoders->log->opened[0].height, 720u);
}

TEST(GpuVideoThread, StopWhileWaitingReturnsTheReceiver) {
  GpuRig rig;
  rig.start(settings(640, 360));
  EXPECT_TRUE(eventually([] { return has_thread_named("video-gpu"); }));
  // Puts a frame straight into the shared slot, past the queue. The bundle has to carry it
  // although the thread encoded nothing, which is also why its width is 0.
  rig.last->put(memory_frame(8, 8));
  auto bundle = rig.stop_and_join();  // no sender went away
  ASSERT_TRUE(bundle.has_value());
  EXPECT_TRUE(bundle->last_frame.has_value());
  EXPECT_EQ(bundle->width, 0u);
  // The queue outlives the thread: the receiver came back in the bundle, so a frame sent now can
  // still be read from it.
  ASSERT_FALSE(rig.tx.try_send(memory_frame(4, 4)).has_value());
  CapturedFrame f;
  EXPECT_EQ(bundle->frames.recv_for(1s, f), RecvStatus::Value);
  EXPECT_EQ(f.width, 4u);
  // The thread dropped its promise without a value, so get() throws for the broken promise.
  EXPECT_THROW(rig.fall_back.get(), std::future_error);  // no hand-over after a stop
}

TEST(GpuVideoThread, ClosedQueueEndsWithNothing) {
  GpuRig rig;
  rig.start(settings(640, 360));
  { auto gone = std::move(rig.tx); }
  // The block above destroyed the sender, and that alone ends the thread, without the stop flag.
  // Nothing comes back, unlike after a stop, since no more frames can arrive on this queue.
  rig.thread.join();
  EXPECT_FALSE(rig.result.get().has_value());
}

TEST(GpuVideoThread, FailAfterZeroHandsOverToSoftware) {
  dc::log::Capture logs;
  GpuRig rig;
  rig.start(settings(640, 360), "0");
  for (int i = 0; i < 5; ++i) rig.send(memory_frame(1280, 720));
  rig.send(memory_frame(1280, 720, 200));
  ASSERT_EQ(rig.fall_back.wait_for(20s), std::future_status::ready);
  HandOver h = rig.fall_back.get().handoff;
  rig.thread.join();
  // The receiver can go to one place: it left through fall_back, so the ordinary result is empty.
  EXPECT_FALSE(rig.result.get().has_value());
  for (int n = 1; n <= 5; ++n)
    EXPECT_TRUE(logs.contains(dc::log::Level::Error, "app::publisher",
                              fmt::format("erro ao codificar na GPU ({}x): falha simulada (ENCODER_FAIL_AFTER)", n)));
  EXPECT_TRUE(logs.contains(dc::log::Level::Error, "app::publisher", "desistindo da codificação pela GPU: 5 falhas seguidas"));
  EXPECT_EQ(rig.source->count(), 0u);
  EXPECT_EQ(rig.counters->dropped.load(), 5u);
  {
    std::lock_guard l(rig.encoders->log->mu);
    // A failed encoder is not used again: five failures mean five openings.
    EXPECT_EQ(rig.encoders->log->opened.size(), 5u);
  }
  EXPECT_EQ(h.width, 640u);
  EXPECT_EQ(h.height, 360u);
  ASSERT_TRUE(h.last_frame.has_value());
  EXPECT_EQ(h.last_frame->width, 1280u);

  // The software path carries on with the same queue and the last frame.
  auto native = std::make_shared<FakeNativeSource>();
  CpuVideoStart c;
  // Taking over the receiver keeps the rig's sender connected, so frames sent from here on reach
  // the software thread.
  c.frames = std::move(h.frames);
  c.pending = std::move(h.last_frame);
  c.source = native;
  c.counters = rig.counters;
  c.width = 640;
  c.height = 360;
  c.stop = make_stop_flag();
  c.last_frame = rig.last;
  c.zero_copy = rig.zero_copy;
  std::promise<std::optional<HandOver>> p;
  auto cpu_result = p.get_future();
  std::thread cpu = start_cpu_video_thread(std::move(c), std::move(p));
  ASSERT_TRUE(native->wait_for(1));
  // A larger input than before must not change the output, which stays at the size handed over.
  rig.send(memory_frame(2560, 1440));
  ASSERT_TRUE(native->wait_for(2));
  { auto gone = std::move(rig.tx); }
  cpu.join();
  EXPECT_FALSE(cpu_result.get().has_value());
  for (const auto& f : native->snapshot()) {
    EXPECT_EQ(f->width(), 640);
    EXPECT_EQ(f->height(), 360);
  }
}

TEST(GpuVideoThread, FailAfterHundred) {
  dc::log::Capture logs;
  GpuRig rig;
  rig.start(settings(320, 180), "+100");
  // 100 frames succeed and the next 5 fail, so 105 are used up and the last one finds room in the
  // queue.
  for (int i = 0; i < 106; ++i) rig.send(memory_frame(320, 180));
  ASSERT_EQ(rig.fall_back.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(rig.source->count(), 100u);
  EXPECT_TRUE(logs.contains(dc::log::Level::Error, "app::publisher", "desistindo da codificação pela GPU: 5 falhas seguidas"));
  rig.thread.join();
}

TEST(GpuVideoThread, ZeroCopyTexturesAndPreviewCopies) {
  GpuRig rig;
  rig.slot->set_wanted(true);
  auto device = dc::gfx::Device::create_default().value();
  rig.start(settings(1280, 720));
  EXPECT_TRUE(eventually([&] { return rig.zero_copy->load(); }));  // on unless nozerocopy
  rig.send(gpu_frame(1280, 720, 1, 2, 3, device));
  ASSERT_TRUE(rig.source->wait_for(1));
  rig.send(memory_frame(1280, 720));  // memory frames also fit an encoder with GPU input
  ASSERT_TRUE(rig.source->wait_for(2));
  // A texture from another device does not fit the open encoder, so a second one is opened for it;
  // the memory frame before it made do with the first.
  rig.send(gpu_frame(1280, 720, 1, 2, 3, dc::gfx::Device::create_default().value()));  // another device
  ASSERT_TRUE(rig.source->wait_for(3));
  std::lock_guard l(rig.encoders->log->mu);
  // Repeats of a kept input (after a stall) would only duplicate an entry.
  auto kinds = rig.encoders->log->kinds;
  // std::unique merges neighbours only, so the texture entry after "bgra" survives as the sign of
  // the third frame.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"texture", "bgra", "texture"}));
  EXPECT_EQ(rig.encoders->log->opened_gpu, (std::vector<bool>{true, true}));
  EXPECT_GE(rig.slot->generation(), 3u);  // every new frame gave a preview picture
  auto f = dc::preview::latest_frame(*rig.slot, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->width, 1280u);
}

TEST(GpuVideoThread, RefusedGpuInputFallsBackToMemoryForGood) {
  dc::log::Capture logs;
  GpuRig rig;
  rig.encoders->refuse_gpu = true;
  auto device = dc::gfx::Device::create_default().value();
  rig.start(settings(1280, 720));
  rig.send(gpu_frame(1920, 1080, 1, 2, 3, device));
  // The frame that met the refusal is not lost: it is encoded through memory by a second encoder.
  ASSERT_TRUE(rig.source->wait_for(1));
  EXPECT_FALSE(rig.zero_copy->load());
  rig.send(gpu_frame(1920, 1080, 1, 2, 3, device));
  ASSERT_TRUE(rig.source->wait_for(2));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::publisher",
                            "codificação pela placa sem passar pela memória indisponível (outra placa de vídeo); usando "
                            "a cópia pela memória"));
  std::lock_guard l(rig.encoders->log->mu);
  // Two openings for two frames: the refused one and its replacement in memory, which the second
  // frame uses again without a new GPU attempt.
  EXPECT_EQ(rig.encoders->log->opened_gpu, (std::vector<bool>{true, false}));
  // The captured texture reaches the encoder as NV12 in memory, already reduced from 1920 × 1080
  // to 1280 × 720.
  EXPECT_EQ(rig.encoders->log->kinds[0], "nv12");
  EXPECT_EQ(rig.encoders->log->kinds[1], "nv12");
  EXPECT_EQ(rig.encoders->log->opened[1].width, 1280u);
  EXPECT_EQ(rig.source->snapshot()[1].height, 720u);
}
