// The load monitor's judgement, processor-load samples and tick schedule, with fake processor times and a fake clock.
#include "app/publisher/load_monitor.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace dc::publisher {
namespace {

// Processor times that read as the given busy share over each interval of 1000 units.
class FakeCpu {
 public:
  // Next reading: the busy share since the previous one; nothing = the read fails.
  void push(std::optional<double> busy) { plan_.push_back(busy); }
  std::optional<CpuTimes> read() {
    if (plan_.empty()) return now_;
    auto busy = plan_.front();
    plan_.pop_front();
    if (!busy) return std::nullopt;
    now_.total += 1000;
    now_.idle += static_cast<uint64_t>((1.0 - *busy) * 1000 + 0.5);
    return now_;
  }
  CpuTimesSource source() {
    return [this] { return read(); };
  }

 private:
  std::deque<std::optional<double>> plan_;
  CpuTimes now_{5000, 20000};
};

struct Tick {
  uint64_t queued;  // frames this tick
  uint64_t dropped;
  std::optional<float> busy;
  bool cpu_limited = false;
  uint32_t fps = 30;
};

struct Case {
  const char* name;
  bool start_overloaded;
  std::vector<Tick> ticks;
  std::vector<bool> flag_after;  // the flag after each tick
  int warnings;
  int infos;
};

constexpr const char* kWarn = "o computador não está dando conta da qualidade escolhida";
constexpr const char* kInfo = "o computador voltou a dar conta da qualidade";

int count(const log::Capture& cap, log::Level level, const char* text) {
  int n = 0;
  for (const auto& r : cap.records())
    if (r.level == level && r.message == text) ++n;
  return n;
}

const Tick kGood{30, 0, 0.5f};
const Tick kBad{30, 0, 0.5f, true};

TEST(LoadJudge, TableOfTicks) {
  const std::vector<Case> cases = {
      // The drop rule.
      {"9 queued 9 dropped is not trouble", false, {{9, 9, {}}, {9, 9, {}}, {9, 9, {}}}, {false, false, false}, 0, 0},
      {"20 queued 2 dropped is not trouble", false, {{20, 2, {}}, {20, 2, {}}, {20, 2, {}}}, {false, false, false}, 0, 0},
      {"20 queued 3 dropped is trouble", false, {{20, 3, {}}, {20, 3, {}}, {20, 3, {}}}, {false, false, true}, 1, 0},
      // The frame-rate rule at 95 % busy and at 89 %.
      {"47 frames at 95 % busy is bad", false, {{47, 0, 0.95f}, {47, 0, 0.95f}, {47, 0, 0.95f}}, {false, false, true}, 1, 0},
      {"48 frames at 95 % busy is good", false, {{48, 0, 0.95f}, {48, 0, 0.95f}, {48, 0, 0.95f}}, {false, false, false}, 0, 0},
      {"47 frames at 89 % busy is good", false, {{47, 0, 0.89f}, {47, 0, 0.89f}, {47, 0, 0.89f}}, {false, false, false}, 0, 0},
      {"47 frames at 89 % busy with trouble is bad", false, {{47, 5, 0.89f}, {47, 5, 0.89f}, {47, 5, 0.89f}}, {false, false, true}, 1, 0},
      {"the frame-rate rule needs a busy reading", false, {{0, 0, {}}, {0, 0, {}}, {0, 0, {}}}, {false, false, false}, 0, 0},
      {"target 0 fps never makes a tick bad", false,
       {{0, 0, 1.0f, false, 0}, {0, 0, 1.0f, false, 0}, {0, 0, 1.0f, false, 0}}, {false, false, false}, 0, 0},
      {"exactly 90 % busy applies the rule", false, {{10, 0, 0.9f}, {10, 0, 0.9f}, {10, 0, 0.9f}}, {false, false, true}, 1, 0},
      {"cpu limited alone is bad", false, {kBad, kBad, kBad}, {false, false, true}, 1, 0},
      // Streaks.
      {"bad bad good bad bad keeps the flag clear", false, {kBad, kBad, kGood, kBad, kBad},
       {false, false, false, false, false}, 0, 0},
      {"a fourth and fifth bad tick log nothing more", false, {kBad, kBad, kBad, kBad, kBad},
       {false, false, true, true, true}, 1, 0},
      {"set: four good then bad stays set", true, {kGood, kGood, kGood, kGood, kBad}, {true, true, true, true, true}, 0, 0},
      {"set: five good clears on the fifth", true, {kGood, kGood, kGood, kGood, kGood},
       {true, true, true, true, false}, 0, 1},
      {"bad three then good five", false, {kBad, kBad, kBad, kGood, kGood, kGood, kGood, kGood},
       {false, false, true, true, true, true, true, false}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t queued = 1000, dropped = 100;
    LoadJudge judge(queued, dropped);
    std::atomic<bool> flag{false};
    if (c.start_overloaded) {
      // Three bad ticks bring the judge to overloaded first.
      for (int i = 0; i < 3; ++i) {
        queued += 30;
        judge.judge(CpuReading{true, queued, dropped, 0.5f, 30}, flag);
      }
      ASSERT_TRUE(flag.load());
    }
    log::Capture after;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const auto& t = c.ticks[i];
      queued += t.queued;
      dropped += t.dropped;
      judge.judge(CpuReading{t.cpu_limited, queued, dropped, t.busy, t.fps}, flag);
      EXPECT_EQ(flag.load(), c.flag_after[i]) << "tick " << i;
    }
    EXPECT_EQ(count(after, log::Level::Warn, kWarn), c.warnings);
    EXPECT_EQ(count(after, log::Level::Info, kInfo), c.infos);
  }
}

TEST(LoadJudge, DisconnectionLosesTheStreakAndKeepsTheFlag) {
  LoadJudge judge(0, 0);
  std::atomic<bool> flag{false};
  judge.judge(CpuReading{true, 30, 0, {}, 30}, flag);
  judge.judge(CpuReading{true, 60, 0, {}, 30}, flag);
  // Disconnected: 500 frames pass with 400 dropped, none of it judged.
  judge.skip(560, 400);
  EXPECT_EQ(judge.bad_streak(), 0u);
  judge.judge(CpuReading{true, 590, 400, {}, 30}, flag);
  judge.judge(CpuReading{true, 620, 400, {}, 30}, flag);
  EXPECT_FALSE(flag.load());
  judge.judge(CpuReading{true, 650, 400, {}, 30}, flag);
  EXPECT_TRUE(flag.load());
  // Set, then a disconnection: the flag stays until five good judged ticks.
  judge.skip(700, 400);
  EXPECT_TRUE(flag.load());
  for (int i = 1; i <= 4; ++i) judge.judge(CpuReading{false, 700u + 30u * i, 400, {}, 30}, flag);
  EXPECT_TRUE(flag.load());
  judge.judge(CpuReading{false, 850, 400, {}, 30}, flag);
  EXPECT_FALSE(flag.load());
}

TEST(LoadJudge, FlagWrittenElsewhereFollowsTheJudgeWithItsLine) {
  log::Capture cap;
  LoadJudge judge(0, 0);
  std::atomic<bool> flag{true};  // not the judge's state
  judge.judge(CpuReading{false, 30, 0, {}, 30}, flag);
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(count(cap, log::Level::Info, kInfo), 1);
}

TEST(LoadJudge, CountersGoingBackwardsCountAsZero) {
  LoadJudge judge(1000, 500);
  std::atomic<bool> flag{false};
  // Backwards counts: 0 queued, so neither trouble nor (at 50 % busy) the frame-rate rule.
  for (int i = 0; i < 3; ++i) judge.judge(CpuReading{false, 10, 0, 0.5f, 30}, flag);
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(judge.good_streak(), 3u);
}

TEST(CpuLoad, SamplesFromFakeTimes) {
  FakeCpu cpu;
  auto source = cpu.source();
  std::optional<CpuTimes> previous;
  cpu.push(0.5);
  // No previous sample: the first records itself only.
  EXPECT_FALSE(sample_cpu_load(previous, source));
  ASSERT_TRUE(previous);
  cpu.push(0.25);
  auto busy = sample_cpu_load(previous, source);
  ASSERT_TRUE(busy);
  EXPECT_NEAR(*busy, 0.25f, 1e-6);
  // A failed read gives nothing and keeps the previous sample: the next one spans both intervals.
  cpu.push(std::nullopt);
  const auto kept = previous;
  EXPECT_FALSE(sample_cpu_load(previous, source));
  EXPECT_EQ(previous->total, kept->total);
  cpu.push(1.0);
  busy = sample_cpu_load(previous, source);
  ASSERT_TRUE(busy);
  EXPECT_NEAR(*busy, 1.0f, 1e-6);
}

TEST(CpuLoad, EmptyOrBackwardsIntervals) {
  std::optional<CpuTimes> previous = CpuTimes{100, 1000};
  // The same total: empty interval.
  EXPECT_FALSE(sample_cpu_load(previous, [] { return std::optional<CpuTimes>(CpuTimes{100, 1000}); }));
  // Idle going backwards.
  previous = CpuTimes{100, 1000};
  EXPECT_FALSE(sample_cpu_load(previous, [] { return std::optional<CpuTimes>(CpuTimes{50, 2000}); }));
  // Total going backwards: recorded, nothing yielded.
  previous = CpuTimes{100, 1000};
  EXPECT_FALSE(sample_cpu_load(previous, [] { return std::optional<CpuTimes>(CpuTimes{100, 900}); }));
  EXPECT_EQ(previous->total, 900u);
  // Idle grew more than the total: clamped to 0.
  previous = CpuTimes{100, 1000};
  auto busy = sample_cpu_load(previous, [] { return std::optional<CpuTimes>(CpuTimes{400, 1100}); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, 0.0f);
}

TEST(CpuLoad, ProcStatCountsIowaitAsIdle) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto t = parse_proc_stat("cpu  100 20 30 400 50 6 4 10 7 3\ncpu0 1 2 3 4 5 6 7 8 0 0\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idle, 450u);
  EXPECT_EQ(t->total, 620u);
  EXPECT_FALSE(parse_proc_stat("intr 1 2 3\n"));
  EXPECT_FALSE(parse_proc_stat("cpu 1 2\n"));
  // This machine's own file reads.
  auto here = read_proc_stat();
  ASSERT_TRUE(here);
  EXPECT_LE(here->idle, here->total);
}

TEST(CpuReadingText, ShowsCumulativeCounts) {
  EXPECT_EQ(debug_text(CpuReading{false, 1234, 56, 0.5f, 30}),
            "CpuReading { cpu_limited: false, queued: 1234, dropped: 56, system_busy: Some(0.5), target_fps: 30 }");
  EXPECT_EQ(debug_text(CpuReading{true, 1, 0, std::nullopt, 0}),
            "CpuReading { cpu_limited: true, queued: 1, dropped: 0, system_busy: None, target_fps: 0 }");
}

TEST(TickSchedule, LateTicksKeepToTheGrid) {
  FakeClock clock;
  const auto start = clock.now();
  const auto period = std::chrono::seconds(2);
  // On time: the next grid point.
  EXPECT_EQ(next_tick(start, start + period, period), start + 2 * period);
  // A tick that fired 0.5 s late: the next keeps to the grid.
  EXPECT_EQ(next_tick(start, start + period + std::chrono::milliseconds(500), period), start + 2 * period);
  // 5.1 s late: the ticks missed in between are not made up.
  clock.advance(std::chrono::milliseconds(7100));
  EXPECT_EQ(next_tick(start, clock.now(), period), start + 4 * period);
}

template <class P>
bool within(P pred, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(MonitorTask, RaisesTheFlagOnBadTicksAndJudgesNothingWhileDisconnected) {
  log::Capture logs;
  auto counters = std::make_shared<FrameCounters>();
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto overloaded = std::make_shared<std::atomic<bool>>(false);
  auto fps = make_frame_rate_cell(30);
  auto video_track = std::make_shared<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>>();
  // The processors as busy as `busy` says (per mille), read at every tick.
  auto busy = std::make_shared<std::atomic<int>>(1000);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto times = std::make_shared<CpuTimes>(CpuTimes{0, 0});
  LoadMonitorOptions options;
  options.period = std::chrono::milliseconds(20);
  options.cpu = [busy, ticks, times]() -> std::optional<CpuTimes> {
    times->total += 1000;
    times->idle += static_cast<uint64_t>(1000 - busy->load());
    ++*ticks;
    return *times;
  };
  auto task = Task::spawn(Runtime::global().executor(), "monitor_quality", [&](AbortFlag aborted) {
    return monitor_quality(counters, connected, video_track, nullptr, fps, overloaded, std::move(aborted), options);
  });
  // No frames arrive while the processors are fully busy: bad ticks raise the flag.
  EXPECT_TRUE(within([&] { return overloaded->load(); }));
  // Disconnected: nothing is judged, the flag stays although the ticks would now be good.
  connected->store(false);
  busy->store(0);
  const int seen = ticks->load();
  EXPECT_TRUE(within([&] { return ticks->load() >= seen + 10; }));
  EXPECT_TRUE(overloaded->load());
  // Connected again: five good ticks lower it.
  connected->store(true);
  EXPECT_TRUE(within([&] { return !overloaded->load(); }));
  task.abort();
  EXPECT_TRUE(within([&] { return task.finished(); }));
  int warnings = 0, infos = 0;
  for (const auto& r : logs.records()) {
    if (r.message == kWarn) ++warnings;
    if (r.message == kInfo) ++infos;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(infos, 1);
}

}  // namespace
}  // namespace dc::publisher
