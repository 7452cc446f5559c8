// Emulated Media Foundation objects that work on a graphics device: the DXGI device manager,
// texture-backed buffers and the video sample allocator.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "encoder/mf/core.h"
#include "gfx/d3d11.h"

namespace dc::encoder::mf {

class DeviceManager {
 public:
  HRESULT ResetDevice(std::shared_ptr<gfx::Device> device, uint32_t token);
  std::shared_ptr<gfx::Device> device() const;
  uint32_t token() const { return token_; }

 private:
  friend HRESULT MFCreateDXGIDeviceManager(uint32_t* token, std::shared_ptr<DeviceManager>* out);
  mutable std::mutex mu_;
  std::shared_ptr<gfx::Device> device_;
  uint32_t token_ = 0;
};

HRESULT MFCreateDXGIDeviceManager(uint32_t* token, std::shared_ptr<DeviceManager>* out);

// A buffer over one subresource of a texture (IMFDXGIBuffer). Lock reads an NV12 or BGRA
// subresource back as packed rows, under the device's lock.
class DxgiBuffer final : public MediaBuffer {
 public:
  DxgiBuffer(std::shared_ptr<gfx::Texture2D> texture, uint32_t subresource)
      : texture_(std::move(texture)), subresource_(subresource) {}
  HRESULT GetResource(std::shared_ptr<gfx::Texture2D>* out) const;
  HRESULT GetSubresourceIndex(uint32_t* out) const { *out = subresource_; return S_OK; }

  HRESULT Lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) override;
  // IMF2DBuffer::Lock2D: the subresource in place, rows `pitch` bytes apart (NV12 chroma rows follow
  // the luma rows). The sample's slice is not written while a sample holds it.
  HRESULT Lock2D(uint8_t** scanline0, int32_t* pitch);
  HRESULT Unlock2D() { return S_OK; }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(uint32_t* out) const override;
  HRESULT SetCurrentLength(uint32_t) override { return S_OK; }
  HRESULT GetMaxLength(uint32_t* out) const override { return GetCurrentLength(out); }

 private:
  uint32_t packed_size() const;
  std::shared_ptr<gfx::Texture2D> texture_;
  uint32_t subresource_;
  std::vector<uint8_t> packed_;
};

// IMFVideoSampleAllocatorEx: NV12 samples in slices of one texture array on the manager's device.
class VideoSampleAllocator : public std::enable_shared_from_this<VideoSampleAllocator> {
 public:
  HRESULT SetDirectXManager(std::shared_ptr<DeviceManager> manager);
  HRESULT InitializeSampleAllocatorEx(uint32_t initial, uint32_t maximum, const std::shared_ptr<Attributes>& attributes,
                                      const std::shared_ptr<MediaType>& type);
  HRESULT AllocateSample(std::shared_ptr<Sample>* out);
  uint32_t bind_flags() const { return bind_flags_; }
  uint32_t samples_in_use() const;

 private:
  std::shared_ptr<DeviceManager> manager_;
  std::shared_ptr<gfx::Texture2D> texture_;
  uint32_t bind_flags_ = 0;
  mutable std::mutex mu_;
  std::vector<uint32_t> free_;
  uint32_t total_ = 0;
};

HRESULT MFCreateVideoSampleAllocatorEx(std::shared_ptr<VideoSampleAllocator>* out);

// Test hook: allocators refuse textures bound for the video encoder (as some drivers do).
void set_allocator_refuses_encoder_binding(bool refuse);

constexpr HRESULT MF_E_SAMPLEALLOCATOR_EMPTY = hr(0xC00D4A3E);

}  // namespace dc::encoder::mf
