/*
 * Emulates a video processor that turns a BGRA texture region into an NV12 texture, scaling when
 * the sizes differ. VideoDevice checks textures and descriptions while it makes the views, so the
 * blit relies on their formats and slices without checking again. VideoContext stores rectangles
 * on the processor; the blit resolves them against the content description and the texture sizes,
 * works out the plane addresses and hands them to convert_bgra_to_nv12. Rectangles must be set
 * before the blit that should use them.
 */
#include "gfx/video_processor.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

namespace dc::gfx {

void convert_bgra_to_nv12(const uint8_t* bgra, uint32_t stride, uint32_t width, uint32_t height, uint8_t* y,
                          uint32_t y_pitch, uint8_t* uv, uint32_t uv_pitch, uint32_t out_width, uint32_t out_height,
                          std::vector<uint8_t>& scratch) {
  const uint8_t* src = bgra;
  uint32_t src_stride = stride;
  if (width != out_width || height != out_height) {
    // The size_t operand comes first so the product is computed in size_t; 1920 x 1080 needs
    // 8,294,400 bytes. The caller keeps the vector, so later frames of the same size reuse its
    // memory.
    scratch.resize(size_t{out_width} * 4 * out_height);
    libyuv::ARGBScale(bgra, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height),
                      scratch.data(), static_cast<int>(out_width * 4), static_cast<int>(out_width),
                      static_cast<int>(out_height), libyuv::kFilterBilinear);
    src = scratch.data();
    src_stride = out_width * 4;
  }
  // libyuv's "ARGB" is B, G, R, A in memory; its YUV matrices are BT.601 studio range.
  libyuv::ARGBToNV12(src, static_cast<int>(src_stride), y, static_cast<int>(y_pitch), uv, static_cast<int>(uv_pitch),
                     static_cast<int>(out_width), static_cast<int>(out_height));
}

Result<std::shared_ptr<VideoDevice>> VideoDevice::from(const std::shared_ptr<Device>& device) {
  if (!device) return Error::of(kENoInterface);
  auto v = std::make_shared<VideoDevice>();
  v->device_ = device;
  return v;
}

Result<std::shared_ptr<VideoProcessorEnumerator>> VideoDevice::create_video_processor_enumerator(
    const VideoProcessorContentDesc& desc) {
  if (desc.input_width == 0 || desc.input_height == 0 || desc.output_width == 0 || desc.output_height == 0)
    return Error::of(kEInvalidArg);
  return std::make_shared<VideoProcessorEnumerator>(desc);
}

Result<std::shared_ptr<VideoProcessor>> VideoDevice::create_video_processor(
    const std::shared_ptr<VideoProcessorEnumerator>& enumerator, uint32_t rate_conversion_index) {
  if (!enumerator || rate_conversion_index != 0) return Error::of(kEInvalidArg);
  return std::make_shared<VideoProcessor>(enumerator);
}

Result<std::shared_ptr<VideoProcessorInputView>> VideoDevice::create_video_processor_input_view(
    const std::shared_ptr<Texture2D>& texture, const VideoProcessorEnumerator&,
    const VideoProcessorInputViewDesc& desc) {
  // The null test must stay first because the later ones dereference the texture. The format test
  // keeps the blit's four bytes per pixel valid, and the slice test keeps its subresource lookup
  // in range.
  if (!texture || texture->device() != device_ || desc.dimension != VpivDimension::Texture2D ||
      desc.mip_slice != 0 || desc.array_slice >= texture->desc().array_size ||
      texture->desc().format != Format::B8G8R8A8Unorm || texture->desc().usage == Usage::Staging)
    return Error::of(kEInvalidArg);
  auto v = std::make_shared<VideoProcessorInputView>();
  v->texture = texture;
  v->desc = desc;
  return v;
}

Result<std::shared_ptr<VideoProcessorOutputView>> VideoDevice::create_video_processor_output_view(
    const std::shared_ptr<Texture2D>& texture, const VideoProcessorEnumerator&,
    const VideoProcessorOutputViewDesc& desc) {
  // The blit writes a luma and a chroma plane, so the target must be NV12; it must also be
  // bindable as a render target.
  if (!texture || texture->device() != device_ || texture->desc().format != Format::NV12 || desc.mip_slice != 0 ||
      !(texture->desc().bind_flags & kBindRenderTarget))
    return Error::of(kEInvalidArg);
  if (desc.dimension == VpovDimension::Texture2D) {
    // Views slice 0.
  } else if (desc.dimension == VpovDimension::Texture2DArray) {
    // One view names one slice: a four-slice texture accepts first_array_slice 3 and refuses 4.
    if (desc.array_size != 1 || desc.first_array_slice >= texture->desc().array_size) return Error::of(kEInvalidArg);
  } else {
    return Error::of(kEInvalidArg);
  }
  auto v = std::make_shared<VideoProcessorOutputView>();
  v->texture = texture;
  v->desc = desc;
  return v;
}

Result<std::shared_ptr<VideoContext>> VideoContext::from(const std::shared_ptr<Device>& device) {
  if (!device) return Error::of(kENoInterface);
  auto v = std::make_shared<VideoContext>();
  v->device_ = device;
  return v;
}

void VideoContext::set_stream_frame_format(VideoProcessor& p, uint32_t, VideoFrameFormat f) { p.stream_frame_format = f; }
void VideoContext::set_stream_auto_processing_mode(VideoProcessor& p, uint32_t, bool enable) {
  p.stream_auto_processing = enable;
}
void VideoContext::set_stream_color_space(VideoProcessor& p, uint32_t, VideoColorSpace cs) { p.stream_color_space = cs; }
void VideoContext::set_output_color_space(VideoProcessor& p, VideoColorSpace cs) { p.output_color_space = cs; }
void VideoContext::set_stream_source_rect(VideoProcessor& p, uint32_t, bool enable, const Rect& r) {
  // Disabling drops the stored rectangle, so r is ignored and the blit falls back to the content's
  // input size.
  p.stream_source_rect = enable ? std::optional<Rect>(r) : std::nullopt;
}
void VideoContext::set_stream_dest_rect(VideoProcessor& p, uint32_t, bool enable, const Rect& r) {
  p.stream_dest_rect = enable ? std::optional<Rect>(r) : std::nullopt;
}
void VideoContext::set_output_target_rect(VideoProcessor& p, bool enable, const Rect& r) {
  p.output_target_rect = enable ? std::optional<Rect>(r) : std::nullopt;
}

Status VideoContext::video_processor_blt(VideoProcessor& p, VideoProcessorOutputView& output, uint32_t,
                                         const std::vector<VideoProcessorStream>& streams) {
  // The empty test guards the access to streams[0], the one stream this blit reads.
  if (streams.empty() || !streams[0].enable || !streams[0].input_surface) return Error::of(kEInvalidArg);
  auto& in_view = *streams[0].input_surface;
  const Texture2D& in = *in_view.texture;
  Texture2D& out = *output.texture;
  const auto& cd = p.content_desc();
  // Source rectangle: the content size by default, clipped to the texture.
  Rect src = p.stream_source_rect.value_or(Rect{0, 0, int32_t(cd.input_width), int32_t(cd.input_height)});
  // Input content 1088 rows high on a 1080-row texture is clipped to bottom 1080, so the
  // conversion does not read past the last row.
  src.right = std::min<int32_t>(src.right, int32_t(in.desc().width));
  src.bottom = std::min<int32_t>(src.bottom, int32_t(in.desc().height));
  Rect dst = p.stream_dest_rect.value_or(Rect{0, 0, int32_t(cd.output_width), int32_t(cd.output_height)});
  dst.right = std::min<int32_t>(dst.right, int32_t(out.desc().width));
  dst.bottom = std::min<int32_t>(dst.bottom, int32_t(out.desc().height));
  // Clipping can leave nothing: left 2000 on a 1920-wide texture gives right 1920 and is refused.
  // The destination must start at the origin, since its right and bottom are passed on as output
  // width and height.
  if (src.left < 0 || src.top < 0 || src.right <= src.left || src.bottom <= src.top || dst.left != 0 || dst.top != 0 ||
      dst.right <= 0 || dst.bottom <= 0)
    return Error::of(kEInvalidArg);
  const uint32_t in_sub = in_view.subresource(), out_sub = output.subresource();
  // Skips to the rectangle's first pixel: top 5 and left 10 with a pitch of 512 give 5 * 512 + 10
  // * 4 = 2600 bytes.
  const uint8_t* src_base = in.subresource_data(in_sub) + size_t(src.top) * in.row_pitch() + size_t(src.left) * 4;
  uint8_t* y = out.subresource_data(out_sub);
  // Chroma follows the texture's full height, not the destination rectangle's: a 1088-row texture
  // written up to row 1080 still has its chroma at row 1088, with the same pitch as luma.
  uint8_t* uv = y + size_t(out.desc().height) * out.row_pitch();
  convert_bgra_to_nv12(src_base, in.row_pitch(), uint32_t(src.right - src.left), uint32_t(src.bottom - src.top), y,
                       out.row_pitch(), uv, out.row_pitch(), uint32_t(dst.right), uint32_t(dst.bottom), scratch_);
  return Status::success();
}

}  // namespace dc::gfx
