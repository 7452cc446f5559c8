/*
 * Converts BGRA and I420 pictures to the layouts the video paths take, shrinking them to a bound
 * where one is given. Input is validated first, since libyuv works on raw pointers and cannot
 * check buffer lengths. Output memory is recycled: NV12 pictures go through one process-wide list,
 * I420 pictures through a pool per thread. A null result means the input was refused or a
 * conversion failed.
 */
#include "app/publisher/convert.h"

#include "app/publisher/pacing.h"

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/scale_argb.h"

#include "common_video/include/video_frame_buffer_pool.h"

#include <mutex>

namespace dc::publisher {

namespace {

// Sizes are multiplied in 64 bits so they cannot wrap. Every row needs its full stride, the last
// one too: 1920x1080 with a stride of 7680 needs 8294400 bytes. The 16384 limit keeps the width
// and height casts to int, and products such as width * 4, in range.
bool usable(const BgraView& v) {
  if (v.data == nullptr || v.width == 0 || v.height == 0) return false;
  if (static_cast<uint64_t>(v.stride) < static_cast<uint64_t>(v.width) * 4) return false;
  if (static_cast<uint64_t>(v.size) < static_cast<uint64_t>(v.stride) * v.height) return false;
  return v.width <= 16384 && v.height <= 16384;
}

// NV12 pictures given back by their last holder, kept for the next conversion (frame-sized buffers
// would otherwise be faulted in and zero-filled anew at every frame).
class Nv12Spares {
 public:
  static Nv12Spares& get() {
    static auto* s = new Nv12Spares();  // never destroyed: pictures may be released during exit
    return *s;
  }
  // Any spare will do, whatever its former size, as resize adapts it. Old bytes may remain, so the
  // caller must overwrite the whole picture.
  std::shared_ptr<Nv12Image> take(uint32_t w, uint32_t h) {
    std::unique_ptr<Nv12Image> img;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        img = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!img) img = std::make_unique<Nv12Image>();
    img->width = w;
    img->height = h;
    // 2h - h/2 is h luma rows plus h/2 chroma rows rounded up: 1080 gives 1620, and 5 gives 8 (5 +
    // 3).
    img->data.resize(static_cast<size_t>(w) * (2 * h - h / 2));
    // The deleter returns the picture to the list from whichever thread drops the last reference,
    // also when a conversion fails halfway.
    return std::shared_ptr<Nv12Image>(img.release(), [](Nv12Image* p) { get().give(p); });
  }

 private:
  void give(Nv12Image* p) {
    // Declared before the lock, so a picture that finds the list full is freed after the mutex is
    // released.
    std::unique_ptr<Nv12Image> owned(p);
    std::lock_guard lock(mutex_);
    if (spare_.size() < kKept) spare_.push_back(std::move(owned));
  }
  static constexpr size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Nv12Image>> spare_;
};

// An I420 picture from the converting thread's own pool: a picture comes back once nobody holds it.
I420Ref make_i420(int w, int h) {
  // The pool is not meant for use by several threads at once, hence one per thread. With 8
  // pictures still held it returns null, and a plain allocation takes over.
  thread_local webrtc::VideoFrameBufferPool pool(false, 8);
  I420Ref buf = pool.CreateI420Buffer(w, h);
  return buf ? buf : webrtc::I420Buffer::Create(w, h);
}

}  // namespace

SharedNv12 bgra_to_nv12(const BgraView& v, uint32_t a, uint32_t b) {
  if (!usable(v)) return nullptr;
  auto [fw, fh] = a != 0 && b != 0 ? fit_resolution(v.width, v.height, a, b) : std::pair(v.width, v.height);
  // Packed chroma rows are exactly as wide as the luma rows and hold two bytes per pair of pixels:
  // a width of 5 would need 6. Odd heights are fine, since the chroma rows are rounded up.
  if ((fw & 1) != 0 || fw == 0 || fh == 0) return nullptr;
  const int w = static_cast<int>(v.width), h = static_cast<int>(v.height);
  if (fw == v.width && fh == v.height) {
    auto img = Nv12Spares::get().take(fw, fh);
    uint8_t* y = img->data.data();
    if (libyuv::ARGBToNV12(v.data, static_cast<int>(v.stride), y, w, y + static_cast<size_t>(w) * h, w, w, h) != 0)
      return nullptr;
    return img;
  }
  // Scaled first (into memory kept by the converting thread), then converted.
  thread_local std::vector<uint8_t> scaled;
  const int ow = static_cast<int>(fw), oh = static_cast<int>(fh);
  // Keeps its capacity between calls, so a steady output size allocates only once per thread.
  scaled.resize(static_cast<size_t>(ow) * 4 * oh);
  if (libyuv::ARGBScale(v.data, static_cast<int>(v.stride), w, h, scaled.data(), ow * 4, ow, oh, libyuv::kFilterBox) !=
      0)
    return nullptr;
  auto img = Nv12Spares::get().take(fw, fh);
  uint8_t* y = img->data.data();
  if (libyuv::ARGBToNV12(scaled.data(), ow * 4, y, ow, y + static_cast<size_t>(ow) * oh, ow, ow, oh) != 0)
    return nullptr;
  return img;
}

// Converts at full size and scales afterwards, the reverse of bgra_to_nv12. Odd widths are
// accepted, because I420 chroma planes have strides of their own.
I420Ref bgra_to_i420(const BgraView& v, uint32_t a, uint32_t b) {
  if (v.data == nullptr || v.width == 0 || v.height == 0) return nullptr;
  if (static_cast<uint64_t>(v.stride) < static_cast<uint64_t>(v.width) * 4) return nullptr;
  if (static_cast<uint64_t>(v.size) < static_cast<uint64_t>(v.stride) * v.height) return nullptr;
  if (v.width > 16384 || v.height > 16384) return nullptr;
  const int w = static_cast<int>(v.width), h = static_cast<int>(v.height);
  I420Ref buf = make_i420(w, h);
  if (libyuv::ARGBToI420(v.data, static_cast<int>(v.stride), buf->MutableDataY(), buf->StrideY(), buf->MutableDataU(),
                         buf->StrideU(), buf->MutableDataV(), buf->StrideV(), w, h) != 0)
    return nullptr;
  if (a != 0 && b != 0) {
    auto [fw, fh] = fit_resolution(v.width, v.height, a, b);
    if (fw != v.width || fh != v.height) {
      I420Ref scaled = make_i420(static_cast<int>(fw), static_cast<int>(fh));
      scaled->ScaleFrom(*buf);
      return scaled;
    }
  }
  return buf;
}

SharedNv12 i420_to_nv12(const webrtc::I420BufferInterface& in) {
  const int w = in.width(), h = in.height();
  if (w <= 0 || h <= 0 || (w & 1) != 0) return nullptr;
  auto img = Nv12Spares::get().take(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  const size_t luma = static_cast<size_t>(w) * h;
  uint8_t* y = img->data.data();
  uint8_t* uv = y + luma;
  if (libyuv::I420ToNV12(in.DataY(), in.StrideY(), in.DataU(), in.StrideU(), in.DataV(), in.StrideV(), y, w, uv, w, w,
                         h) != 0)
    return nullptr;
  return img;
}

}  // namespace dc::publisher
