// What the video threads need of the room's sources, the direct-connection manager and the encoder.
#pragma once

#include "app/publisher/convert.h"
#include "app/publisher/frame_queue.h"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/types.h"

namespace dc::gfx {
class Device;
}

namespace dc::publisher {

using capture::CapturedFrame;
using FrameQueueSender = FrameSender<CapturedFrame>;
using FrameQueueReceiver = FrameReceiver<CapturedFrame>;

// The room's source for already-encoded H.264.
class EncodedVideoSource {
 public:
  virtual ~EncodedVideoSource() = default;
  // True at most once per request.
  virtual bool take_keyframe_request() = 0;
  // The newest bit rate asked for (bit/s), cleared by reading.
  virtual std::optional<uint64_t> take_rate_update() = 0;
  // One Annex-B access unit; whether the source accepted it.
  virtual bool push(const std::vector<uint8_t>& unit, uint32_t width, uint32_t height, bool delta) = 0;
};

// The room's source for raw pictures.
class NativeVideoSource {
 public:
  virtual ~NativeVideoSource() = default;
  virtual void capture(const I420Ref& buffer, int rotation, int64_t timestamp_us) = 0;
};

struct BandwidthHint {
  bool keyframe_wanted = false;
  std::optional<uint64_t> hint;
};

// The direct-connection manager as the GPU video thread uses it.
class DirectLink {
 public:
  virtual ~DirectLink() = default;
  virtual BandwidthHint bandwidth_hint() = 0;
  // Per mille of the quality's bit rate.
  virtual std::optional<uint32_t> bitrate_ratio() const = 0;
  virtual void push_encoded_frame(const std::vector<uint8_t>& unit, bool keyframe, uint32_t width, uint32_t height) = 0;
};

// A value or the error's display text.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  static Outcome ok(T v) { return Outcome{std::optional<T>(std::move(v)), {}}; }
  static Outcome fail(std::string e) { return Outcome{std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
};

struct EncoderParams {
  std::optional<uint32_t> min_qp;
  std::optional<uint32_t> max_qp;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;
};

struct AccessUnit {
  std::vector<uint8_t> data;
  int64_t timestamp_us = 0;
  bool keyframe = false;
};
using Units = std::vector<AccessUnit>;

// One hardware encoder as the GPU video thread drives it.
class GpuEncoder {
 public:
  virtual ~GpuEncoder() = default;
  // The device of its GPU input, or null when it takes memory only.
  virtual std::shared_ptr<gfx::Device> gpu_input_device() const = 0;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual Outcome<Units> encode_nv12(const Nv12Image& image, int64_t timestamp_us, bool force_idr) = 0;
  virtual Outcome<Units> encode_texture(const CapturedFrame& frame, int64_t timestamp_us, bool force_idr,
                                        std::vector<uint8_t>* nv12_copy) = 0;
  virtual Outcome<Units> encode_bgra(const CapturedFrame& frame, int64_t timestamp_us, bool force_idr,
                                     std::vector<uint8_t>* nv12_copy) = 0;
  // Empty on success, else the error text.
  virtual std::optional<std::string> set_bitrate(uint32_t bps) = 0;
};

class GpuEncoderFactory {
 public:
  virtual ~GpuEncoderFactory() = default;
  virtual Outcome<std::unique_ptr<GpuEncoder>> open(const EncoderParams& params, size_t index) = 0;
  virtual Outcome<std::unique_ptr<GpuEncoder>> open_with_gpu_input(const EncoderParams& params, size_t index,
                                                                   std::shared_ptr<gfx::Device> device) = 0;
};

// The newest frame a video thread received, shared with the publication.
struct LastFrameSlot {
  std::mutex mu;
  std::optional<CapturedFrame> frame;
  void put(CapturedFrame f) {
    std::lock_guard lock(mu);
    frame = std::move(f);
  }
  std::optional<CapturedFrame> copy() {
    std::lock_guard lock(mu);
    return frame;
  }
};

// What a stopped or failed video thread hands on to the next one.
struct HandOver {
  FrameQueueReceiver frames;
  std::optional<CapturedFrame> last_frame;
  uint32_t width = 0;
  uint32_t height = 0;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

}  // namespace dc::publisher
