// Small helpers over captured frames used by the video threads, the preview and the pause image.
#pragma once

#include "app/publisher/convert.h"
#include "capture/types.h"
#include "capture/video.h"

#include <optional>
#include <vector>

namespace dc::publisher {

inline bool has_texture(const capture::CapturedFrame& f) { return f.texture != nullptr; }
inline std::shared_ptr<gfx::Device> texture_device(const capture::CapturedFrame& f) {
  return f.texture ? f.texture->device : nullptr;
}
// Bytes copied, texture shared.
inline capture::CapturedFrame copy_frame(const capture::CapturedFrame& f) { return f; }

// The frame's BGRA pixels: borrowed for a memory frame, read back (and kept in `hold`) for a GPU frame.
std::optional<BgraView> frame_pixels(const capture::CapturedFrame& f, std::optional<capture::FramePixels>& hold);

}  // namespace dc::publisher
