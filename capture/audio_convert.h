// Conversion of raw capture packets to 48 kHz stereo 16-bit chunks of 960 samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/types.h"

namespace dc::capture {

enum class SampleFormat { Pcm16, Pcm24, Pcm32, Float32 };
uint32_t bytes_per_sample(SampleFormat format);

// One stream's converter; keeps partial frames, interpolation state and partial chunks between packets.
class AudioConverter {
 public:
  AudioConverter(uint32_t input_rate, uint16_t channels, SampleFormat format);

  // Converts one packet; calls `sink` once per complete chunk, in order.
  void push(std::span<const uint8_t> bytes, const AudioSink& sink);

  uint32_t input_rate() const { return input_rate_; }
  uint16_t channels() const { return channels_; }
  SampleFormat format() const { return format_; }

 private:
  std::vector<int16_t> pending_;
  std::vector<uint8_t> carry_;
  std::optional<std::vector<float>> resample_;
  double step_;
  double position_ = 0.0;
  uint32_t input_rate_;
  uint16_t channels_;
  SampleFormat format_;
};

namespace audio_convert {

// Appends each sample as i16: NaN → 0, clamp to [−1, 1], × 32767, rounded half away from zero.
void to_i16(std::span<const float> samples, std::vector<int16_t>& out);
// Each sample written twice.
std::vector<float> mono_to_stereo(std::span<const float> samples);

}  // namespace audio_convert

}  // namespace dc::capture
