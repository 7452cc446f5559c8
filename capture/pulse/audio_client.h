// Sound capture through PulseAudio, shaped like the loopback audio client the capture uses: a device
// enumerator with the default output device, an audio client with its mix format, device periods,
// initialisation, an event handle and packet reads; process loopback records the sink inputs of one
// process tree and mixes them.
#pragma once

#include <pulse/channelmap.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dc::capture::pulse {

// A failed call with the wrapper's description.
struct Failure {
  std::string description;
};

template <class T>
using Expected = std::variant<T, Failure>;

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

inline constexpr uint32_t kStreamFlagsLoopback = 0x00020000;
inline constexpr uint32_t kStreamFlagsEventCallback = 0x00040000;
inline constexpr uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;
inline constexpr uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;

inline constexpr uint32_t kBufferFlagsSilent = 0x2;

enum class SubFormat { Pcm, IeeeFloat, Other };

// The stream format (WAVEFORMATEXTENSIBLE's fields).
struct WaveFormat {
  uint16_t format_tag = kWaveFormatExtensible;
  uint16_t channels = 2;
  uint32_t samples_per_sec = 48000;
  uint32_t avg_bytes_per_sec = 384000;
  uint16_t block_align = 8;
  uint16_t bits_per_sample = 32;
  uint16_t valid_bits_per_sample = 32;
  uint32_t channel_mask = 3;
  SubFormat sub_format = SubFormat::IeeeFloat;
  std::string sub_format_name;  // the server's name of a format of another kind
};

// Auto-reset event that a client signals when a packet is ready.
class Event {
 public:
  void set();
  // True when signalled within `timeout`.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

class Connection;

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual Expected<WaveFormat> get_mix_format() = 0;
  // Default and minimum period in 100 ns units.
  virtual Expected<std::pair<int64_t, int64_t>> get_device_period() = 0;
  virtual std::optional<Failure> initialize(uint32_t stream_flags, int64_t buffer_duration, const WaveFormat& format) = 0;
  virtual std::optional<Failure> set_event_handle(std::shared_ptr<Event> event) = 0;
  // The capture service (this client's packet reads).
  virtual std::optional<Failure> get_capture_client() = 0;
  virtual std::optional<Failure> start() = 0;
  virtual std::optional<Failure> stop() = 0;

  // Frames in the next packet (0 when none).
  virtual Expected<uint32_t> get_next_packet_size() = 0;
  struct Buffer {
    const uint8_t* data = nullptr;
    uint32_t frames = 0;
    uint32_t flags = 0;
  };
  virtual Expected<Buffer> get_buffer() = 0;
  virtual std::optional<Failure> release_buffer(uint32_t frames) = 0;
};

class DeviceEnumerator {
 public:
  // Connects to the sound server.
  static Expected<std::unique_ptr<DeviceEnumerator>> create();
  ~DeviceEnumerator();
  // The default output device (sink) name.
  Expected<std::string> get_default_audio_endpoint();
  // A loopback client on the device's monitor.
  Expected<std::unique_ptr<AudioClient>> activate(const std::string& device);

 private:
  explicit DeviceEnumerator(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
  std::shared_ptr<Connection> connection_;
};

// How a device's channels are recorded: the order of its speakers in a mix format (ascending speaker
// bits) and their channel mask; a map with a position that has no speaker bit, or one twice, keeps
// its own order with mask 0.
struct SpeakerLayout {
  pa_channel_map order{};
  uint32_t mask = 0;
};
SpeakerLayout speaker_layout(const pa_channel_map& device);

// A client on the sound of one process (and its process tree when `include_tree`); its format is
// fixed by the caller's initialize (the server converts).
Expected<std::unique_ptr<AudioClient>> activate_process_loopback(uint32_t pid, bool include_tree);

}  // namespace dc::capture::pulse
