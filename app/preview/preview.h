// Preview frames: the latest RGBA picture for the window, stamped with a generation.
#pragma once

#include "api/video/video_frame_buffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace dc::capture {
struct CapturedFrame;
}

namespace dc::preview {

using Pixels = std::shared_ptr<const std::vector<uint8_t>>;

struct PreviewFrame {
  Pixels pixels;
  uint64_t generation = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

namespace detail {
// Buffers of frames nobody holds any more, kept for the next frames of the same size: a new 1080p buffer a
// frame is fresh memory the system has to clear and map each time.
struct Spares {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> buffers;
};
}  // namespace detail

class PreviewSlot {
 public:
  bool wanted() const { return wanted_.load(); }
  void set_wanted(bool on) { wanted_.store(on); }
  bool refresh() const { return refresh_.load(); }
  void set_refresh(bool on) { refresh_.store(on); }
  uint64_t generation() const { return generation_.load(); }

 private:
  friend void put(PreviewSlot&, uint32_t, uint32_t, std::vector<uint8_t>);
  friend std::optional<PreviewFrame> latest_frame(const PreviewSlot&, uint64_t);
  friend void clear(PreviewSlot&);
  friend std::vector<uint8_t> take_buffer(PreviewSlot&, size_t);

  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mu_;
  Pixels pixels_;
  uint64_t frame_generation_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::atomic<bool> wanted_{false};
  std::atomic<bool> refresh_{false};
  std::shared_ptr<detail::Spares> spares_ = std::make_shared<detail::Spares>();
};
using SharedSlot = std::shared_ptr<PreviewSlot>;

// A buffer of `size` bytes for the next frame: a spare one of that size (its old contents left in place, to be
// overwritten whole) or a new, zeroed one.
std::vector<uint8_t> take_buffer(PreviewSlot& slot, size_t size);
// Stores an RGBA frame (4 × width × height bytes, taken over). Its buffer becomes a spare of the slot once
// neither the slot nor any reader holds it.
void put(PreviewSlot& slot, uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
// The stored frame when the generation moved past `last`.
std::optional<PreviewFrame> latest_frame(const PreviewSlot& slot, uint64_t last);
void clear(PreviewSlot& slot);

// Producers; each stores nothing while the wanted flag is off.
void store_bgra_pixels(PreviewSlot& slot, const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                       uint32_t stride);
void store_bgra(PreviewSlot& slot, const capture::CapturedFrame& frame);
void store_i420(PreviewSlot& slot, const webrtc::I420BufferInterface& image);
void store_nv12(PreviewSlot& slot, const uint8_t* data, size_t size, uint32_t width, uint32_t height);

}  // namespace dc::preview
