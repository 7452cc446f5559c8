/*
 * Loads the intro animation into a rendering pool, picks the frame for a moment of a playback and
 * asks the pool for it at a limited rate. LazyPool builds the pool on the first get(), from the
 * preload thread or from whoever needs a frame first. frame_at() turns elapsed time into a
 * position inside the "in" or "out" marker, and request_frame() sends that position on if the
 * playback's Requests allow it. After shutdown() the process pool reads as null, and no more
 * frames are chosen from it.
 */
#include "app/vignette/vignette.h"

#include "base/log.h"
#include "base/runtime.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace dc::vignette {
namespace {

constexpr std::string_view kLog = "app::vignette";

LazyPool& process_pool() {
  // Never destroyed: shutdown() stops its workers, at exit or when the shell asks.
  static LazyPool* pool = new LazyPool([] {
    auto built = load();
    // Registered only after a successful load, since a failed one leaves no workers to stop.
    if (built) std::atexit([] { vignette::shutdown(); });
    return built;
  });
  return *pool;
}

}  // namespace

// For example, 4 processors give 1 worker and 1 render thread, and 16 give 2 and 4. Below 3
// processors the division yields 0 render threads.
PoolShape pool_shape(unsigned processors) {
  return {processors < 8 ? 1u : 2u, std::min(processors / 3, 4u)};
}

// Counts the affinity mask and not the machine's processors, so a process pinned to 2 of 16 gets
// 2.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  int n = CPU_COUNT(&set);
  return n > 0 ? unsigned(n) : 2;
}

std::optional<lottie::Pool> load(std::string_view json, unsigned processors, lottie::PlayerFactory players) {
  PoolShape shape = pool_shape(processors);
  auto pool = lottie::Pool::create(json, shape.workers, shape.render_threads, std::move(players));
  if (!pool) {
    log::error(kLog, "vinheta: {}", pool.error().display());
    return std::nullopt;
  }
  auto has = [&](std::string_view name) {
    return std::any_of(pool->markers().begin(), pool->markers().end(),
                       [&](const lottie::LottieMarker& m) { return m.name == name; });
  };
  if (!has("in") || !has("out")) {
    log::error(kLog, "vinheta: faltam os marcadores `in` e `out` na animação");
    return std::nullopt;
  }
  return std::move(*pool);
}

std::optional<lottie::Pool> load() { return load(animation(), available_processors()); }

LazyPool::LazyPool(std::function<std::optional<lottie::Pool>()> build) : build_(std::move(build)) {}

LazyPool::~LazyPool() { shutdown(); }

// The first caller moves the stage to Building under the lock, then builds with the lock released,
// so that other callers can reach the wait below. A failed build also ends in Done: waiters wake,
// get null, and the build is not tried again.
const lottie::Pool* LazyPool::get() {
  std::unique_lock lock(m_);
  if (stage_ == Stage::NotStarted && !shut_) {
    stage_ = Stage::Building;
    lock.unlock();
    std::optional<lottie::Pool> built;
    try {
      built = build_();
    } catch (const std::exception& e) {
      log::error(kLog, "vinheta: {}", e.what());
    }
    lock.lock();
    pool_ = std::move(built);
    stage_ = Stage::Done;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return stage_ != Stage::Building; });
  // shut_ is read after the wait, so even the thread that built the pool gets null if shutdown()
  // came in meanwhile.
  return shut_ || !pool_ ? nullptr : &*pool_;
}

void LazyPool::shutdown() {
  std::unique_lock lock(m_);
  // Set before waiting, so that no build can start once the wait is over.
  shut_ = true;
  cv_.wait(lock, [&] { return stage_ != Stage::Building; });
  if (pool_) pool_->close();
}

const lottie::Pool* get() { return process_pool().get(); }

void shutdown() { process_pool().shutdown(); }

void spawn_preload() {
  try {
    std::thread([] {
      set_thread_name("vinheta-preload");
      (void)get();
    }).detach();
  } catch (const std::system_error&) {
    // The first frame request builds the pool instead.
  }
}

// The marker's end is exclusive: 0 to 60 gives 59. A marker shorter than one frame stays at its
// start.
float last_position(const lottie::LottieMarker& marker) { return std::max(marker.end - 1.0f, marker.start); }

std::optional<FrameChoice> frame_at(const lottie::Pool* pool, bool closing, std::optional<Clock::duration> elapsed) {
  if (!pool) return std::nullopt;
  std::string_view name = closing ? "out" : "in";
  const auto& markers = pool->markers();
  auto it = std::find_if(markers.begin(), markers.end(), [&](const lottie::LottieMarker& m) { return m.name == name; });
  if (it == markers.end()) return std::nullopt;

  // Negative time counts as zero. While closing, the first 350 ms hold the segment's first frame.
  // At 60 frames a second with "out" from 120 to 180, 850 ms gives 0.5 s, so 120 + 30 = 150; 2 s
  // would give 219 and is held at 179.
  Clock::duration t = std::max(elapsed.value_or(Clock::duration::zero()), Clock::duration::zero());
  if (closing) t = t < kClosingDelay ? Clock::duration::zero() : t - kClosingDelay;
  double seconds = std::chrono::duration<double>(t).count();
  float position = std::min(float(seconds * pool->frame_rate() + it->start), last_position(*it));
  return FrameChoice{pool, *it, position};
}

std::optional<FrameChoice> frame_at(bool closing, std::optional<Clock::duration> elapsed) {
  return frame_at(get(), closing, elapsed);
}

std::uint32_t frame_size(double scale) {
  double px = std::round(scale * kLogicalSize);
  // Written as a negation so that NaN also ends here; converting it to an integer would be
  // undefined.
  if (!(px > 0)) return 0;
  if (px >= 4294967295.0) return 4294967295u;
  return std::uint32_t(px);
}

std::optional<FrameTicket> request_frame(const lottie::Pool* pool, Requests& requests, std::optional<double> scale,
                                         bool closing, std::optional<Clock::time_point> first_frame,
                                         std::optional<Clock::time_point> latest_frame) {
  // 1–2. Only once the scale and the first frame are known, and while an animation exists.
  if (!scale || !first_frame) return std::nullopt;
  std::optional<Clock::duration> elapsed;
  if (latest_frame) elapsed = *latest_frame - *first_frame;
  auto choice = frame_at(pool, closing, elapsed);
  if (!choice) return std::nullopt;
  // 3–4. At most one request per worker plus one outstanding; only a changed position.
  if (requests.in_flight > choice->pool->worker_count()) return std::nullopt;
  // Once the segment is held on its last frame the position repeats exactly, and the requests
  // stop.
  if (requests.last_position && *requests.last_position == choice->position) return std::nullopt;
  // 5–7.
  if (requests.in_flight < 255) ++requests.in_flight;
  // Recorded only past the checks above, so a position turned away by the limit can still be asked
  // for later.
  requests.last_position = choice->position;
  std::uint64_t number = requests.counter++;
  std::uint32_t size = frame_size(*scale);
  return FrameTicket{number, size, choice->pool->request_frame(choice->position, size)};
}

}  // namespace dc::vignette
