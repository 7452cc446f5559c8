/*
 * Turns raw packets into fixed-size 16-bit stereo chunks at 48 kHz. Each push decodes whole frames
 * to float, mixes them to two channels, interpolates linearly when the input rate differs, rounds
 * to 16 bits and hands out full chunks. What doesn't fill a frame, an interpolation step or a
 * chunk is kept for the next push, so one converter must get one stream's packets in order and
 * from one thread at a time.
 */
#include "capture/audio_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dc::capture {

uint32_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::Pcm16: return 2;
    case SampleFormat::Pcm24: return 3;
    case SampleFormat::Pcm32: return 4;
    case SampleFormat::Float32: return 4;
  }
  // Reached only by a value outside the enum.
  return 4;
}

namespace audio_convert {

void to_i16(std::span<const float> samples, std::vector<int16_t>& out) {
  out.reserve(out.size() + samples.size());
  for (float x : samples) {
    // NaN would pass through the clamp, and casting it to an integer is undefined, so it becomes
    // silence.
    if (std::isnan(x)) {
      out.push_back(0);
      continue;
    }
    // Scaling by 32767 keeps both ends symmetric: −1 gives −32767 and 0.5 gives 16383.5, rounded
    // to 16384.
    float c = std::clamp(x, -1.0f, 1.0f);
    float v = std::round(c * 32767.0f);  // halves away from zero
    v = std::clamp(v, -32768.0f, 32767.0f);
    out.push_back(static_cast<int16_t>(v));
  }
}

std::vector<float> mono_to_stereo(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

}  // namespace audio_convert

// The step is the number of input frames per output frame: 0.91875 for 44100 Hz, 2 for 96000 Hz.
// The resample buffer exists only when the rates differ, and push uses its presence as the switch.
AudioConverter::AudioConverter(uint32_t input_rate, uint16_t channels, SampleFormat format)
    : step_(static_cast<double>(input_rate) / 48000.0), input_rate_(input_rate), channels_(channels), format_(format) {
  if (input_rate != 48000) resample_.emplace();
}

namespace {

float decode(const uint8_t* p, SampleFormat format) {
  switch (format) {
    case SampleFormat::Pcm16: {
      int16_t v;
      // Copied rather than cast, because the bytes may not be aligned for the type.
      std::memcpy(&v, p, 2);
      return static_cast<float>(v) * 0.000030517578125f;
    }
    case SampleFormat::Pcm24: {
      // The three bytes go into the top of a 32-bit word, so the sign lands in bit 31 and the
      // 32-bit scale fits: 00 00 80 becomes 0x80000000, which is −1.
      uint32_t u = (uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24);
      return static_cast<float>(static_cast<int32_t>(u)) * 4.656612873077393e-10f;
    }
    case SampleFormat::Pcm32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(v) * 4.656612873077393e-10f;
    }
    case SampleFormat::Float32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  return 0.0f;
}

// Returns interleaved left and right samples. The channel count must not be zero; push has ruled
// that out.
std::vector<float> down_mix(const std::vector<float>& in, uint16_t channels) {
  size_t frames = in.size() / channels;
  if (channels == 1) return audio_convert::mono_to_stereo(in);
  if (channels == 2) return in;
  std::vector<float> out;
  out.reserve(frames * 2);
  if (channels == 6 || channels == 8) {
    const float a = 0.707f;
    // About 1 / (1 + 0.707), so a front and a centre channel at full scale add up to 1. More loud
    // channels exceed it, hence the clamp: six at full scale give 2.414 × 0.5858, about 1.41. The
    // channel at index 3 goes to neither side.
    const float g = 0.58582306f;
    for (size_t f = 0; f < frames; ++f) {
      const float* s = &in[f * channels];
      float l = (s[0] + a * s[2]) + a * s[4];
      float r = (s[1] + a * s[2]) + a * s[5];
      if (channels == 8) {
        l = l + a * s[6];
        r = r + a * s[7];
      }
      l *= g;
      r *= g;
      // Raised to −1 first, then lowered to 1; NaN passes through.
      auto clamp = [](float v) {
        if (v < -1.0f) v = -1.0f;
        if (v > 1.0f) v = 1.0f;
        return v;
      };
      out.push_back(clamp(l));
      out.push_back(clamp(r));
    }
    return out;
  }
  for (size_t f = 0; f < frames; ++f) {
    const float* s = &in[f * channels];
    float l = 0, r = 0;
    int nl = 0, nr = 0;
    // Other layouts average even channels to the left and odd ones to the right. With three
    // channels, left is (s0 + s2) / 2 and right is s1.
    for (uint16_t c = 0; c < channels; ++c) {
      if (c % 2 == 0) {
        l += s[c];
        ++nl;
      } else {
        r += s[c];
        ++nr;
      }
    }
    out.push_back(l / static_cast<float>(nl));
    out.push_back(r / static_cast<float>(nr));
  }
  return out;
}

}  // namespace

void AudioConverter::push(std::span<const uint8_t> bytes, const AudioSink& sink) {
  // A frame of zero bytes would divide by zero below.
  if (channels_ == 0) return;
  const size_t bps = bytes_per_sample(format_);
  const size_t frame_size = size_t(channels_) * bps;

  std::vector<uint8_t> joined;
  joined.reserve(carry_.size() + bytes.size());
  joined.insert(joined.end(), carry_.begin(), carry_.end());
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  // Only whole frames are decoded. With 4-byte frames, 10 joined bytes give 8 usable ones and
  // leave 2 in the carry.
  size_t usable = joined.size() / frame_size * frame_size;
  carry_.assign(joined.begin() + usable, joined.end());
  if (usable == 0) return;

  std::vector<float> decoded;
  decoded.reserve(usable / bps);
  for (size_t i = 0; i < usable; i += bps) decoded.push_back(decode(&joined[i], format_));

  std::vector<float> stereo = down_mix(decoded, channels_);

  std::vector<float> output;
  if (resample_) {
    auto& buf = *resample_;
    buf.insert(buf.end(), stereo.begin(), stereo.end());
    size_t n = buf.size() / 2;
    if (buf.size() > 3) {
      // Each output needs frames i and i + 1, and the strict test keeps i + 1 inside the buffer.
      while (static_cast<double>(n) > position_ + 1.0) {
        size_t i = static_cast<size_t>(std::floor(position_));
        float t = static_cast<float>(position_ - static_cast<double>(i));
        float al = buf[2 * i], bl = buf[2 * (i + 1)];
        float ar = buf[2 * i + 1], br = buf[2 * (i + 1) + 1];
        output.push_back(al + (bl - al) * t);
        output.push_back(ar + (br - ar) * t);
        position_ += step_;
      }
    }
    // Drops the frames already passed but keeps at least the last one for the next packet. With
    // step 2 and 4 frames, outputs fall at 0 and 2 and the position ends at 4; k is 3, one frame
    // stays and the position becomes 1, the next packet's first frame.
    size_t k = n == 0 ? 0 : std::min(n - 1, static_cast<size_t>(std::floor(position_)));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * k));
    position_ -= static_cast<double>(k);
  } else {
    output = std::move(stereo);
  }

  audio_convert::to_i16(output, pending_);
  size_t offset = 0;
  // With 960 samples per chunk, 2000 pending ones give two chunks and leave 80.
  while (pending_.size() - offset >= kAudioChunkSamples) {
    AudioChunk chunk(pending_.begin() + static_cast<std::ptrdiff_t>(offset),
                     pending_.begin() + static_cast<std::ptrdiff_t>(offset + kAudioChunkSamples));
    offset += kAudioChunkSamples;
    sink(std::move(chunk));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace dc::capture
