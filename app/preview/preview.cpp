#include "app/preview/preview.h"

#include "libyuv/convert_argb.h"

namespace dc::preview {

namespace {
constexpr size_t kSpares = 2;  // one frame being read while the next is made, and one of slack
}  // namespace

std::vector<uint8_t> take_buffer(PreviewSlot& slot, size_t size) {
  {
    std::lock_guard lock(slot.spares_->mu);
    auto& spares = slot.spares_->buffers;
    for (auto it = spares.begin(); it != spares.end(); ++it)
      if (it->size() == size) {
        std::vector<uint8_t> buffer = std::move(*it);
        spares.erase(it);
        return buffer;
      }
  }
  return std::vector<uint8_t>(size, 0);
}

void put(PreviewSlot& slot, uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  slot.refresh_.store(false);
  const uint64_t g = slot.generation_.fetch_add(1) + 1;
  // The last holder, on whatever thread, hands the buffer back; the spares outlive the slot only as long as
  // a reader still holds one of its frames.
  Pixels shared(new std::vector<uint8_t>(std::move(rgba)),
                [spares = std::weak_ptr<detail::Spares>(slot.spares_)](const std::vector<uint8_t>* buffer) {
                  std::unique_ptr<std::vector<uint8_t>> owned(const_cast<std::vector<uint8_t>*>(buffer));
                  if (auto keep = spares.lock()) {
                    std::lock_guard lock(keep->mu);
                    if (keep->buffers.size() < kSpares) keep->buffers.push_back(std::move(*owned));
                  }
                });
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
  old.reset();
  // A new source may have another size: its spares would only take memory.
  std::lock_guard lock(slot.spares_->mu);
  slot.spares_->buffers.clear();
}

void store_bgra_pixels(PreviewSlot& slot, const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint32_t stride) {
  if (!slot.wanted() || w == 0 || h == 0 || data == nullptr) return;
  const uint64_t need = static_cast<uint64_t>(stride) * (h - 1) + 4ull * w;
  if (static_cast<uint64_t>(stride) < 4ull * w || size < need) return;
  std::vector<uint8_t> out = take_buffer(slot, 4ull * w * h);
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
  std::vector<uint8_t> out = take_buffer(slot, 4ull * w * h);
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
  std::vector<uint8_t> out = take_buffer(slot, 4ull * w * h);
  libyuv::NV12ToABGR(data, static_cast<int>(w), data + luma, static_cast<int>(w), out.data(), static_cast<int>(w * 4),
                     static_cast<int>(w), static_cast<int>(h));
  put(slot, w, h, std::move(out));
}

}  // namespace dc::preview
