// The hardware encoder behind the GPU video thread's encoder interface.
#pragma once

#include "app/publisher/video_io.h"

namespace dc::publisher {

class HardwareEncoderFactory : public GpuEncoderFactory {
 public:
  Outcome<std::unique_ptr<GpuEncoder>> open(const EncoderParams& params, size_t index) override;
  Outcome<std::unique_ptr<GpuEncoder>> open_with_gpu_input(const EncoderParams& params, size_t index,
                                                           std::shared_ptr<gfx::Device> device) override;
};

}  // namespace dc::publisher
