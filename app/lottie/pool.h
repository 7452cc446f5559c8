// Frames of one Lottie animation drawn off the GUI thread by a pool of workers, each with its own player.
#pragma once

#include "app/expected.h"
#include "app/lottie/player.h"
#include "base/runtime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dc::lottie {

// start and end are frame numbers (end = start + length).
struct LottieMarker {
  std::string name;
  float start = 0;
  float end = 0;
  bool operator==(const LottieMarker&) const = default;
};

struct LottieError {
  std::string text;
  // "Lottie: <text>"
  std::string display() const;
};

// RGBA bytes of size × size pixels, straight alpha, rows top to bottom; none when no frame came.
using FrameBytes = std::optional<std::vector<std::uint8_t>>;

namespace detail {
struct ReplySlot;
struct RequestChannel;
}  // namespace detail

// The answer to one frame request. Wait for it with wait() (blocking), then(...) or await_frame.
class PendingFrame {
 public:
  PendingFrame() = default;
  PendingFrame(std::shared_ptr<detail::ReplySlot> slot, bool handed_over);
  // False when no worker took the request (it gives none at once).
  bool handed_over() const { return handed_over_; }
  FrameBytes wait();
  // Calls done once with the answer, on the worker's thread or at once on the caller's when it is there.
  void then(std::function<void(FrameBytes)> done);

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
  bool handed_over_ = false;
};

// Resumes on the awaiting coroutine's executor once the answer is in.
awaitable<FrameBytes> await_frame(PendingFrame pending);

// The workers ("lottie-<index>") live until the pool is destroyed: the destructor closes their request
// channels, lets them answer what is queued, and joins them.
class Pool {
 public:
  // Blocks until every worker has loaded the animation or failed to. worker_count 0 starts one worker.
  static Expected<Pool, LottieError> create(std::string_view json, std::uint32_t worker_count,
                                            std::uint32_t render_threads, PlayerFactory players = rlottie_players());

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  ~Pool();

  // Never blocks. Requests go round robin over the workers that loaded. size 0 asks for no frame.
  PendingFrame request_frame(float frame, std::uint32_t size) const;

  // From the first worker that loaded.
  const std::vector<LottieMarker>& markers() const;
  float frame_rate() const;
  // Workers that loaded and serve requests.
  std::size_t worker_count() const;

  // Closes the request channels and joins every worker; later requests give none at once.
  void close();

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Names copied as text; bytes that are not valid UTF-8 are replaced with U+FFFD.
std::vector<LottieMarker> collect_markers(const std::vector<PlayerMarker>& markers);

// A worker's drawing buffer: size × size words, 0 while none is bound.
struct FrameBuffer {
  std::vector<std::uint32_t> pixels;
  std::uint32_t size = 0;
  std::optional<float> drawn;
};

// Binds a fresh zero-filled size × size buffer to the player; on failure the buffer keeps size 0.
Expected<void, LottieError> prepare_buffer(FrameBuffer& buffer, Player& player, std::uint32_t size);

// The shortest decimal form of a frame number ("12", "12.5").
std::string frame_text(float frame);

}  // namespace dc::lottie
