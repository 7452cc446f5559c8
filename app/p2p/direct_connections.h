// The direct-connection manager of one broadcast: its flags, shared audio source and the operations the
// publication calls. One lock (`state_lock`) guards `DirectState`; the three flags are read without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/publisher/video_io.h"

namespace dc::rtc {
class NativeAudioSource;
}

namespace dc::p2p {

// A wake-up with one stored signal: a signal with nobody waiting makes the next wait return at once.
class WakeUp {
 public:
  void signal() {
    {
      std::lock_guard lock(mu_);
      stored_ = true;
    }
    cv_.notify_one();
  }
  // True when woken, false after the time-out.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return stored_; })) return false;
    stored_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stored_ = false;
};

// Everything the manager keeps under its lock.
struct DirectState {
  std::vector<std::string> viewers;
  std::string paused;
  uint32_t frame_width = 1280;
  uint32_t frame_height = 720;
  uint64_t send_cap = 0;
};

class DirectConnections : public publisher::DirectLink {
 public:
  // The publication's view: flags read without the lock.
  std::atomic<bool> someone_on_server{false};
  std::atomic<bool> shared_encoder{true};
  std::atomic<bool> closed{false};
  // Signalled when `someone_on_server` changes and at shutdown.
  WakeUp presence_changed;

  // Fixed at creation.
  uint64_t server_ratio_permille = 1000;
  // Feeds the room's audio track and every direct viewer's (48 kHz, stereo, 100 ms, no processing).
  std::shared_ptr<rtc::NativeAudioSource> audio_source;

  // The video send cap of every direct peer (bit/s).
  void set_send_cap(uint64_t bitrate);
  // The pause value ("host", "source" or empty) sent to the direct viewers.
  void set_pause(const std::string& paused);
  // Names of the directly connected guests.
  std::vector<std::string> connected_guests();

  // publisher::DirectLink (the GPU video thread).
  publisher::BandwidthHint bandwidth_hint() override;
  std::optional<uint32_t> bitrate_ratio() const override;
  void push_encoded_frame(const std::vector<uint8_t>& unit, bool keyframe, uint32_t width, uint32_t height) override;

  std::mutex state_lock;
  DirectState state;
};

}  // namespace dc::p2p
