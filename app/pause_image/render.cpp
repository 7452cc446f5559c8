/*
 * Wraps rendered pixels as captured frames, for a paused picture or a plain one; both paths go
 * through render_pixels and to_frame.
 */
#include "app/pause_image/pause_image.h"

#include "app/publisher/frame_access.h"

namespace dc::pause_image {

namespace {
capture::CapturedFrame to_frame(Image img) {
  capture::CapturedFrame f;
  // Size and stride come from the image, as render_pixels raises a requested 0 or 1 to 2.
  f.width = img.width;
  f.height = img.height;
  f.stride = img.width * 4;
  f.data = std::move(img.bgra);
  return f;
}
}  // namespace

capture::CapturedFrame render(const capture::CapturedFrame& last, uint32_t width, uint32_t height) {
  std::optional<capture::FramePixels> hold;
  auto view = publisher::frame_pixels(last, hold);
  return to_frame(render_pixels(view ? *view : publisher::BgraView{}, width, height));
}

capture::CapturedFrame solid(uint32_t width, uint32_t height) {
  return to_frame(render_pixels(publisher::BgraView{}, width, height));
}

}  // namespace dc::pause_image
