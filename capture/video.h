// Video capture of one monitor or window into BGRA frames in memory or in a pool of textures.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/types.h"
#include "capture/x11/graphics_capture.h"

namespace dc::capture {

// The textures one capture owns; at most 6.
class TexturePool {
 public:
  static constexpr size_t kMaxTextures = 6;
  // Copies the frame into a free texture of its size (made when needed); nothing when all are in use.
  Result<std::shared_ptr<PooledTexture>> copy_frame(const std::shared_ptr<gfx::Device>& device,
                                                    gfx::DeviceContext& context, const gfx::Texture2D& frame,
                                                    uint32_t width, uint32_t height);
  // The same from BGRX rows in memory (the grabbed image itself), with alpha set to 255 on the way.
  Result<std::shared_ptr<PooledTexture>> copy_pixels(const std::shared_ptr<gfx::Device>& device,
                                                     gfx::DeviceContext& context, const uint8_t* pixels,
                                                     uint32_t stride, uint32_t width, uint32_t height);
  // Drops free entries of another size.
  void prune(uint32_t width, uint32_t height);
  const std::vector<std::shared_ptr<PooledTexture>>& entries() const { return entries_; }

 private:
  // A free texture of the size (made when needed); null when all are in use.
  Result<std::shared_ptr<PooledTexture>> take(const std::shared_ptr<gfx::Device>& device,
                                              gfx::DeviceContext& context, uint32_t width, uint32_t height);
  std::vector<std::shared_ptr<PooledTexture>> entries_;
};

// The state the capture calls back into for each frame and when the item closes.
class FrameHandler : public x11::CaptureHandler {
 public:
  FrameHandler(CaptureTarget target, FrameWanted wanted, FrameSink sink, std::shared_ptr<gfx::Device> device,
               gfx::DeviceContext& context, GpuFramesFlag gpu_frames);
  bool frame_wanted() override { return wanted_(); }
  std::optional<std::string> on_frame_arrived(const x11::ArrivedFrame& frame, gfx::DeviceContext& context) override;
  std::optional<std::string> on_closed() override;
  const TexturePool& pool() const { return pool_; }

 private:
  CaptureTarget target_;
  TexturePool pool_;
  FrameWanted wanted_;
  FrameSink sink_;
  std::shared_ptr<gfx::Device> device_;
  gfx::DeviceContext& context_;
  GpuFramesFlag gpu_frames_;
  bool pool_full_warned_ = false;
  std::shared_ptr<gfx::Texture2D> staging_;  // the memory path's staging texture, reused while the size holds
};

// A running capture; dropping it stops the capture and joins its thread. Stops and polls may come from
// several threads.
class VideoCapture {
 public:
  VideoCapture() = default;
  explicit VideoCapture(x11::CaptureControl control) : control_(std::move(control)) {}
  VideoCapture(VideoCapture&& other) noexcept;
  VideoCapture& operator=(VideoCapture&& other);
  ~VideoCapture() { stop(); }

  // Ends the capture and joins its thread; a second call does nothing. A stop that meets another one
  // returns once that one has joined.
  void stop();
  bool is_finished() const;
  // Counters of the running capture (zero once stopped).
  x11::CaptureStats stats() const;

 private:
  std::mutex stop_mutex_;     // one stop at a time
  mutable std::mutex mutex_;  // guards control_
  std::optional<x11::CaptureControl> control_;
};

Result<VideoCapture> start_video_with_gpu(CaptureTarget target, FrameWanted wanted, GpuFramesFlag gpu_frames,
                                          FrameSink sink);
Result<VideoCapture> start_video(CaptureTarget target, FrameWanted wanted, FrameSink sink);

// A frame with bytes: the borrowed frame itself, or one read back from a texture.
class FramePixels {
 public:
  static FramePixels borrow(const CapturedFrame& frame) {
    FramePixels p;
    p.borrowed_ = &frame;
    return p;
  }
  static FramePixels own(CapturedFrame frame) {
    FramePixels p;
    p.owned_ = std::move(frame);
    return p;
  }
  FramePixels(FramePixels&& o) noexcept : borrowed_(o.borrowed_), owned_(std::move(o.owned_)) {}
  const CapturedFrame& operator*() const { return borrowed_ ? *borrowed_ : *owned_; }
  const CapturedFrame* operator->() const { return &**this; }
  bool is_borrowed() const { return borrowed_ != nullptr; }

 private:
  FramePixels() = default;
  const CapturedFrame* borrowed_ = nullptr;
  std::optional<CapturedFrame> owned_;
};

// The frame itself when it holds bytes; a GPU frame read back into packed rows; nothing on failure.
std::optional<FramePixels> read_frame_pixels(const CapturedFrame& frame);

namespace video {
// The one body of both starts.
Result<VideoCapture> start(CaptureTarget target, FrameWanted wanted, FrameSink sink, GpuFramesFlag gpu_frames);
// Capture time in 100 ns ticks → microseconds, truncated toward zero; 0 when unknown.
int64_t timestamp_us(std::optional<int64_t> system_relative_time);
}  // namespace video

namespace gpu {
// Turns on the device's multithread protection; warns when the device has no such interface.
void enable_multithread_protection(gfx::Device& device);
// The texture as packed BGRA rows (width × 4 × height bytes).
Result<std::vector<uint8_t>> read_texture_bgra(const PooledTexture& texture);
}  // namespace gpu

}  // namespace dc::capture
