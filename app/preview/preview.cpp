#include "app/preview/preview.h"

#include "libyuv/convert_argb.h"

namespace dc::preview {

void put(PreviewSlot& slot, uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  slot.refresh_.store(false);
  const uint64_t g = slot.generation_.fetch_add(1) + 1;
  Pixels shared = std::make_shared<const std::vector<uint8_t>>(std::move(rgba));
  Pixels old;
  {
    std::lock_guard lock(slot.mu_);
    old = std::move(slot.pixels_);
    slot.pixels_ = std::move(shared);
    slot.frame_generation_ = g;
    slot.width_ = width;
    slot.height_ = height;
  }
}

std::optional<PreviewFrame> latest_frame(const PreviewSlot& slot, uint64_t last) {
  if (slot.generation_.load() == last) return std::nullopt;
  std::lock_guard lock(slot.mu_);
  if (!slot.pixels_) return std::nullopt;
  return PreviewFrame{slot.pixels_, slot.frame_generation_, slot.width_, slot.height_};
}

void clear(PreviewSlot& slot) {
  Pixels old;
  {
    std::lock_guard lock(slot.mu_);
    old = std::move(slot.pixels_);
    slot.pixels_.reset();
  }
  slot.generation_.fetch_add(1);
}

void store_bgra_pixels(PreviewSlot& slot, const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint32_t stride) {
  if (!slot.wanted() || w == 0 || h == 0 || data == nullptr) return;
  const uint64_t need = static_cast<uint64_t>(stride) * (h - 1) + 4ull * w;
  if (static_cast<uint64_t>(stride) < 4ull * w || size < need) return;
  std::vector<uint8_t> out(4ull * w * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s = data + static_cast<size_t>(y) * stride;
    uint8_t* d = out.data() + static_cast<size_t>(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  put(slot, w, h, std::move(out));
}

void store_i420(PreviewSlot& slot, const webrtc::I420BufferInterface& img) {
  const int w = img.width(), h = img.height();
  if (!slot.wanted() || w <= 0 || h <= 0) return;
  std::vector<uint8_t> out(4ull * w * h, 0);
  // libyuv's "ABGR" is R, G, B, A in memory.
  libyuv::I420ToABGR(img.DataY(), img.StrideY(), img.DataU(), img.StrideU(), img.DataV(), img.StrideV(), out.data(),
                     w * 4, w, h);
  put(slot, static_cast<uint32_t>(w), static_cast<uint32_t>(h), std::move(out));
}

void store_nv12(PreviewSlot& slot, const uint8_t* data, size_t size, uint32_t w, uint32_t h) {
  if (!slot.wanted() || w == 0 || h == 0 || data == nullptr) return;
  const uint64_t luma = static_cast<uint64_t>(w) * h;
  // An odd width makes the converter read one chroma byte past the row.
  if (size < luma + static_cast<uint64_t>(w) * ((h + 1) / 2) + (w & 1)) return;
  std::vector<uint8_t> out(4ull * w * h, 0);
  libyuv::NV12ToABGR(data, static_cast<int>(w), data + luma, static_cast<int>(w), out.data(), static_cast<int>(w * 4),
                     static_cast<int>(w), static_cast<int>(h));
  put(slot, w, h, std::move(out));
}

}  // namespace dc::preview
