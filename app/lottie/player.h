// The Lottie player the frame workers drive: one loaded animation drawn into a bound pixel buffer.
#pragma once

#include "app/expected.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dc::lottie {

// Why a player call failed; text() gives the wording shown in messages.
enum class PlayerFailure {
  InvalidArguments,       // a size, a buffer or a frame the player cannot take
  InsufficientCondition,  // nothing loaded or no buffer bound yet, or the call changes nothing
  FailedAllocation,
  NotSupported,           // the animation text could not be read
  Unknown,
};
std::string_view text(PlayerFailure failure);

using PlayerStatus = Expected<void, PlayerFailure>;

// A marker as the player reports it: the name's bytes as stored, start frame and end frame (start + length).
struct PlayerMarker {
  std::string name;
  float start = 0;
  float end = 0;
};

// One player is owned and called by one thread only.
class Player {
 public:
  virtual ~Player() = default;

  // Binds the buffer that render() draws into: 32-bit words, red in the low byte, alpha in the high
  // byte, straight (not premultiplied) alpha. Fails when length < stride × height. The memory must stay
  // valid until another buffer is bound or the player is destroyed.
  virtual PlayerStatus bind_target(std::uint32_t* pixels, std::size_t length, std::uint32_t stride,
                                   std::uint32_t width, std::uint32_t height) = 0;
  virtual PlayerStatus load(std::string_view json) = 0;
  // Milliseconds, total frames ÷ frame rate; 0 when nothing is loaded.
  virtual float duration_ms() const = 0;
  // 0 when nothing is loaded.
  virtual float total_frames() const = 0;
  virtual std::vector<PlayerMarker> markers() const = 0;
  virtual float current_frame() const = 0;
  // Fails for a frame that is not finite or lies outside 0 … total − 1, and (changing nothing) for the
  // current frame.
  virtual PlayerStatus set_frame(float frame) = 0;
  // Draws the current frame, whole frames only (the fraction is dropped), into the bound buffer.
  virtual PlayerStatus render() = 0;
};

// Makes the player of one worker (index) with the given render-thread count.
using PlayerFactory = std::function<std::unique_ptr<Player>(std::uint32_t worker, std::uint32_t render_threads)>;

// The player over rlottie. Every rlottie player in the process shares one rasterizer whose thread count
// the library fixes itself; the count of the first player created is kept and reported by engine_threads().
std::unique_ptr<Player> make_rlottie_player(std::uint32_t render_threads);
PlayerFactory rlottie_players();
// The render-thread count asked by the first rlottie player of the process; 0 before any.
std::uint32_t engine_threads();

}  // namespace dc::lottie
