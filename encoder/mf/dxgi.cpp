/*
 * Lets an encoder work on graphics textures as media buffers and recycles texture slices between
 * frames. A device manager holds the graphics device, and the allocator takes the device from it
 * to create one NV12 texture array. Each allocated sample wraps a DxgiBuffer over one slice, and
 * the slice goes back to the free list when the last reference to that sample is dropped. The
 * calls must run in order: ResetDevice, SetDirectXManager, InitializeSampleAllocatorEx, then
 * AllocateSample.
 */
#include "encoder/mf/dxgi.h"

#include <atomic>
#include <cstring>

namespace dc::encoder::mf {

HRESULT MFCreateDXGIDeviceManager(uint32_t* token, std::shared_ptr<DeviceManager>* out) {
  static std::atomic<uint32_t> next{1};
  auto m = std::make_shared<DeviceManager>();
  // Tokens come from one process-wide counter that starts at 1. ResetDevice compares them, so a
  // token issued for one manager does not open another.
  m->token_ = next++;
  *token = m->token_;
  *out = std::move(m);
  return S_OK;
}

HRESULT DeviceManager::ResetDevice(std::shared_ptr<gfx::Device> device, uint32_t token) {
  if (!device) return E_INVALIDARG;
  if (token != token_) return E_INVALIDARG;
  std::lock_guard l(mu_);
  device_ = std::move(device);
  return S_OK;
}

std::shared_ptr<gfx::Device> DeviceManager::device() const {
  std::lock_guard l(mu_);
  return device_;
}

HRESULT DxgiBuffer::GetResource(std::shared_ptr<gfx::Texture2D>* out) const {
  if (!texture_) return E_POINTER;
  *out = texture_;
  return S_OK;
}

uint32_t DxgiBuffer::packed_size() const {
  const auto& d = texture_->desc();
  uint64_t row = uint64_t{d.width} * gfx::format_bytes_per_pixel(d.format);
  return static_cast<uint32_t>(row * texture_->rows());
}

HRESULT DxgiBuffer::GetCurrentLength(uint32_t* out) const {
  *out = packed_size();
  return S_OK;
}

// Copies the subresource row by row into packed_, dropping the padding between row width and row
// pitch. The returned pointer lasts until the next Lock or the buffer's destruction, and writes
// through it do not reach the texture.
HRESULT DxgiBuffer::Lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) {
  const auto& d = texture_->desc();
  const size_t row = size_t{d.width} * gfx::format_bytes_per_pixel(d.format);
  if (row == 0 || subresource_ >= texture_->subresource_count()) return E_INVALIDARG;
  packed_.resize(row * texture_->rows());
  {
    auto device = texture_->device();
    gfx::MultithreadLock lock(device ? device->multithread() : nullptr);
    const uint8_t* src = texture_->subresource_data(subresource_);
    for (uint32_t r = 0; r < texture_->rows(); ++r)
      std::memcpy(packed_.data() + r * row, src + size_t{r} * texture_->row_pitch(), row);
  }
  *data = packed_.data();
  if (max_length) *max_length = static_cast<uint32_t>(packed_.size());
  if (current_length) *current_length = static_cast<uint32_t>(packed_.size());
  return S_OK;
}

HRESULT DxgiBuffer::Lock2D(uint8_t** scanline0, int32_t* pitch) {
  if (subresource_ >= texture_->subresource_count()) return E_INVALIDARG;
  *scanline0 = texture_->subresource_data(subresource_);
  *pitch = static_cast<int32_t>(texture_->row_pitch());
  return S_OK;
}

namespace {
std::atomic<bool> refuse_encoder_binding{false};
}

void set_allocator_refuses_encoder_binding(bool refuse) { refuse_encoder_binding = refuse; }

HRESULT MFCreateVideoSampleAllocatorEx(std::shared_ptr<VideoSampleAllocator>* out) {
  *out = std::make_shared<VideoSampleAllocator>();
  return S_OK;
}

HRESULT VideoSampleAllocator::SetDirectXManager(std::shared_ptr<DeviceManager> manager) {
  if (!manager || !manager->device()) return E_INVALIDARG;
  manager_ = std::move(manager);
  return S_OK;
}

HRESULT VideoSampleAllocator::InitializeSampleAllocatorEx(uint32_t initial, uint32_t maximum,
                                                          const std::shared_ptr<Attributes>& attributes,
                                                          const std::shared_ptr<MediaType>& type) {
  if (!manager_) return hr(0xC00D36B6);  // MF_E_NOT_INITIALIZED
  if (!type || maximum == 0 || initial > maximum) return E_INVALIDARG;
  Guid sub{};
  uint64_t size = 0;
  if (failed(type->GetGUID(Attr::Subtype, &sub)) || sub != Guid::NV12 || failed(type->GetUINT64(Attr::FrameSize, &size)))
    return MF_E_INVALIDMEDIATYPE;
  uint32_t bind = gfx::kBindRenderTarget;
  if (attributes) attributes->GetUINT32(Attr::D3D11BindFlags, &bind);
  if ((bind & gfx::kBindVideoEncoder) && refuse_encoder_binding) return E_INVALIDARG;
  gfx::Texture2DDesc desc;
  // The frame size packs the width into the upper 32 bits and the height into the lower:
  // 0x0000078000000438 is 1920 x 1080.
  desc.width = static_cast<uint32_t>(size >> 32);
  desc.height = static_cast<uint32_t>(size);
  // All `maximum` slices are created at once; `initial` is just checked against that limit.
  desc.array_size = maximum;
  desc.format = gfx::Format::NV12;
  desc.bind_flags = bind;
  auto tex = manager_->device()->create_texture_2d(desc);
  if (!tex) return static_cast<HRESULT>(tex.error().code);
  std::lock_guard l(mu_);
  texture_ = *tex;
  bind_flags_ = bind;
  total_ = maximum;
  free_.clear();
  // Filled from high to low because AllocateSample takes from the back: a maximum of 3 stores 2,
  // 1, 0, so slice 0 goes out first.
  for (uint32_t i = maximum; i > 0; --i) free_.push_back(i - 1);
  return S_OK;
}

HRESULT VideoSampleAllocator::AllocateSample(std::shared_ptr<Sample>* out) {
  uint32_t slice;
  std::shared_ptr<gfx::Texture2D> tex;
  {
    std::lock_guard l(mu_);
    if (!texture_) return hr(0xC00D36B6);
    if (free_.empty()) return MF_E_SAMPLEALLOCATOR_EMPTY;
    slice = free_.back();
    free_.pop_back();
    tex = texture_;
  }
  std::weak_ptr<VideoSampleAllocator> weak = weak_from_this();
  // The sample is deleted before its slice is listed as free, so the slice is not handed out while
  // the sample still exists. The weak pointer lets a sample outlive the allocator; its slice
  // number is then simply forgotten.
  std::shared_ptr<Sample> s(new Sample, [weak, slice](Sample* p) {
    delete p;
    if (auto a = weak.lock()) {
      std::lock_guard l(a->mu_);
      a->free_.push_back(slice);
    }
  });
  s->AddBuffer(std::make_shared<DxgiBuffer>(tex, slice));
  *out = std::move(s);
  return S_OK;
}

uint32_t VideoSampleAllocator::samples_in_use() const {
  std::lock_guard l(mu_);
  return total_ - static_cast<uint32_t>(free_.size());
}

}  // namespace dc::encoder::mf
