// Sound capture: the system's output or one process tree, as 48 kHz stereo 16-bit chunks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "capture/audio_convert.h"
#include "capture/pulse/audio_client.h"
#include "capture/types.h"

namespace dc::capture {

class AudioCapture {
 public:
  AudioCapture(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> finished,
               std::shared_ptr<std::atomic<bool>> panicked, std::thread thread)
      : stop_(std::move(stop)), finished_(std::move(finished)), panicked_(std::move(panicked)),
        thread_(std::move(thread)) {}
  AudioCapture(AudioCapture&&) = default;
  AudioCapture& operator=(AudioCapture&& other) {
    if (this != &other) {
      stop();
      stop_ = std::move(other.stop_);
      finished_ = std::move(other.finished_);
      panicked_ = std::move(other.panicked_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~AudioCapture() { stop(); }

  // Sets the stop flag and joins the thread; a second call does nothing.
  void stop();
  bool is_finished() const { return !finished_ || finished_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<std::atomic<bool>> panicked_;  // the thread ended through an uncaught failure
  std::thread thread_;
};

// None: no capture (the sink is dropped at once). Blocks up to the start time-out.
Result<std::optional<AudioCapture>> start_audio(AudioSource source, AudioSink sink);

namespace audio {

Result<AudioCapture> start(AudioSource source, AudioSink sink);
CaptureError system_error(const std::string& context, const pulse::Failure& failure);

struct StreamFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::Float32;
};
// Rate, channel count and sample format of a device format.
Result<StreamFormat> sample_format_of(const pulse::WaveFormat& format);

// Test hooks: the start's time-out and a delay the thread waits before answering.
void set_start_timeout_for_tests(std::chrono::milliseconds timeout);
void set_answer_delay_for_tests(std::chrono::milliseconds delay);

}  // namespace audio

}  // namespace dc::capture
