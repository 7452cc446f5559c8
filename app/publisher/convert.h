// Conversions of BGRA frames into fitted I420 and NV12 pictures.
#pragma once

#include "api/scoped_refptr.h"
#include "api/video/i420_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dc::capture {
struct CapturedFrame;
}

namespace dc::publisher {

// Borrowed BGRA pixels: `height` rows of `stride` bytes.
struct BgraView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
};

// Packed NV12: luma rows of `width` bytes, then ceil(height / 2) interleaved chroma rows of `width` bytes.
struct Nv12Image {
  std::vector<uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
};
using SharedNv12 = std::shared_ptr<const Nv12Image>;

using I420Ref = ::rtc::scoped_refptr<webrtc::I420Buffer>;

// BGRA → I420, fitted into the bound (0 in either bound: no bound). Null when the view is not usable.
I420Ref bgra_to_i420(const BgraView& view, uint32_t bound_a, uint32_t bound_b);
// BGRA → packed NV12 in one pass (one more when the bound shrinks it); null when the view is not usable
// or the fitted width is odd. The picture's memory is reused once its last holder lets it go.
SharedNv12 bgra_to_nv12(const BgraView& view, uint32_t bound_a, uint32_t bound_b);
// I420 → packed NV12; null for an odd width.
SharedNv12 i420_to_nv12(const webrtc::I420BufferInterface& buffer);

I420Ref frame_to_i420(const capture::CapturedFrame& frame, uint32_t bound_a, uint32_t bound_b);
SharedNv12 frame_to_nv12(const capture::CapturedFrame& frame, uint32_t bound_a, uint32_t bound_b);

}  // namespace dc::publisher
