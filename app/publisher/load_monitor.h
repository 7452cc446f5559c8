// The load monitor: every 2 s judges whether the computer keeps up with the chosen quality and raises or
// lowers the publication's `overloaded` flag (three bad ticks in a row raise it, five good ones lower it).
#pragma once

#include "app/publisher/frame_counters.h"
#include "app/publisher/publication.h"
#include "base/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dc::publisher {

// The processors' time since boot: idle (iowait included) and busy plus idle, in the source's own units.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
// Reads the processors' times; nothing when they cannot be read.
using CpuTimesSource = std::function<std::optional<CpuTimes>()>;

// The first "cpu" line of /proc/stat: idle + iowait as idle, user … steal as the total.
std::optional<CpuTimes> parse_proc_stat(const std::string& text);
std::optional<CpuTimes> read_proc_stat();

// The busy share of all processors since `previous`, 0 to 1, and replaces `previous`. Nothing when the times
// cannot be read (previous kept), or when there is no usable previous sample, or the interval is empty.
std::optional<float> sample_cpu_load(std::optional<CpuTimes>& previous, const CpuTimesSource& source);

// One tick's figures, logged at debug level.
struct CpuReading {
  bool cpu_limited = false;
  uint64_t queued = 0;   // cumulative
  uint64_t dropped = 0;  // cumulative
  std::optional<float> system_busy;
  uint32_t target_fps = 0;
};
// "CpuReading { cpu_limited: false, queued: 10, dropped: 0, system_busy: Some(0.5), target_fps: 30 }".
std::string debug_text(const CpuReading& reading);

// The judgement between ticks: last counts, streaks and the monitor's own state. Writes `overloaded`.
class LoadJudge {
 public:
  LoadJudge(uint64_t queued, uint64_t dropped) : last_queued_(queued), last_dropped_(dropped) {}

  // A tick while the room is not connected: counts restart from here, streaks are lost, the flag stays.
  void skip(uint64_t queued, uint64_t dropped);
  // Judges one tick and writes the flag (logging when it changes value).
  void judge(const CpuReading& reading, std::atomic<bool>& overloaded);

  bool overloaded() const { return overloaded_; }
  uint32_t bad_streak() const { return bad_; }
  uint32_t good_streak() const { return good_; }

 private:
  uint64_t last_queued_;
  uint64_t last_dropped_;
  uint32_t bad_ = 0;
  uint32_t good_ = 0;
  bool overloaded_ = false;
};

// The due time of the tick after `now` on the grid start, start + period, …; missed ticks are skipped.
Clock::time_point next_tick(Clock::time_point start, Clock::time_point now, Clock::duration period);

struct LoadMonitorOptions {
  CpuTimesSource cpu = read_proc_stat;
  const Clock* clock = &Clock::system();
  Clock::duration period = std::chrono::seconds(2);
};

// The monitor's task, until aborted.
awaitable<void> monitor_quality(std::shared_ptr<FrameCounters> counters, Flag connected,
                                std::shared_ptr<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>> video_track,
                                std::shared_ptr<livekit::Room> room, FrameRateCell fps, Flag overloaded,
                                AbortFlag aborted, LoadMonitorOptions options = {});

}  // namespace dc::publisher
