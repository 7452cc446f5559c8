/*
 * Judges from frame counts and processor times whether the machine keeps up, and publishes the
 * verdict in a shared atomic flag. `monitor_quality` is a coroutine that wakes on a fixed time
 * grid; a connected tick gathers one `CpuReading` and hands it to `LoadJudge`, which compares it
 * with the tick before. The frame counts and the processor times are running totals, so they mean
 * something only against the last stored sample. That is why a disconnected tick still refreshes
 * both baselines before it is passed over.
 */
#include "app/publisher/load_monitor.h"

#include "base/log.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace dc::publisher {

namespace {

constexpr const char* kTarget = "app::publisher";
constexpr uint64_t kFewestQueued = 10;
// Drops count as trouble above a tenth of the newly queued frames: with 60 queued, 7 drops give 70
// > 60 and count, while 6 give 60 and do not.
constexpr uint64_t kDropFactor = 10;
constexpr float kBusyFrom = 0.9f;
// Turns one tick's count into frames per second, which fits a period of two seconds; another
// period needs another factor. 44 frames in a tick are 22 per second, below the 24 that
// `kFpsShare` asks of a 30 fps target.
constexpr float kPerSecond = 0.5f;
constexpr float kFpsShare = 0.8f;
constexpr uint32_t kBadTicks = 3;
constexpr uint32_t kGoodTicks = 5;

void log_state(bool overloaded) {
  if (overloaded)
    log::warn(kTarget, "o computador não está dando conta da qualidade escolhida");
  else
    log::info(kTarget, "o computador voltou a dar conta da qualidade");
}

}  // namespace

// For `cpu 100 0 50 800 50` the idle part is 800 + 50 = 850 and the total is 1000.
std::optional<CpuTimes> parse_proc_stat(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // The exact match passes over the per-core lines, such as `cpu0`.
    if (name != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already inside user and nice).
    uint64_t v[8] = {};
    int read = 0;
    while (read < 8 && fields >> v[read]) ++read;
    // The first four columns are required, since idle is the fourth; later ones that are absent
    // stay zero and add nothing.
    if (read < 4) return std::nullopt;
    CpuTimes t;
    t.idle = v[3] + v[4];
    for (int i = 0; i < read; ++i) t.total += v[i];
    return t;
  }
  return std::nullopt;
}

std::optional<CpuTimes> read_proc_stat() {
  std::ifstream file("/proc/stat");
  if (!file) return std::nullopt;
  std::string first;
  if (!std::getline(file, first)) return std::nullopt;
  return parse_proc_stat(first);
}

std::optional<float> sample_cpu_load(std::optional<CpuTimes>& previous, const CpuTimesSource& source) {
  // 1.
  auto now = source ? source() : std::nullopt;
  if (!now) return std::nullopt;
  // 2./3.
  const bool usable = previous && now->total >= previous->total;
  // The old sample is copied before it is replaced. The replacement happens even when the old one
  // is unusable, so a total that went backwards costs one reading and the next call starts from a
  // fresh base.
  const std::optional<CpuTimes> before = previous;
  previous = now;
  // 4.
  if (!usable) return std::nullopt;
  // 5.
  if (now->idle < before->idle) return std::nullopt;
  // Both differences are unsigned, so the comparisons above must come first or a falling count
  // would wrap to a huge number. Idle growing by 50 while the total grows by 200 gives a load of
  // 0.75.
  const uint64_t d_idle = now->idle - before->idle;
  const uint64_t d_total = now->total - before->total;
  if (d_total == 0) return std::nullopt;
  // 6.
  const double busy = 1.0 - static_cast<double>(d_idle) / static_cast<double>(d_total);
  return static_cast<float>(std::clamp(busy, 0.0, 1.0));
}

std::string debug_text(const CpuReading& r) {
  std::string busy = r.system_busy ? fmt::format("Some({})", *r.system_busy) : std::string("None");
  return fmt::format("CpuReading {{ cpu_limited: {}, queued: {}, dropped: {}, system_busy: {}, target_fps: {} }}",
                     r.cpu_limited, r.queued, r.dropped, busy, r.target_fps);
}

// Moving the counts forward keeps frames queued or dropped during the disconnection out of the
// next judged tick.
void LoadJudge::skip(uint64_t queued, uint64_t dropped) {
  last_queued_ = queued;
  last_dropped_ = dropped;
  bad_ = 0;
  good_ = 0;
}

void LoadJudge::judge(const CpuReading& r, std::atomic<bool>& flag) {
  // 6. The counts of this tick.
  const uint64_t dq = r.queued >= last_queued_ ? r.queued - last_queued_ : 0;
  // A counter that is below its last value counts as no growth instead of wrapping around.
  const uint64_t dd = r.dropped >= last_dropped_ ? r.dropped - last_dropped_ : 0;
  last_queued_ = r.queued;
  last_dropped_ = r.dropped;
  // 7./8.
  const bool trouble = dq >= kFewestQueued && kDropFactor * dd > dq;
  bool bad = trouble || r.cpu_limited;
  // A busy processor alone does not make a tick bad; too few frames must also have been queued for
  // the target rate. When the load is unknown, this test is left out.
  if (r.system_busy && *r.system_busy >= kBusyFrom)
    bad = bad || static_cast<float>(dq) * kPerSecond < static_cast<float>(r.target_fps) * kFpsShare;
  // 9./10.
  if (bad) {
    // Either kind of tick clears the other streak, so alternating good and bad ticks reach neither
    // threshold and the state stays as it was.
    ++bad_;
    good_ = 0;
    if (bad_ >= kBadTicks) overloaded_ = true;
  } else {
    ++good_;
    bad_ = 0;
    if (good_ >= kGoodTicks) overloaded_ = false;
  }
  // 11. The flag follows the monitor's own state at every judged tick.
  if (flag.exchange(overloaded_) != overloaded_) log_state(overloaded_);
}

Clock::time_point next_tick(Clock::time_point start, Clock::time_point now, Clock::duration period) {
  if (now < start) return start;
  // Whole periods passed plus one give a time strictly after `now`: with a 2 s period, 5 s after
  // the start gives 6 s, and exactly 4 s gives 6 s too. The period must not be zero.
  const auto passed = (now - start) / period;
  return start + (passed + 1) * period;
}

namespace {

// Whether the video sender's statistics name the processor as what limits the quality.
awaitable<bool> cpu_limited(std::shared_ptr<livekit::Room> room,
                            std::shared_ptr<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>> video_track) {
  std::string sid;
  {
    // The id is copied out inside this scope so that the mutex is released before the coroutine
    // suspends on the statistics request.
    std::lock_guard lock(video_track->mu);
    const auto& publication = video_track->value;
    if (publication && publication->kind == livekit::TrackKind::Video) sid = publication->sid;
  }
  if (sid.empty() || !room) co_return false;
  auto stats = co_await room->track_stats(sid);
  // Failed statistics read as not limited, so the tick is then judged on the counts and the load
  // alone.
  if (!stats) co_return false;
  for (const auto& entry : stats.value().outbound)
    if (entry.kind == "video" && entry.quality_limitation_reason == "cpu") co_return true;
  co_return false;
}

}  // namespace

awaitable<void> monitor_quality(std::shared_ptr<FrameCounters> counters, Flag connected,
                                std::shared_ptr<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>> video_track,
                                std::shared_ptr<livekit::Room> room, FrameRateCell fps, Flag overloaded,
                                AbortFlag aborted, LoadMonitorOptions options) {
  const Clock& clock = *options.clock;
  // 1.–3.
  std::optional<CpuTimes> previous = options.cpu ? options.cpu() : std::nullopt;
  // Starting from the present counts keeps frames from before the monitor out of the first tick.
  LoadJudge judge(counters->queued.load(), counters->dropped.load());
  const auto start = clock.now();
  auto due = start + options.period;  // the tick due at once is consumed here
  for (;;) {
    // 1. A late tick fires at once; the next one keeps to the grid and missed ones are not made up.
    if (const auto now = clock.now(); due > now) co_await sleep_for(due - now);
    if (aborted->load()) co_return;
    // The next due time is fixed before the tick's own work, so time spent waiting for statistics
    // does not shift the grid.
    due = next_tick(start, clock.now(), options.period);
    // 2.
    if (!connected->load()) {
      judge.skip(counters->queued.load(), counters->dropped.load());
      (void)sample_cpu_load(previous, options.cpu);
      continue;
    }
    // 3.–4.
    CpuReading reading;
    reading.cpu_limited = co_await cpu_limited(room, video_track);
    // The abort may arrive during the wait for statistics; checking again keeps an aborted monitor
    // from writing the flag.
    if (aborted->load()) co_return;
    reading.queued = counters->queued.load();
    reading.dropped = counters->dropped.load();
    reading.system_busy = sample_cpu_load(previous, options.cpu);
    reading.target_fps = fps->load();
    // 5.
    log::debug(kTarget, "monitor de CPU: {}", debug_text(reading));
    // 6.–11.
    judge.judge(reading, *overloaded);
  }
}

}  // namespace dc::publisher
