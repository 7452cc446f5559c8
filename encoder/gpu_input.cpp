/*
 * Converts BGRA pictures to NV12 samples on the graphics card, scaling them to the output size
 * fixed in create(). A picture in memory goes through upload() to become a texture, while one
 * already on the card can go straight to convert(). convert() takes a sample from the allocator,
 * has blit() draw into its texture and, on request, has read_nv12() copy the result back to
 * memory. The upload texture, video processor and readback texture are kept between frames, and
 * use of the shared immediate context happens under the device's multithread lock.
 */
#include "encoder/gpu_input.h"

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "encoder/windows.h"

namespace dc::encoder {
namespace {
constexpr std::string_view kLog = "encoder::gpu_input";

// Prefixes the failed call's name to the graphics error, so the message tells which step failed.
EncoderError gfx_failure(std::string_view label, const gfx::Error& e) {
  return EncoderError::other(fmt::format("{}: {}", label, e.describe()));
}

gfx::Multithread* lock_of(const std::shared_ptr<gfx::Device>& device) { return device ? device->multithread() : nullptr; }
}  // namespace

Result<std::unique_ptr<GpuInput>> GpuInput::create(std::shared_ptr<gfx::Device> device,
                                                   std::shared_ptr<mf::DeviceManager> manager,
                                                   const std::shared_ptr<mf::MediaType>& nv12_type, uint32_t width,
                                                   uint32_t height, uint32_t fps) {
  // Any early return below destroys the partly built object, so callers get either a fully set up
  // one or an error.
  std::unique_ptr<GpuInput> g(new GpuInput);
  g->device_ = device;
  auto vd = gfx::VideoDevice::from(device);
  if (!vd) return gfx_failure("ID3D11VideoDevice", vd.error());
  auto vc = gfx::VideoContext::from(device);
  if (!vc) return gfx_failure("ID3D11VideoContext", vc.error());
  g->video_device_ = vd.value();
  g->video_context_ = vc.value();

  mf::HRESULT h = mf::MFCreateVideoSampleAllocatorEx(&g->allocator_);
  if (mf::failed(h)) return windows::failure("MFCreateVideoSampleAllocatorEx", h);
  // The manager ties the allocator to the graphics device, so its samples hold textures and not
  // system memory. It must be set before the allocator is initialized.
  h = g->allocator_->SetDirectXManager(manager);
  if (mf::failed(h)) return windows::failure("SetDirectXManager", h);
  std::shared_ptr<mf::Attributes> attributes;
  h = mf::MFCreateAttributes(&attributes, 1);
  if (mf::failed(h)) return windows::failure("MFCreateAttributes", h);
  if (!attributes) return EncoderError::other("atributos nulos");
  h = attributes->SetUINT32(mf::Attr::D3D11BindFlags, gfx::kBindRenderTarget | gfx::kBindVideoEncoder);
  if (mf::failed(h)) return windows::failure("MF_SA_D3D11_BINDFLAGS", h);
  // The pool starts with two samples and may grow to eight. A sample returns to it when its last
  // reference goes, so a consumer that holds on to samples can exhaust it.
  h = g->allocator_->InitializeSampleAllocatorEx(2, 8, attributes, nv12_type);
  // Some drivers refuse NV12 textures with the encoder bind flag. The second attempt drops that
  // flag but keeps render target, which blit() needs to write the output; only its failure is
  // fatal.
  if (mf::failed(h)) {
    log::debug(kLog, "alocador com D3D11_BIND_VIDEO_ENCODER recusado ({}); sem ele", windows::describe_failure(h));
    h = attributes->SetUINT32(mf::Attr::D3D11BindFlags, gfx::kBindRenderTarget);
    if (mf::failed(h)) return windows::failure("MF_SA_D3D11_BINDFLAGS", h);
    h = g->allocator_->InitializeSampleAllocatorEx(2, 8, attributes, nv12_type);
    if (mf::failed(h)) return windows::failure("InitializeSampleAllocatorEx", h);
  }
  g->out_width_ = width;
  g->out_height_ = height;
  // The rate becomes the numerator of the frame rates in blit(), so zero is replaced by 1.
  g->fps_ = fps ? fps : 1;
  return g;
}

Result<std::shared_ptr<gfx::Texture2D>> GpuInput::upload(std::span<const uint8_t> bgra, uint32_t stride,
                                                         uint32_t width, uint32_t height) {
  // Computed in 64 bits so large sizes can't wrap around and pass the check. A 1920×1080 picture
  // with stride 7680 needs 8,294,400 bytes. Longer buffers and padded rows are accepted; a stride
  // shorter than four bytes per pixel is refused.
  const uint64_t expected = uint64_t{height} * stride;
  if (bgra.size() < expected || uint64_t{stride} < uint64_t{width} * 4)
    return EncoderError::bad_frame_size(expected, bgra.size());
  // The texture is rebuilt only when the picture size changes. The returned pointer is the cached
  // texture itself, so the next upload of the same size overwrites its pixels.
  if (!upload_ || upload_->desc().width != width || upload_->desc().height != height) {
    gfx::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = gfx::Format::B8G8R8A8Unorm;
    desc.usage = gfx::Usage::Default;
    desc.bind_flags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
    auto t = device_->create_texture_2d(desc);
    if (!t) return gfx_failure("CreateTexture2D (envio)", t.error());
    if (!t.value()) return EncoderError::other("textura de envio nula");
    upload_ = t.value();
  }
  // Held until return, so the update can't interleave with other threads that take the same lock
  // on this context.
  gfx::MultithreadLock lock(lock_of(device_));
  device_->immediate_context().update_subresource(*upload_, 0, nullptr, bgra.data(), stride);
  return upload_;
}

Result<std::shared_ptr<mf::Sample>> GpuInput::convert(const std::shared_ptr<gfx::Texture2D>& texture, uint32_t width,
                                                      uint32_t height, std::vector<uint8_t>* nv12_copy) {
  std::shared_ptr<mf::Sample> sample;
  mf::HRESULT h = allocator_->AllocateSample(&sample);
  if (mf::failed(h)) return windows::failure("AllocateSample", h);
  std::shared_ptr<mf::MediaBuffer> buffer;
  h = sample->GetBufferByIndex(0, &buffer);
  if (mf::failed(h)) return windows::failure("GetBufferByIndex", h);
  // Only a buffer backed by a texture offers this interface; one in plain memory is reported as
  // E_NOINTERFACE.
  auto dxgi = std::dynamic_pointer_cast<mf::DxgiBuffer>(buffer);
  if (!dxgi) return windows::failure("IMFDXGIBuffer", mf::E_NOINTERFACE);
  std::shared_ptr<gfx::Texture2D> out;
  h = dxgi->GetResource(&out);
  if (mf::failed(h)) return windows::failure("IMFDXGIBuffer::GetResource", h);
  uint32_t sub = 0;
  // The allocator may hand out slices of one texture array, so the texture alone doesn't say where
  // this sample's picture lives. The index goes along to both blit() and read_nv12().
  h = dxgi->GetSubresourceIndex(&sub);
  if (mf::failed(h)) return windows::failure("GetSubresourceIndex", h);

  // One lock spans the conversion and the optional readback, keeping the pair together on the
  // context. If either fails, the local sample is released and goes back to the pool.
  gfx::MultithreadLock lock(lock_of(device_));
  if (auto e = blit(texture, width, height, out, sub)) return *e;
  if (nv12_copy)
    if (auto e = read_nv12(out, sub, *nv12_copy)) return *e;
  return sample;
}

Status GpuInput::blit(const std::shared_ptr<gfx::Texture2D>& input, uint32_t w, uint32_t h,
                      const std::shared_ptr<gfx::Texture2D>& output, uint32_t subresource) {
  // A processor is tied to its input and output sizes. The output never changes after create(), so
  // the input size alone decides whether to rebuild.
  if (!processor_ || processor_width_ != w || processor_height_ != h) {
    // The old pair is dropped first and the members are set only after both new objects exist. A
    // failure in between leaves processor_ null, so the next call tries again.
    processor_.reset();
    enumerator_.reset();
    gfx::VideoProcessorContentDesc cd;
    cd.input_frame_format = gfx::VideoFrameFormat::Progressive;
    cd.input_frame_rate = {fps_, 1};
    cd.input_width = w;
    cd.input_height = h;
    cd.output_frame_rate = {fps_, 1};
    cd.output_width = out_width_;
    cd.output_height = out_height_;
    cd.usage = gfx::VideoUsage::OptimalSpeed;
    auto en = video_device_->create_video_processor_enumerator(cd);
    if (!en) return gfx_failure("CreateVideoProcessorEnumerator", en.error());
    auto vp = video_device_->create_video_processor(en.value(), 0);
    if (!vp) return gfx_failure("CreateVideoProcessor", vp.error());
    auto& p = *vp.value();
    video_context_->set_stream_frame_format(p, 0, gfx::VideoFrameFormat::Progressive);
    // Turns off the driver's automatic picture enhancements, which could alter the captured image.
    video_context_->set_stream_auto_processing_mode(p, 0, false);
    video_context_->set_stream_color_space(p, 0, gfx::VideoColorSpace{0});
    // The NV12 output uses the limited video range, with luma from 16 to 235, so a decoder must
    // read it as such.
    video_context_->set_output_color_space(p, gfx::VideoColorSpace{gfx::kNominalRange16_235});
    const gfx::Rect full{0, 0, int32_t(out_width_), int32_t(out_height_)};
    // The whole output is the destination, so the picture is stretched to fit: 1024×768 into
    // 1920×1080 changes its proportions and adds no bars.
    video_context_->set_stream_dest_rect(p, 0, true, full);
    video_context_->set_output_target_rect(p, true, full);
    log::debug(kLog, "processador de vídeo da placa: {}x{} -> {}x{} (NV12)", w, h, out_width_, out_height_);
    enumerator_ = en.value();
    processor_ = vp.value();
    processor_width_ = w;
    processor_height_ = h;
    ++processors_built_;
  }
  gfx::VideoProcessorInputViewDesc ivd;
  auto in_view = video_device_->create_video_processor_input_view(input, *enumerator_, ivd);
  if (!in_view) return gfx_failure("CreateVideoProcessorInputView", in_view.error());
  gfx::VideoProcessorOutputViewDesc ovd;
  // With a single mip level the subresource index equals the array slice: index 3 selects slice 3
  // alone. Index 0 is viewed as an ordinary texture.
  if (subresource == 0) {
    ovd.dimension = gfx::VpovDimension::Texture2D;
  } else {
    ovd.dimension = gfx::VpovDimension::Texture2DArray;
    ovd.first_array_slice = subresource;
    ovd.array_size = 1;
  }
  auto out_view = video_device_->create_video_processor_output_view(output, *enumerator_, ovd);
  if (!out_view) return gfx_failure("CreateVideoProcessorOutputView", out_view.error());
  if (!out_view.value()) return EncoderError::other("visão de saída nula");
  // Limits reading to the top-left w × h pixels, so a larger input texture doesn't bring in
  // anything beyond the stated size.
  video_context_->set_stream_source_rect(*processor_, 0, true, gfx::Rect{0, 0, int32_t(w), int32_t(h)});
  std::vector<gfx::VideoProcessorStream> streams(1);
  streams[0].enable = true;
  streams[0].input_surface = in_view.value();
  auto st = video_context_->video_processor_blt(*processor_, *out_view.value(), 0, streams);
  if (!st) return gfx_failure("VideoProcessorBlt", st.error());
  return std::nullopt;
}

Status GpuInput::read_nv12(const std::shared_ptr<gfx::Texture2D>& output, uint32_t subresource,
                           std::vector<uint8_t>& buffer) {
  const uint32_t w = out_width_, h = out_height_;
  // Created once, because the output size is fixed. The CPU can't map the sample's own texture, so
  // the picture passes through this staging copy.
  if (!readback_) {
    gfx::Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = gfx::Format::NV12;
    desc.usage = gfx::Usage::Staging;
    desc.bind_flags = 0;
    desc.cpu_access_flags = gfx::kCpuAccessRead;
    auto t = device_->create_texture_2d(desc);
    if (!t) return gfx_failure("CreateTexture2D (leitura NV12)", t.error());
    if (!t.value()) return EncoderError::other("textura de leitura nula");
    readback_ = t.value();
  }
  auto& ctx = device_->immediate_context();
  // Copies just the sample's slice into the staging texture's only subresource, which is why the
  // map below uses index 0.
  ctx.copy_subresource_region(*readback_, 0, 0, 0, 0, *output, subresource, nullptr);
  // A read map waits until the card has finished the conversion and copy, so asking for the NV12
  // copy stalls the calling thread.
  auto mapped = ctx.map(*readback_, 0, gfx::MapType::Read);
  if (!mapped) return gfx_failure("Map (NV12)", mapped.error());
  buffer.resize(nv12_frame_size(w, h));  // every byte is written below
  // NV12 stores h rows of luma, then half as many rows of interleaved chroma with the same byte
  // width. For 1920×1080 that is 1080 + 540 rows of 1920 bytes, 3,110,400 in all. Rows are copied
  // singly because the mapped row pitch may exceed w, while the result is packed.
  const uint32_t chroma_rows = (h + 1) / 2;
  for (uint32_t r = 0; r < h; ++r)
    std::memcpy(buffer.data() + size_t{r} * w, mapped->data + size_t{r} * mapped->row_pitch, w);
  for (uint32_t r = 0; r < chroma_rows; ++r)
    std::memcpy(buffer.data() + size_t{h + r} * w, mapped->data + size_t{h + r} * mapped->row_pitch, w);
  // The staging texture must be unmapped before the next frame can copy into it.
  ctx.unmap(*readback_, 0);
  return std::nullopt;
}

}  // namespace dc::encoder
