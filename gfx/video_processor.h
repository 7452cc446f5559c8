// The video processor of the emulated adapter, shaped like ID3D11VideoDevice / ID3D11VideoContext:
// BGRA to NV12 (BT.601, nominal range 16-235) with scaling, by libyuv.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gfx/d3d11.h"
#include "gfx/result.h"

namespace dc::gfx {

enum class VideoFrameFormat : uint32_t { Progressive = 0, InterlacedTopFieldFirst = 1, InterlacedBottomFieldFirst = 2 };
enum class VideoUsage : uint32_t { PlaybackNormal = 0, OptimalSpeed = 1, OptimalQuality = 2 };

struct Rational {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// D3D11_VIDEO_PROCESSOR_CONTENT_DESC.
struct VideoProcessorContentDesc {
  VideoFrameFormat input_frame_format = VideoFrameFormat::Progressive;
  Rational input_frame_rate;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  Rational output_frame_rate;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  VideoUsage usage = VideoUsage::PlaybackNormal;
};

// D3D11_VIDEO_PROCESSOR_COLOR_SPACE as its bit field: bit 0 usage, bit 1 RGB range (1 = 16-235),
// bit 2 YCbCr matrix (0 = BT.601, 1 = BT.709), bit 3 xvYCC, bits 4-5 nominal range
// (1 = 0-255, 2 = 16-235). All zero = full-range RGB.
struct VideoColorSpace {
  uint32_t bits = 0;
};
inline constexpr uint32_t kNominalRange16_235 = 0x10;  // with a BT.601 matrix: studio-range YCbCr

class VideoProcessorEnumerator {
 public:
  explicit VideoProcessorEnumerator(const VideoProcessorContentDesc& desc) : desc_(desc) {}
  const VideoProcessorContentDesc& content_desc() const { return desc_; }

 private:
  VideoProcessorContentDesc desc_;
};

enum class VpivDimension : uint32_t { Unknown = 0, Texture2D = 1 };
enum class VpovDimension : uint32_t { Unknown = 0, Texture2D = 1, Texture2DArray = 2 };

struct VideoProcessorInputViewDesc {
  uint32_t fourcc = 0;
  VpivDimension dimension = VpivDimension::Texture2D;
  uint32_t mip_slice = 0;
  uint32_t array_slice = 0;
};

struct VideoProcessorOutputViewDesc {
  VpovDimension dimension = VpovDimension::Texture2D;
  uint32_t mip_slice = 0;
  uint32_t first_array_slice = 0;
  uint32_t array_size = 1;
};

class VideoProcessorInputView {
 public:
  std::shared_ptr<Texture2D> texture;
  VideoProcessorInputViewDesc desc;
  uint32_t subresource() const { return desc.array_slice; }
};

class VideoProcessorOutputView {
 public:
  std::shared_ptr<Texture2D> texture;
  VideoProcessorOutputViewDesc desc;
  uint32_t subresource() const {
    return desc.dimension == VpovDimension::Texture2DArray ? desc.first_array_slice : 0;
  }
};

class VideoProcessor {
 public:
  explicit VideoProcessor(std::shared_ptr<VideoProcessorEnumerator> e) : enumerator_(std::move(e)) {}
  const VideoProcessorContentDesc& content_desc() const { return enumerator_->content_desc(); }

  // Stream 0 and output state, set through the video context.
  VideoFrameFormat stream_frame_format = VideoFrameFormat::Progressive;
  bool stream_auto_processing = true;
  VideoColorSpace stream_color_space;
  VideoColorSpace output_color_space;
  std::optional<Rect> stream_source_rect;
  std::optional<Rect> stream_dest_rect;
  std::optional<Rect> output_target_rect;

 private:
  std::shared_ptr<VideoProcessorEnumerator> enumerator_;
};

// ID3D11VideoDevice of a device.
class VideoDevice {
 public:
  // QueryInterface of the device for its video device.
  static Result<std::shared_ptr<VideoDevice>> from(const std::shared_ptr<Device>& device);

  Result<std::shared_ptr<VideoProcessorEnumerator>> create_video_processor_enumerator(
      const VideoProcessorContentDesc& desc);
  Result<std::shared_ptr<VideoProcessor>> create_video_processor(
      const std::shared_ptr<VideoProcessorEnumerator>& enumerator, uint32_t rate_conversion_index);
  Result<std::shared_ptr<VideoProcessorInputView>> create_video_processor_input_view(
      const std::shared_ptr<Texture2D>& texture, const VideoProcessorEnumerator& enumerator,
      const VideoProcessorInputViewDesc& desc);
  Result<std::shared_ptr<VideoProcessorOutputView>> create_video_processor_output_view(
      const std::shared_ptr<Texture2D>& texture, const VideoProcessorEnumerator& enumerator,
      const VideoProcessorOutputViewDesc& desc);

 private:
  std::shared_ptr<Device> device_;
};

struct VideoProcessorStream {
  bool enable = true;
  uint32_t output_index = 0;
  uint32_t input_frame_or_field = 0;
  std::shared_ptr<VideoProcessorInputView> input_surface;
};

// ID3D11VideoContext of the immediate context. Callers serialise it with the device's lock.
class VideoContext {
 public:
  static Result<std::shared_ptr<VideoContext>> from(const std::shared_ptr<Device>& device);

  void set_stream_frame_format(VideoProcessor& p, uint32_t stream, VideoFrameFormat f);
  void set_stream_auto_processing_mode(VideoProcessor& p, uint32_t stream, bool enable);
  void set_stream_color_space(VideoProcessor& p, uint32_t stream, VideoColorSpace cs);
  void set_output_color_space(VideoProcessor& p, VideoColorSpace cs);
  void set_stream_source_rect(VideoProcessor& p, uint32_t stream, bool enable, const Rect& r);
  void set_stream_dest_rect(VideoProcessor& p, uint32_t stream, bool enable, const Rect& r);
  void set_output_target_rect(VideoProcessor& p, bool enable, const Rect& r);
  // VideoProcessorBlt: converts the BGRA input (its source rectangle) into the NV12 output (its
  // destination rectangle), scaling bilinearly when the sizes differ.
  Status video_processor_blt(VideoProcessor& p, VideoProcessorOutputView& output, uint32_t output_frame,
                             const std::vector<VideoProcessorStream>& streams);

 private:
  std::shared_ptr<Device> device_;
  std::vector<uint8_t> scratch_;
};

// BGRA rows (any stride) to packed or pitched NV12, BT.601 studio range, scaled to the output size.
// `scratch` is reused between calls.
void convert_bgra_to_nv12(const uint8_t* bgra, uint32_t stride, uint32_t width, uint32_t height, uint8_t* y,
                          uint32_t y_pitch, uint8_t* uv, uint32_t uv_pitch, uint32_t out_width, uint32_t out_height,
                          std::vector<uint8_t>& scratch);

}  // namespace dc::gfx
