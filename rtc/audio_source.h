// Audio source fed by the program (no sound device): 10 ms frames of signed 16-bit interleaved samples
// pass through a short queue and reach every track made from the source at real-time pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "base/runtime.h"

namespace dc::rtc {

class Factory;
class AudioTrackSourceImpl;

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

class NativeAudioSource {
 public:
  // Error text of a refused frame, or nothing.
  using Status = std::optional<std::string>;

  static std::shared_ptr<NativeAudioSource> create(Factory& factory, AudioSourceOptions options,
                                                   int sample_rate = 48000, int channels = 2, int queue_ms = 100);
  ~NativeAudioSource();

  // Hands one frame to the source; `done` runs (on the source's thread, or at once) when the frame has been
  // taken into the queue or refused. A frame must be 10 ms long and match the source's rate and channels.
  void capture_frame(std::span<const int16_t> samples, int sample_rate, int channels, int samples_per_channel,
                     std::function<void(Status)> done);
  // Waits until the frame is taken; a frame not taken within `timeout` is refused.
  Status capture_frame_blocking(std::span<const int16_t> samples, int sample_rate, int channels,
                                int samples_per_channel, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Completes on the awaiting coroutine's executor once the frame is taken or refused.
  awaitable<Status> async_capture_frame(std::span<const int16_t> samples, int sample_rate, int channels,
                                        int samples_per_channel);

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  uint64_t frames_delivered() const;
  ::rtc::scoped_refptr<webrtc::AudioSourceInterface> native() const;

 private:
  NativeAudioSource() = default;
  int sample_rate_ = 48000;
  int channels_ = 2;
  ::rtc::scoped_refptr<AudioTrackSourceImpl> source_;
};

}  // namespace dc::rtc
