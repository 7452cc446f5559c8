/*
 * Feeds hand-made byte packets to the audio converter, with no sound server involved, and checks
 * the 16-bit stereo chunks that come out. `bytes_of` turns typed samples into packet bytes, and
 * `convert` pushes packets in order through one converter and joins its chunks. A converter keeps
 * partial frames and partial chunks between pushes, so independent streams each get a new
 * instance. Where a test predicts sample values it passes them through `to_i16`, so results can be
 * compared as exact integers. The closing tests cover the mapping from device formats to sample
 * formats and the exact error texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "capture/audio.h"
#include "capture/audio_convert.h"

namespace dc::capture {
namespace {

// Copies the samples in the host's byte order, so `T` has to be a plain arithmetic type.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Everything the converter emits for `packets`, flattened.
std::vector<int16_t> convert(AudioConverter& c, const std::vector<std::vector<uint8_t>>& packets, size_t* chunks = nullptr) {
  std::vector<int16_t> out;
  size_t n = 0;
  for (const auto& p : packets) {
    // Samples that do not fill a chunk stay inside `c`: they are missing from the result and come
    // out first if the same converter is pushed again.
    c.push(p, [&](AudioChunk chunk) {
      EXPECT_EQ(chunk.size(), kAudioChunkSamples);
      out.insert(out.end(), chunk.begin(), chunk.end());
      ++n;
    });
  }
  if (chunks) *chunks = n;
  return out;
}

// Both signs scale by 32767, so -1.0 gives -32767 and -32768 is not produced. Halves round away
// from zero: 0.5 * 32767 = 16383.5 becomes 16384. NaN becomes silence and infinity clamps like any
// value that is too large.
TEST(ToI16, ClampsScalesAndRounds) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{0.0f, 0},      {1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},
               {-2.0f, -32767}, {0.5f, 16384},  {-0.5f, -16384}, {std::numeric_limits<float>::quiet_NaN(), 0},
               {1e-6f, 0},      {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) {
    std::vector<int16_t> out;
    audio_convert::to_i16(std::vector<float>{c.in}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.out) << c.in;
  }
  EXPECT_EQ(audio_convert::mono_to_stereo(std::vector<float>{0.25f, -1.0f}),
            (std::vector<float>{0.25f, 0.25f, -1.0f, -1.0f}));
}

// One stereo frame out of one input frame, for each sample format and channel layout.
TEST(AudioConverter, DecodesFormatsAndMixesChannelLayouts) {
  // The same weights as in the 5.1 downmix: `a` for channels mixed in beside the front pair, and
  // `g`, about 1 / (1 + a), to scale the sum.
  const float a = 0.707f, g = 0.58582306f;
  struct Case {
    const char* name;
    SampleFormat format;
    uint16_t channels;
    std::vector<uint8_t> frame;
    float left, right;
  };
  auto f32 = [](std::vector<float> v) { return bytes_of(v); };
  // 24-bit samples are little-endian, so 00 00 80 is the most negative value, -1.0. Three channels
  // are averaged into both sides: (0.2 + 0.4 + 0.6) / 3 = 0.4. Four are averaged in pairs: (0.2 +
  // 0.6) / 2 = 0.4 and (0.4 + 0.8) / 2 = 0.6. In "5.1 clamps" the right side receives only the
  // centre, a * g. The brackets in the 7.1 row fix the order of the float additions, which can
  // change the last bit.
  std::vector<Case> cases = {
      {"pcm16 stereo", SampleFormat::Pcm16, 2, bytes_of(std::vector<int16_t>{16384, -32768}), 0.5f, -1.0f},
      {"pcm24 -1", SampleFormat::Pcm24, 1, {0x00, 0x00, 0x80}, -1.0f, -1.0f},
      {"pcm24 half", SampleFormat::Pcm24, 1, {0x00, 0x00, 0x40}, 0.5f, 0.5f},
      {"pcm32", SampleFormat::Pcm32, 2, bytes_of(std::vector<int32_t>{1 << 30, -(1 << 29)}), 0.5f, -0.25f},
      {"float mono", SampleFormat::Float32, 1, f32({0.25f}), 0.25f, 0.25f},
      {"3 channels", SampleFormat::Float32, 3, f32({0.2f, 0.4f, 0.6f}), 0.4f, 0.4f},
      {"4 channels", SampleFormat::Float32, 4, f32({0.2f, 0.4f, 0.6f, 0.8f}), 0.4f, 0.6f},
      {"5.1 clamps", SampleFormat::Float32, 6, f32({1, 0, 1, 0, 1, 0}), 1.0f, a * g},
      {"5.1 ignores lfe", SampleFormat::Float32, 6, f32({0, 0, 0, 1, 0, 0}), 0.0f, 0.0f},
      {"7.1", SampleFormat::Float32, 8, f32({0.1f, 0.2f, 0, 0, 0.1f, 0.2f, 0.1f, 0.2f}),
       (((0.1f + a * 0) + a * 0.1f) + a * 0.1f) * g, (((0.2f + a * 0) + a * 0.2f) + a * 0.2f) * g},
  };
  for (const auto& c : cases) {
    // 480 copies of the frame at 48 kHz make exactly one chunk of equal frames.
    std::vector<uint8_t> packet;
    for (int i = 0; i < 480; ++i) packet.insert(packet.end(), c.frame.begin(), c.frame.end());
    AudioConverter conv(48000, c.channels, c.format);
    size_t chunks = 0;
    auto out = convert(conv, {packet}, &chunks);
    // Has to stop the test on failure, because the indices below need a full chunk of 960 samples.
    ASSERT_EQ(chunks, 1u) << c.name;
    std::vector<int16_t> expected;
    audio_convert::to_i16(std::vector<float>{c.left, c.right}, expected);
    EXPECT_EQ(out[0], expected[0]) << c.name;
    EXPECT_EQ(out[1], expected[1]) << c.name;
    // 958 and 959 are the last frame, so a decoder that steps by a wrong frame size shows up here
    // even if the first frame is right.
    EXPECT_EQ(out[958], expected[0]) << c.name;
    EXPECT_EQ(out[959], expected[1]) << c.name;
  }
}

TEST(AudioConverter, CarriesPartialFramesAndChunksAcrossPackets) {
  AudioConverter conv(48000, 2, SampleFormat::Pcm16);
  std::vector<int16_t> samples(960);
  // The subtraction wraps in size_t and the cast brings it back: the ramp runs from -14000 to 959
  // * 30 - 14000 = 14770. All values differ, so a lost, repeated or swapped sample is noticed.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 30 - 14000);
  auto all = bytes_of(samples);
  // 5 bytes: one frame and one carried byte; then the rest in odd pieces.
  std::vector<std::vector<uint8_t>> packets;
  // A frame is 4 bytes, so the running totals 5, 8, 9, 1010 and 1017 leave 1, 0, 1, 2 and 1 bytes
  // to carry. That covers splits both inside a sample and between the two channels.
  size_t sizes[] = {5, 3, 1, 1001, 7};
  size_t pos = 0;
  for (size_t s : sizes) {
    packets.emplace_back(all.begin() + pos, all.begin() + pos + s);
    pos += s;
  }
  packets.emplace_back(all.begin() + pos, all.end());
  size_t calls = 0;
  conv.push(packets[0], [&](AudioChunk) { ++calls; });
  EXPECT_EQ(calls, 0u);  // fewer than 960 samples: no chunk yet
  // The first packet is already inside `conv`; pushing it again would shift everything after it.
  packets.erase(packets.begin());
  auto out = convert(conv, packets);
  ASSERT_EQ(out.size(), 960u);
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<int16_t> e;
    // Decoding divides by 32768 but output multiplies by 32767, so the input is not always
    // returned unchanged: 20000 would come out as 19999. The expected value takes the same path.
    audio_convert::to_i16(std::vector<float>{samples[i] / 32768.0f}, e);
    ASSERT_EQ(out[i], e[0]) << i;
  }
  // With zero channels there is no frame size to divide by; the push has to return without calling
  // the sink.
  AudioConverter none(48000, 0, SampleFormat::Pcm16);
  none.push(all, [&](AudioChunk) { FAIL(); });
}

std::vector<uint8_t> sine_float(size_t frames, uint32_t rate, double hz, size_t start = 0) {
  std::vector<float> v;
  for (size_t i = start; i < start + frames; ++i) {
    float s = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * double(i) / rate));
    v.push_back(s);
    // The right channel is the left one inverted, so swapped channels or a slip of one sample
    // change the result.
    v.push_back(-s);
  }
  return bytes_of(v);
}

TEST(AudioConverter, ResamplesWithoutSeamsAtPacketBoundaries) {
  // 44100 and 22050 Hz need output between input frames, with a position carried from packet to
  // packet; 96000 Hz covers the step down.
  for (uint32_t rate : {44100u, 96000u, 22050u}) {
    const size_t total = rate * 2;  // 2 s
    auto stream = sine_float(total, rate, 1000.0);
    AudioConverter whole(rate, 2, SampleFormat::Float32);
    // A single push has no packet boundaries, which makes its output the reference for the split
    // stream.
    auto expected = convert(whole, {stream});
    // The same stream in random packet sizes (not always whole frames) gives the same output.
    std::mt19937 rng(rate);
    std::vector<std::vector<uint8_t>> packets;
    size_t pos = 0;
    while (pos < stream.size()) {
      // Sizes run from 1 to 5000 bytes against a frame of 8, so cuts fall inside floats too.
      // Seeding the generator with the rate repeats the same cuts on each run.
      size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 5000);
      packets.emplace_back(stream.begin() + pos, stream.begin() + pos + n);
      pos += n;
    }
    AudioConverter pieces(rate, 2, SampleFormat::Float32);
    auto got = convert(pieces, packets);
    ASSERT_EQ(got, expected) << rate;
    // About 48000 output frames per second of input.
    double out_frames = double(got.size()) / 2;
    // Two seconds give 96000 frames. The margin of 1 % leaves room for an unfinished last chunk of
    // up to 479 frames that is not emitted.
    EXPECT_NEAR(out_frames, 96000.0, 960.0) << rate;
    // No jump larger than a 1 kHz sine can make between neighbouring output samples.
    int max_step = 0;
    for (size_t i = 2; i < got.size(); i += 2) max_step = std::max(max_step, std::abs(got[i] - got[i - 2]));
    // The steepest step of the sine is 16383.5 * 2 * pi * 1000 / 48000, about 2144; the extra 40
    // allows for rounding and interpolation. Only the left channel is stepped through.
    EXPECT_LT(max_step, int(0.5 * 32767 * 2 * M_PI * 1000 / 48000) + 40) << rate;
  }
  // 96 kHz: every second input frame as it is.
  std::vector<float> ramp;
  for (int i = 0; i < 1920; ++i) {
    // The ramp ends at 1919 / 4096, about 0.47, so clamping cannot hide a wrong sample.
    ramp.push_back(float(i) / 4096.0f);
    ramp.push_back(-float(i) / 4096.0f);
  }
  AudioConverter conv(96000, 2, SampleFormat::Float32);
  auto out = convert(conv, {bytes_of(ramp)});
  ASSERT_GE(out.size(), 960u);
  for (size_t k = 0; k < 480; ++k) {
    std::vector<int16_t> e;
    // Output frame k is input frame 2k, whose left sample sits at index 4k of the interleaved
    // ramp: k = 3 reads samples 12 and 13, which are frame 6.
    audio_convert::to_i16(std::vector<float>{ramp[4 * k], ramp[4 * k + 1]}, e);
    ASSERT_EQ(out[2 * k], e[0]) << k;
    ASSERT_EQ(out[2 * k + 1], e[1]) << k;
  }
}

// The extensible tag is classified by its sub-format, while the plain tags decide alone, as the
// rows with SubFormat::Other show. The last row has 8 bits as well, yet its error names the
// unknown kind rather than the width.
TEST(SampleFormatOf, ClassifiesDeviceFormats) {
  struct Case {
    uint16_t tag;
    pulse::SubFormat sub;
    uint16_t bits;
    std::optional<SampleFormat> format;
    const char* error;
  } cases[] = {
      {pulse::kWaveFormatExtensible, pulse::SubFormat::Pcm, 16, SampleFormat::Pcm16, nullptr},
      {pulse::kWaveFormatExtensible, pulse::SubFormat::Pcm, 24, SampleFormat::Pcm24, nullptr},
      {pulse::kWaveFormatExtensible, pulse::SubFormat::Pcm, 32, SampleFormat::Pcm32, nullptr},
      {pulse::kWaveFormatExtensible, pulse::SubFormat::IeeeFloat, 32, SampleFormat::Float32, nullptr},
      {pulse::kWaveFormatPcm, pulse::SubFormat::Other, 16, SampleFormat::Pcm16, nullptr},
      {pulse::kWaveFormatIeeeFloat, pulse::SubFormat::Other, 32, SampleFormat::Float32, nullptr},
      {pulse::kWaveFormatExtensible, pulse::SubFormat::Pcm, 8, std::nullopt,
       "falha do sistema: formato de áudio do dispositivo não suportado (8 bits)"},
      {pulse::kWaveFormatExtensible, pulse::SubFormat::IeeeFloat, 64, std::nullopt,
       "falha do sistema: formato de áudio do dispositivo não suportado (64 bits)"},
      {pulse::kWaveFormatExtensible, pulse::SubFormat::Other, 8, std::nullopt,
       "falha do sistema: formato de áudio do dispositivo não reconhecido: formato aLaw"},
  };
  for (const auto& c : cases) {
    pulse::WaveFormat f;
    f.format_tag = c.tag;
    f.sub_format = c.sub;
    f.bits_per_sample = c.bits;
    // Rate and channel count differ from WaveFormat's defaults of 48000 and 2, so the checks below
    // prove they are copied from the input.
    f.samples_per_sec = 44100;
    f.channels = 6;
    f.sub_format_name = "aLaw";
    auto r = audio::sample_format_of(f);
    // A row has either a format or an error text. `c.error` is null for the accepted ones, so it
    // is read only in the other branch.
    if (c.format) {
      ASSERT_TRUE(r.ok()) << c.bits;
      EXPECT_EQ(r->format, *c.format);
      EXPECT_EQ(r->rate, 44100u);
      EXPECT_EQ(r->channels, 6);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// Pins the prefix of each error kind; the capture tests compare whole messages built on these
// prefixes, so a change of wording here affects them too.
TEST(CaptureErrorText, DisplayTexts) {
  EXPECT_EQ(CaptureError::unsupported("x").display(), "captura não suportada nesta plataforma: x");
  EXPECT_EQ(CaptureError::not_found("janela 5").display(), "não encontrado: janela 5");
  EXPECT_EQ(CaptureError::system("y").display(), "falha do sistema: y");
}

}  // namespace
}  // namespace dc::capture
