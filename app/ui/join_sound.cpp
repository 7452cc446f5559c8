/*
 * Builds a chime as a WAV image in memory and plays it through PulseAudio from a thread of its
 * own. Callers only raise a request counter and wake that thread, which compares the counter with
 * the last number it took up. The same comparison between slices of sound tells it to drop the
 * current play for a newer one. The mutex guards the counters and the stop flag, while the stream
 * handle belongs to the thread alone.
 */
#include "app/ui/join_sound.h"

#include "base/log.h"
#include "base/runtime.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstring>

namespace dc::ui {
namespace {

constexpr const char* kLog = "app::notification::platform";
constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kFrames = 74074;  // 1.68 s

// WAV numbers are little-endian, so the low byte goes first on any machine.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is widened to unsigned before the shift; as a plain int, a value of 128 or more
  // would reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Two soft bell tones, a fifth apart, the second entering after 120 ms; each fades out exponentially.
std::vector<std::uint8_t> make_chime() {
  // Two channels of two bytes make 4 bytes a frame.
  const std::uint32_t data_bytes = kFrames * 4;
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the image: 44 - 8 = 36, plus the samples.
  put32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  // A 16-byte format body: PCM, 2 channels, the rate, 176,400 bytes a second, 4 bytes a frame, 16
  // bits a sample.
  put32(out, 16);
  put16(out, 1);
  put16(out, 2);
  put32(out, kRate);
  put32(out, kRate * 4);
  put16(out, 4);
  put16(out, 16);
  put_tag(out, "data");
  put32(out, data_bytes);
  const double pi = 3.14159265358979323846;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    double t = static_cast<double>(i) / kRate;
    // A 4 ms rise from zero avoids a click at the start.
    double attack = std::min(1.0, t / 0.004);
    double a = attack * std::exp(-t * 3.2) * std::sin(2 * pi * 880.0 * t);
    double t2 = t - 0.12;
    double b = t2 > 0 ? std::min(1.0, t2 / 0.004) * std::exp(-t2 * 3.0) * std::sin(2 * pi * 1318.5 * t2) : 0.0;
    // The last 2205 frames, 50 ms, fall linearly so that the end does not click: frame 73,000 is
    // scaled by 1074 / 2205, about 0.49.
    double fade = i + 2205 > kFrames ? static_cast<double>(kFrames - i) / 2205.0 : 1.0;
    double v = (0.32 * a + 0.26 * b) * fade;
    auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32000.0));
    put16(out, static_cast<std::uint16_t>(s));  // left
    put16(out, static_cast<std::uint16_t>(s));  // right
  }
  return out;
}

}  // namespace

std::span<const std::uint8_t> join_sound_wav() {
  // Built on the first call and kept until the process ends, so the returned span stays valid for
  // players that hold it.
  static const std::vector<std::uint8_t> wav = make_chime();
  return wav;
}

std::optional<Pcm> parse_wav(std::span<const std::uint8_t> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<Pcm> pcm;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::uint32_t size = read32(wav, at + 4);
    std::size_t body = at + 8;
    // Subtracting from the total cannot wrap, since the loop condition ensures body is within the
    // image; adding size to body could on a narrow size type.
    if (size > wav.size() - body) return std::nullopt;
    if (std::memcmp(wav.data() + at, "fmt ", 4) == 0 && size >= 16) {
      if (read16(wav, body) != 1) return std::nullopt;
      pcm = Pcm{read16(wav, body + 2), read32(wav, body + 4), read16(wav, body + 14), {}};
      have_format = true;
    } else if (std::memcmp(wav.data() + at, "data", 4) == 0 && have_format) {
      pcm->samples = wav.subspan(body, size);
      if (pcm->bits != 16 || pcm->channels == 0 || pcm->rate == 0) return std::nullopt;
      return pcm;
    }
    // Chunks start at even offsets: a 5-byte body at 20 is followed by one padding byte, and the
    // next chunk starts at 26.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// The parsed samples are a view into wav, so its bytes must outlive this object.
PulseJoinSound::PulseJoinSound(std::span<const std::uint8_t> wav) : pcm_(parse_wav(wav)) {
  thread_ = std::thread([this] {
    set_thread_name("join-sound");
    run();
  });
}

PulseJoinSound::~PulseJoinSound() {
  {
    // Set under the mutex so that the thread cannot miss the wake-up between testing the condition
    // and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool PulseJoinSound::play_join_sound() {
  {
    std::lock_guard lock(mu_);
    requested_++;
  }
  cv_.notify_all();
  // True means only that the request was noted; a later failure shows in failed() and in the log.
  return true;
}

std::uint64_t PulseJoinSound::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

std::uint64_t PulseJoinSound::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void PulseJoinSound::run() {
  pa_simple* stream = nullptr;
  std::uint64_t played = 0;
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || requested_ != played; });
      if (stop_) break;
      // Takes the newest number, so several requests made during one play lead to a single further
      // play.
      played = requested_;
    }
    // Must be called without the mutex, which it locks itself. Dropping the stream makes the next
    // request open a new connection.
    auto fail = [&](int error) {
      dc::log::warn(kLog, "não foi possível tocar o som de notificação");
      dc::log::debug(kLog, "pulseaudio: {}", pa_strerror(error));
      if (stream) pa_simple_free(stream);
      stream = nullptr;
      std::lock_guard lock(mu_);
      failed_++;
    };
    if (!pcm_) {
      fail(PA_ERR_INVALID);
      continue;
    }
    int error = 0;
    if (!stream) {
      pa_sample_spec format{PA_SAMPLE_S16LE, pcm_->rate, static_cast<std::uint8_t>(pcm_->channels)};
      stream = pa_simple_new(nullptr, "desk-cast-host", PA_STREAM_PLAYBACK, nullptr, "aviso de convidado", &format,
                             nullptr, nullptr, &error);
      if (!stream) {
        fail(error);
        continue;
      }
    }
    // Written in slices of about 50 ms, so that a newer request or the stop cuts it off.
    const std::size_t slice = pcm_->rate / 20 * pcm_->channels * 2;
    bool cut = false;
    bool broken = false;
    // At 44,100 Hz stereo a slice is 8820 bytes, so the built-in sound takes 34 writes, the last
    // of 5236 bytes.
    for (std::size_t at = 0; at < pcm_->samples.size(); at += slice) {
      {
        std::lock_guard lock(mu_);
        if (stop_ || requested_ != played) {
          cut = true;
          break;
        }
      }
      std::size_t n = std::min(slice, pcm_->samples.size() - at);
      if (pa_simple_write(stream, pcm_->samples.data() + at, n, &error) < 0) {
        broken = true;
        break;
      }
    }
    if (broken) {
      fail(error);
      continue;
    }
    if (cut) {
      // Throws away what is queued but not yet heard; a newer request then starts from the
      // beginning.
      pa_simple_flush(stream, &error);
      continue;
    }
    // Waits until the queued sound has been heard. A request made meanwhile is taken up
    // afterwards.
    if (pa_simple_drain(stream, &error) < 0) {
      fail(error);
      continue;
    }
    std::lock_guard lock(mu_);
    completed_++;
  }
  if (stream) pa_simple_free(stream);
}

}  // namespace dc::ui
