/*
 * Gives the converters one view of a frame's pixels, whether they lie in memory or in a GPU
 * texture. A failed read-back becomes a null picture.
 */
#include "app/publisher/frame_access.h"


namespace dc::publisher {

// The view only borrows: it is valid while the frame, or for a texture `hold`, stays alive and
// unchanged.
std::optional<BgraView> frame_pixels(const capture::CapturedFrame& f, std::optional<capture::FramePixels>& hold) {
  if (!f.texture) return BgraView{f.data.data(), f.data.size(), f.width, f.height, f.stride};
  auto back = capture::read_frame_pixels(f);
  if (!back) return std::nullopt;
  hold.emplace(std::move(*back));
  const capture::CapturedFrame& px = **hold;
  return BgraView{px.data.data(), px.data.size(), px.width, px.height, px.stride};
}

I420Ref frame_to_i420(const capture::CapturedFrame& frame, uint32_t a, uint32_t b) {
  // Declared outside frame_pixels so that read-back pixels outlive the conversion below.
  std::optional<capture::FramePixels> hold;
  auto view = frame_pixels(frame, hold);
  if (!view) return nullptr;
  return bgra_to_i420(*view, a, b);
}

SharedNv12 frame_to_nv12(const capture::CapturedFrame& frame, uint32_t a, uint32_t b) {
  std::optional<capture::FramePixels> hold;
  auto view = frame_pixels(frame, hold);
  if (!view) return nullptr;
  return bgra_to_nv12(*view, a, b);
}

}  // namespace dc::publisher
