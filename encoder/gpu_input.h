// Converts BGRA textures on the encoder's device into NV12 samples for the encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "encoder/error.h"
#include "encoder/mf/dxgi.h"
#include "gfx/d3d11.h"
#include "gfx/video_processor.h"

namespace dc::encoder {

// Instances come only from create(), since the constructor is private, and a failed set-up comes
// back in the Result. The object holds no lock, so callers on several threads must order their own
// calls.
class GpuInput {
 public:
  static Result<std::unique_ptr<GpuInput>> create(std::shared_ptr<gfx::Device> device,
                                                  std::shared_ptr<mf::DeviceManager> manager,
                                                  const std::shared_ptr<mf::MediaType>& nv12_type, uint32_t width,
                                                  uint32_t height, uint32_t fps);
  // Copies BGRA rows from memory into the upload texture.
  Result<std::shared_ptr<gfx::Texture2D>> upload(std::span<const uint8_t> bgra, uint32_t stride, uint32_t width,
                                                 uint32_t height);
  // Scales and converts a BGRA texture into an allocator sample; optionally reads the NV12 frame back.
  Result<std::shared_ptr<mf::Sample>> convert(const std::shared_ptr<gfx::Texture2D>& texture, uint32_t width,
                                              uint32_t height, std::vector<uint8_t>* nv12_copy);
  // A Direct3D 11 texture can hold several array slices, so the output is named by texture and
  // subresource index together.
  Status blit(const std::shared_ptr<gfx::Texture2D>& input, uint32_t width, uint32_t height,
              const std::shared_ptr<gfx::Texture2D>& output, uint32_t subresource);
  // NV12 takes 12 bits per pixel: a 1920x1080 frame is 1920 * 1080 * 3 / 2 = 3,110,400 bytes
  // before any row padding.
  Status read_nv12(const std::shared_ptr<gfx::Texture2D>& output, uint32_t subresource, std::vector<uint8_t>& buffer);

  // The reference points at the member, so copy the shared_ptr to keep the allocator beyond this
  // object's life.
  const std::shared_ptr<mf::VideoSampleAllocator>& allocator() const { return allocator_; }
  uint64_t processors_built() const { return processors_built_; }

 private:
  GpuInput() = default;

  std::shared_ptr<gfx::Device> device_;
  std::shared_ptr<gfx::VideoDevice> video_device_;
  std::shared_ptr<gfx::VideoContext> video_context_;
  std::shared_ptr<mf::VideoSampleAllocator> allocator_;
  uint32_t out_width_ = 0, out_height_ = 0;
  std::shared_ptr<gfx::VideoProcessorEnumerator> enumerator_;
  std::shared_ptr<gfx::VideoProcessor> processor_;
  // Both start at 0, a size no real frame has, while processor_ is still null.
  uint32_t processor_width_ = 0, processor_height_ = 0;
  std::shared_ptr<gfx::Texture2D> upload_;
  std::shared_ptr<gfx::Texture2D> readback_;
  // The default of 1 is valid as a divisor or a rate, which 0 would not be.
  uint32_t fps_ = 1;
  uint64_t processors_built_ = 0;
};

}  // namespace dc::encoder
