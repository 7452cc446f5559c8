// One broadcast to the LiveKit room: its settings, its shared state record and the handle the application keeps.
//
// Short locks (std::mutex) guard one member each and are held only for a read, a copy or a replacement; no two
// are held together, except `install_lock`, which is taken first and only around the stop check and one
// replacement. `operation_lock` and `audio_lock` are asynchronous locks that may be held across waits.
#pragma once

#include "app/preview/preview.h"
#include "app/publisher/frame_counters.h"
#include "app/publisher/pacing.h"
#include "app/publisher/task.h"
#include "app/publisher/video_io.h"
#include "app/test_pattern/test_pattern.h"
#include "base/result.h"
#include "base/runtime.h"
#include "capture/audio.h"
#include "capture/types.h"
#include "capture/video.h"
#include "rtc/livekit/room.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace dc::rtc {
class NativeAudioSource;
class NativeVideoSource;
class EncodedVideoSource;
}  // namespace dc::rtc

namespace dc::p2p {
class DirectConnections;
}

namespace dc::publisher {

namespace livekit = rtc::livekit;

enum class VideoPath : uint8_t { Vp8Software = 0, H264Software = 1, H264Gpu = 2 };
// "Vp8Software", "H264Software", "H264Gpu".
const char* path_name(VideoPath path);

enum class PauseReason { Host, Source };
// The participant attribute's value: "host" or "source".
const char* pause_value(PauseReason reason);

// The publisher's error: which step failed and the underlying text.
class PublishError {
 public:
  enum class Kind { VideoCapture, AudioCapture, Connect, Publish };
  static PublishError video_capture(std::string text) { return {Kind::VideoCapture, std::move(text)}; }
  static PublishError audio_capture(std::string text) { return {Kind::AudioCapture, std::move(text)}; }
  static PublishError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static PublishError publish(std::string text) { return {Kind::Publish, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "falha ao capturar o vídeo: …", "falha ao capturar o áudio: …", "falha ao conectar no LiveKit: …",
  // "falha ao publicar no LiveKit: …".
  std::string display() const;
  bool operator==(const PublishError&) const = default;

 private:
  PublishError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Success, or the error.
using PublishStatus = std::optional<PublishError>;
template <class T>
using PublishResult = ValueOr<T, PublishError>;

// What start needs besides the room's address and token.
struct PublishSettings {
  std::optional<uint64_t> encoder_index;
  capture::CaptureTarget target;
  std::optional<uint32_t> min_qp;
  std::optional<uint32_t> max_qp;
  capture::AudioSource audio;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint64_t bitrate = 0;
  uint32_t fps = 0;
  VideoPath path = VideoPath::H264Gpu;
  std::optional<PauseReason> pause;
  std::optional<uint8_t> pattern;
};

// No producer runs while paused; a still frame stands in.
struct PausedProducer {
  PauseReason reason;
};
// What feeds the frame channel. Dropping a capture or a test pattern stops and joins its thread.
using VideoProducer = std::variant<capture::VideoCapture, test_pattern::TestPattern, PausedProducer>;

struct GpuEncoderInfo {
  std::string name;
  std::string vendor;
  std::string adapter;
  uint64_t index = 0;
};

// The running video's settings.
struct VideoSettings {
  std::optional<uint32_t> min_qp;
  std::optional<uint32_t> max_qp;
  uint32_t width = 0;   // encoded size
  uint32_t height = 0;
  uint32_t max_width = 0;  // the preset's box
  uint32_t max_height = 0;
  uint64_t bitrate = 0;
  uint32_t fps = 0;
  VideoPath path = VideoPath::H264Software;
};

struct VideoState {
  std::optional<GpuEncoderInfo> encoder;
  VideoSettings settings;
  VideoPath requested = VideoPath::H264Software;
};

using VideoHandoff = HandOver;

// A running video thread: its join handle and the future of what it hands back. Dropping a handle whose
// thread was not joined lets the thread go on by itself.
struct VideoThread {
  VideoThread() = default;
  VideoThread(std::thread t, std::future<std::optional<HandOver>> r) : thread(std::move(t)), result(std::move(r)) {}
  VideoThread(VideoThread&&) = default;
  VideoThread& operator=(VideoThread&& o) noexcept {
    release();
    thread = std::move(o.thread);
    result = std::move(o.result);
    return *this;
  }
  ~VideoThread() { release(); }
  // Waits for the thread; what it handed back, if anything (blocks).
  std::optional<HandOver> join();
  void release() {
    if (thread.joinable()) thread.detach();
  }

  std::thread thread;
  std::future<std::optional<HandOver>> result;
};

// The sending end of the audio feed channel; the channel closes when the last clone goes.
class AudioFeed {
 public:
  using Channel = dc::Channel<capture::AudioChunk>;
  // A new channel of `capacity` chunks with its first sending end.
  static AudioFeed make(asio::any_io_executor ex, size_t capacity);
  AudioFeed() = default;
  const std::shared_ptr<Channel>& channel() const { return channel_; }
  // Puts the chunk in without waiting; false when full or closed.
  bool try_send(capture::AudioChunk chunk) const;
  explicit operator bool() const { return token_ != nullptr; }

 private:
  struct Token;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Token> token_;
};

// The audio track of a publication.
struct PublishedAudio {
  AudioFeed feed;
  std::shared_ptr<livekit::LocalTrackPublication> publication;  // absent while the track is out of the room
  std::shared_ptr<rtc::NativeAudioSource> native_source;
};

// The video source of the track: raw frames for the software paths, access units for the GPU path.
using VideoSource = std::variant<std::shared_ptr<rtc::NativeVideoSource>, std::shared_ptr<rtc::EncodedVideoSource>>;
struct VideoPublishArgs {
  VideoSource source;
  livekit::TrackPublishOptions options;
};

// A value behind its own short lock.
template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value{};
  T get() const {
    std::lock_guard lock(mu);
    return value;
  }
  void set(T v) {
    T old;
    {
      std::lock_guard lock(mu);
      old = std::exchange(value, std::move(v));
    }
  }
  T take() {
    std::lock_guard lock(mu);
    return std::exchange(value, T{});
  }
};

struct Captures {
  std::optional<VideoProducer> producer;
  std::optional<capture::AudioCapture> audio;
};

// The state record every operation, task and thread of one publication shares.
struct PublicationState {
  explicit PublicationState(asio::any_io_executor ex) : executor(ex), audio_lock(ex), operation_lock(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<livekit::Room> room;
  std::shared_ptr<FrameCounters> frame_counters;
  std::shared_ptr<Guarded<std::optional<std::string>>> disconnect_reason;
  std::shared_ptr<Guarded<std::shared_ptr<livekit::LocalTrackPublication>>> video_track;
  Flag overloaded;
  Flag connected;
  FrameRateCell fps;
  capture::GpuFramesFlag gpu_frames;
  Flag video_stop;
  Flag video_published;
  preview::SharedSlot preview_slot;
  std::shared_ptr<LastFrameSlot> last_frame;

  std::mutex captures_lock;
  Captures captures;

  std::mutex tasks_lock;
  std::vector<Task> tasks;

  std::mutex video_thread_lock;
  std::optional<VideoThread> video_thread;

  Guarded<std::string> encoder_label;
  Guarded<std::optional<VideoState>> video;
  std::shared_ptr<p2p::DirectConnections> direct;
  Guarded<std::optional<VideoPublishArgs>> video_publish_args;

  std::mutex frame_sender_lock;
  std::optional<FrameQueueSender> frame_sender;

  AsyncMutex audio_lock;
  std::optional<PublishedAudio> audio_track;  // under audio_lock

  Guarded<std::pair<capture::CaptureTarget, capture::AudioSource>> sources;

  AsyncMutex operation_lock;
  std::atomic<bool> gpu_failed{false};

  // Set once by stop; nothing is installed (capture, thread, task) once it is set.
  std::mutex install_lock;
  bool stopped = false;
};

struct GuestEntry {
  std::string identity;
  std::string name;
  bool operator==(const GuestEntry&) const = default;
};
// Whether a comes before b: lower-cased names, then identities, as byte strings.
bool guest_before(const GuestEntry& a, const GuestEntry& b);

struct ConnectionStatus {
  enum class Kind { Connected, Reconnecting, Disconnected };
  Kind kind = Kind::Connected;
  std::string reason;  // Disconnected
};

// The snapshot the window shows, once a second.
struct PublicationStatus {
  std::vector<GuestEntry> guests;
  std::string encoder_label;
  std::optional<std::string> audio_notice;
  ConnectionStatus connection;
  std::optional<PauseReason> paused;
  std::optional<float> mean_qp;
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0;
  float held_back_rate = 0;
  bool gpu_failed = false;
  bool overloaded = false;
};

inline constexpr const char* kAudioEndedNotice =
    "A captura de áudio terminou (o programa foi encerrado ou o dispositivo falhou).";

// The handle of a running publication; copies share the state.
class Publication {
 public:
  explicit Publication(std::shared_ptr<PublicationState> state) : state_(std::move(state)) {}

  PublicationStatus guests() const;
  std::pair<capture::CaptureTarget, capture::AudioSource> source() const { return state_->sources.get(); }
  // The last frame while the producer is paused, else nothing.
  std::optional<capture::CapturedFrame> video_state() const;

  const std::shared_ptr<PublicationState>& state() const { return state_; }

 private:
  std::shared_ptr<PublicationState> state_;
};

// Appends a task to the list; a publication already stopped aborts it at once instead.
void add_task(PublicationState& state, Task task);
// Puts the handle into `video_thread` and gives back the one it replaces; once stopped, the new handle comes
// back instead (second member true) and nothing changes.
std::pair<std::optional<VideoThread>, bool> install_video_thread(PublicationState& state, VideoThread thread);

// Runs blocking work on the process's blocking pool.
template <class F>
auto blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  return Runtime::global().run_blocking(std::move(f));
}

}  // namespace dc::publisher
