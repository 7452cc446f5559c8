// The branded intro animation over the main window: its Lottie pool, built once per process, the frame
// shown at a moment of a playback, and the throttled frame requests.
#pragma once

#include "app/lottie/pool.h"
#include "base/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace dc::vignette {

// The logical size at which the main window draws the animation.
inline constexpr double kLogicalSize = 440;
// The closing segment starts this long after the closing playback is first shown (while it fades in).
inline constexpr std::chrono::milliseconds kClosingDelay{350};

// The animation's JSON text, compiled into the program.
std::string_view animation();

struct PoolShape {
  std::uint32_t workers;
  std::uint32_t render_threads;
};
// 1 worker below 8 processors, else 2; render threads = min(processors div 3, 4).
PoolShape pool_shape(unsigned processors);
// Processors the process may run on; 2 when the system does not say.
unsigned available_processors();

// Builds the pool for an animation and checks its markers "in" and "out"; failures are logged (target
// app::vignette) and give nothing.
std::optional<lottie::Pool> load(std::string_view json, unsigned processors,
                                 lottie::PlayerFactory players = lottie::rlottie_players());
// The embedded animation on this machine's processors.
std::optional<lottie::Pool> load();

// A pool built at most once, by whichever thread asks first; other threads wait for that build.
class LazyPool {
 public:
  explicit LazyPool(std::function<std::optional<lottie::Pool>()> build);
  LazyPool(const LazyPool&) = delete;
  LazyPool& operator=(const LazyPool&) = delete;
  ~LazyPool();

  // Null when the build failed or after shutdown(). The pool lives as long as this object.
  const lottie::Pool* get();
  // Waits for a build in progress, then stops the pool's workers (joined); no build starts afterwards.
  void shutdown();

 private:
  enum class Stage { NotStarted, Building, Done };
  std::function<std::optional<lottie::Pool>()> build_;
  std::mutex m_;
  std::condition_variable cv_;
  Stage stage_ = Stage::NotStarted;
  bool shut_ = false;
  std::optional<lottie::Pool> pool_;
};

// The process's vignette pool (built by load() on first use). Its workers are joined by shutdown(),
// which also runs at exit once the pool is built; the shell should call it before leaving main.
const lottie::Pool* get();
void shutdown();
// Starts the detached thread "vinheta-preload" that builds the pool; a failure to start is ignored.
void spawn_preload();

// What to draw at a moment of a playback.
struct FrameChoice {
  const lottie::Pool* pool;
  lottie::LottieMarker marker;  // "in" while opening, "out" while closing
  float position;               // frame number, held on the segment's last frame once reached
};
// elapsed = latest − first frame instant of the playback, none when either is missing (counts as 0).
std::optional<FrameChoice> frame_at(const lottie::Pool* pool, bool closing, std::optional<Clock::duration> elapsed);
// Same, on the process's pool (waits while it is being built).
std::optional<FrameChoice> frame_at(bool closing, std::optional<Clock::duration> elapsed);
// The segment's last frame: max(end − 1, start).
float last_position(const lottie::LottieMarker& marker);

// Frame side in pixels for a window scale: round(scale × 440), saturated to 0 … 4294967295.
std::uint32_t frame_size(double scale);

// A playback's request state; it starts fresh with each playback.
struct Requests {
  std::optional<float> last_position;
  std::uint64_t counter = 0;  // the number the next request gets
  std::uint8_t in_flight = 0;
};

// One frame asked of the pool; number orders the answers (a higher number is a newer frame).
struct FrameTicket {
  std::uint64_t number;
  std::uint32_t size;
  lottie::PendingFrame pending;
};

// Asks for the frame of this moment when the scale is known, the first frame instant is set, the
// position changed and no more than one request per worker is outstanding; updates `requests`.
// The caller lowers in_flight when an answer comes back.
std::optional<FrameTicket> request_frame(const lottie::Pool* pool, Requests& requests, std::optional<double> scale,
                                         bool closing, std::optional<Clock::time_point> first_frame,
                                         std::optional<Clock::time_point> latest_frame);

}  // namespace dc::vignette
