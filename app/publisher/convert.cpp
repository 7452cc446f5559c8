#include "app/publisher/convert.h"

#include "app/publisher/pacing.h"

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"

namespace dc::publisher {

I420Ref bgra_to_i420(const BgraView& v, uint32_t a, uint32_t b) {
  if (v.data == nullptr || v.width == 0 || v.height == 0) return nullptr;
  if (static_cast<uint64_t>(v.stride) < static_cast<uint64_t>(v.width) * 4) return nullptr;
  if (static_cast<uint64_t>(v.size) < static_cast<uint64_t>(v.stride) * v.height) return nullptr;
  if (v.width > 16384 || v.height > 16384) return nullptr;
  const int w = static_cast<int>(v.width), h = static_cast<int>(v.height);
  I420Ref buf = webrtc::I420Buffer::Create(w, h, w, (w + 1) / 2, (w + 1) / 2);
  if (libyuv::ARGBToI420(v.data, static_cast<int>(v.stride), buf->MutableDataY(), buf->StrideY(), buf->MutableDataU(),
                         buf->StrideU(), buf->MutableDataV(), buf->StrideV(), w, h) != 0)
    return nullptr;
  if (a != 0 && b != 0) {
    auto [fw, fh] = fit_resolution(v.width, v.height, a, b);
    if (fw != v.width || fh != v.height) {
      I420Ref scaled = webrtc::I420Buffer::Create(static_cast<int>(fw), static_cast<int>(fh));
      scaled->ScaleFrom(*buf);
      return scaled;
    }
  }
  return buf;
}

SharedNv12 i420_to_nv12(const webrtc::I420BufferInterface& in) {
  const int w = in.width(), h = in.height();
  if (w <= 0 || h <= 0 || (w & 1) != 0) return nullptr;
  auto img = std::make_shared<Nv12Image>();
  img->width = static_cast<uint32_t>(w);
  img->height = static_cast<uint32_t>(h);
  const size_t luma = static_cast<size_t>(w) * h;
  img->data.assign(static_cast<size_t>(w) * (2 * h - h / 2), 0);
  uint8_t* y = img->data.data();
  uint8_t* uv = y + luma;
  if (libyuv::I420ToNV12(in.DataY(), in.StrideY(), in.DataU(), in.StrideU(), in.DataV(), in.StrideV(), y, w, uv, w, w,
                         h) != 0)
    return nullptr;
  return img;
}

}  // namespace dc::publisher
