// The join-request sound: a WAV image kept in memory, played through PulseAudio without waiting.
#pragma once

#include "app/control/ports.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace dc::ui {

// The built-in sound: RIFF/WAVE, PCM 16-bit stereo at 44,100 Hz, 1.68 s (296,296 bytes of samples).
std::span<const std::uint8_t> join_sound_wav();

struct Pcm {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::span<const std::uint8_t> samples;
};
// The "fmt " and "data" chunks of a WAV image (other chunks are skipped); none when it is not 16-bit PCM.
std::optional<Pcm> parse_wav(std::span<const std::uint8_t> wav);

// Plays on its own thread "join-sound"; a new play cuts off the one still playing. A failure (no sound
// server or device) logs "não foi possível tocar o som de notificação". Destroying it stops and joins.
class PulseJoinSound : public control::Sound {
 public:
  explicit PulseJoinSound(std::span<const std::uint8_t> wav = join_sound_wav());
  ~PulseJoinSound() override;
  bool play_join_sound() override;

  // Plays finished to their end, and plays that failed (tests).
  std::uint64_t completed() const;
  std::uint64_t failed() const;

 private:
  void run();

  std::optional<Pcm> pcm_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t requested_ = 0;
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace dc::ui
