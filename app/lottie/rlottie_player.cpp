// The Lottie player over rlottie: whole frames, duration = frames ÷ rate, straight-alpha RGBA out.
#include "app/lottie/player.h"

#include <rlottie.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace dc::lottie {
namespace {

// Keeps the thread count given to the first make_rlottie_player call, and 0 until then;
// engine_threads reports it.
std::atomic<std::uint32_t> first_render_threads{0};
std::atomic<bool> engine_started{false};

// rlottie draws premultiplied 0xAARRGGBB words; the buffer's contract is straight alpha with red in the
// low byte.
void to_straight_abgr(std::uint32_t* px, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t w = px[i];
    std::uint32_t a = w >> 24;
    // Fully transparent pixels are settled here, because the divisions below would divide by zero.
    if (a == 0) {
      px[i] = 0;
      continue;
    }
    std::uint32_t r = (w >> 16) & 0xff, g = (w >> 8) & 0xff, b = w & 0xff;
    if (a != 255) {
      // Undoes the premultiplication, with a / 2 added to round to nearest: r = 64 at a = 128
      // gives (16320 + 64) / 128 = 128. The cap at 255 keeps a colour larger than its alpha from
      // spilling into the neighbouring byte.
      r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
    }
    px[i] = (a << 24) | (b << 16) | (g << 8) | r;
  }
}

// Borrows its target: bind_target keeps only the pointer, so the buffer must outlive every render
// into it. Needs load and bind_target, in either order, before render.
class RlottiePlayer final : public Player {
 public:
  PlayerStatus bind_target(std::uint32_t* pixels, std::size_t length, std::uint32_t stride, std::uint32_t width,
                           std::uint32_t height) override {
    if (!pixels || width == 0 || height == 0 || stride < width) return unexpected(PlayerFailure::InvalidArguments);
    // length and stride count 32-bit words, not bytes. The product is taken in size_t so that
    // large sizes don't wrap at 32 bits.
    if (length < std::size_t(stride) * height) return unexpected(PlayerFailure::InvalidArguments);
    pixels_ = pixels;
    stride_ = stride;
    width_ = width;
    height_ = height;
    return {};
  }

  PlayerStatus load(std::string_view json) override {
    // No cache: every worker keeps its own model, and a cached model would outlive the pool.
    auto anim = rlottie::Animation::loadFromData(std::string(json), std::string(), std::string(), false);
    if (!anim) return unexpected(PlayerFailure::NotSupported);
    anim_ = std::move(anim);
    frame_ = 0;
    // rlottie starts its shared rasterizer threads on the first drawing. Drawing once now builds them
    // before the pool that owns this player exists, so at exit they are torn down after the pool.
    std::vector<std::uint32_t> scratch(8 * 8);
    anim_->renderSync(0, rlottie::Surface(scratch.data(), 8, 8, 8 * 4));
    return {};
  }

  float duration_ms() const override {
    if (!anim_ || !(anim_->frameRate() > 0)) return 0;
    // For example, 90 frames at 60 per second give 1500 ms.
    return float(double(anim_->totalFrame()) * 1000.0 / anim_->frameRate());
  }

  float total_frames() const override { return anim_ ? float(anim_->totalFrame()) : 0.0f; }

  std::vector<PlayerMarker> markers() const override {
    std::vector<PlayerMarker> out;
    if (!anim_) return out;
    for (const auto& [name, start, end] : anim_->markers()) out.push_back({name, float(start), float(end)});
    return out;
  }

  float current_frame() const override { return frame_; }

  PlayerStatus set_frame(float frame) override {
    if (!anim_) return unexpected(PlayerFailure::InsufficientCondition);
    // Frames run from 0 to total - 1, so 90 frames accept 0 to 89. NaN would pass both
    // comparisons, hence the isfinite test.
    if (!std::isfinite(frame) || frame < 0 || frame > total_frames() - 1) return unexpected(PlayerFailure::InvalidArguments);
    // Asking for the current frame is refused too, including frame 0 right after load; a caller
    // must tell this apart from a real failure.
    if (frame == frame_) return unexpected(PlayerFailure::InsufficientCondition);
    frame_ = frame;
    return {};
  }

  PlayerStatus render() override {
    if (!anim_ || !pixels_) return unexpected(PlayerFailure::InsufficientCondition);
    std::memset(pixels_, 0, std::size_t(stride_) * height_ * 4);
    // The fraction is cut off, so 12.7 draws frame 12. rlottie wants the stride in bytes, hence
    // the factor 4.
    anim_->renderSync(std::size_t(frame_), rlottie::Surface(pixels_, width_, height_, std::size_t(stride_) * 4));
    // Converts in place, skipping the padding between width and stride. It must run exactly once
    // per drawing, since a second pass would swap red and blue back and divide by alpha again.
    for (std::uint32_t y = 0; y < height_; ++y) to_straight_abgr(pixels_ + std::size_t(y) * stride_, width_);
    return {};
  }

 private:
  std::unique_ptr<rlottie::Animation> anim_;
  float frame_ = 0;
  std::uint32_t* pixels_ = nullptr;
  std::uint32_t stride_ = 0, width_ = 0, height_ = 0;
};

}  // namespace

std::string_view text(PlayerFailure failure) {
  switch (failure) {
    case PlayerFailure::InvalidArguments: return "argumentos inválidos";
    case PlayerFailure::InsufficientCondition: return "condição insuficiente";
    case PlayerFailure::FailedAllocation: return "falha de alocação";
    case PlayerFailure::NotSupported: return "dados inválidos ou não suportados";
    case PlayerFailure::Unknown: break;
  }
  return "erro desconhecido";
}

std::unique_ptr<Player> make_rlottie_player(std::uint32_t render_threads) {
  bool expected = false;
  // The exchange succeeds for one caller only, so players made at the same time by several workers
  // can't overwrite the recorded count.
  if (engine_started.compare_exchange_strong(expected, true)) first_render_threads = render_threads;
  return std::make_unique<RlottiePlayer>();
}

PlayerFactory rlottie_players() {
  return [](std::uint32_t, std::uint32_t render_threads) { return make_rlottie_player(render_threads); };
}

std::uint32_t engine_threads() { return first_render_threads; }

}  // namespace dc::lottie
