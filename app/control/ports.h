// What the update logic calls synchronously: small interfaces, with real implementations in the shell's
// wiring and fakes in tests. Every call is made on the main thread unless it says otherwise.
#pragma once

#include "app/backend/records.h"
#include "app/control/eased.h"
#include "app/control/types.h"
#include "app/quality.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dc::settings {
struct Settings;
}

namespace dc::control {

struct VignettePlayback;

// The settings and session files (small synchronous writes; failures are logged by the implementation).
class Files {
 public:
  virtual ~Files() = default;
  virtual void save_settings(const settings::Settings& s) = 0;
  virtual void save_session(const backend::Session& s) = 0;
  virtual void clear_session() = 0;
};

// Aborts a running sign-in task; a second call does nothing.
class AbortHandle {
 public:
  virtual ~AbortHandle() = default;
  virtual void abort() = 0;
  // True once aborted: the sign-in's result is then not delivered.
  virtual bool aborted() const { return false; }
};

// Starts a browser sign-in (on the main thread: it binds the loopback listener).
class LoginStarter {
 public:
  virtual ~LoginStarter() = default;
  struct Started {
    std::string url;
    std::shared_ptr<AbortHandle> abort;
    // Waits for the browser's answer and exchanges it (blocking; run as a task): the session or the error text.
    std::function<std::variant<backend::Session, std::string>()> complete;
  };
  // The started sign-in, or the error text.
  virtual std::variant<Started, std::string> begin() = 0;
};

// A preview slot shared with a capture thread: the latest frame and two atomic flags.
class FrameSlot {
 public:
  virtual ~FrameSlot() = default;
  virtual bool wanted() const = 0;
  virtual void set_wanted(bool on) = 0;
  virtual void set_turned_on() = 0;
  // The stored frame when its generation differs from `last`.
  virtual std::optional<SlotFrame> latest(std::uint64_t last) const = 0;
  virtual void clear() = 0;
};
// Sets the frames-wanted flag; turning it on also sets the turned-on flag.
void set_frames_wanted(FrameSlot& slot, bool on);

// A running preview capture; destroying it stops and joins its thread (blocking).
class PreviewCapture {
 public:
  virtual ~PreviewCapture() = default;
};

// Starts preview captures (blocking; called on the blocking pool).
class PreviewCaptures {
 public:
  virtual ~PreviewCaptures() = default;
  // The capture, or the display text of its failure.
  virtual std::variant<std::unique_ptr<PreviewCapture>, std::string> start(
      capture::CaptureTarget target, std::uint32_t width, std::uint32_t height,
      std::shared_ptr<std::atomic<std::uint32_t>> fps, std::shared_ptr<FrameSlot> slot) = 0;
};

// The still frame a paused publication shows.
struct StillFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The handle of a running publication, shared with tasks. The operations that change it block and
// are called from tasks; each gives the error text on failure.
class Publication {
 public:
  virtual ~Publication() = default;
  // None until a snapshot can be taken.
  virtual std::optional<PublisherStatus> guests() const = 0;
  virtual TransmittedSource source() const = 0;
  virtual std::shared_ptr<FrameSlot> preview_slot() const = 0;
  // The frame shown while paused; none when not paused.
  virtual std::optional<StillFrame> video_state() const { return std::nullopt; }
  virtual std::optional<std::string> switch_source(capture::CaptureTarget, capture::AudioSource) {
    return std::string("a transmissão foi encerrada");
  }
  virtual std::optional<std::string> reconfigure_video(const quality::Quality&, bool /*vp8*/, bool /*gpu*/) {
    return std::string("a transmissão foi encerrada");
  }
  virtual std::optional<std::string> set_paused(PauseReason, bool) { return std::string("a transmissão foi encerrada"); }
  // Makes the room follow whether someone watches through the server.
  virtual void follow_server_presence() {}
};

// The direct-connection manager of one broadcast.
class DirectConnections {
 public:
  virtual ~DirectConnections() = default;
  // Marks it closed and closes every direct connection; the object stays valid.
  virtual void shutdown() = 0;
  virtual void set_server_share(std::uint64_t per_mille) = 0;
  // The full request list of a requests event; true when "someone watches through the server" changed.
  virtual bool sync_requests(const std::vector<backend::JoinRequest>&) { return false; }
  // A viewer's signal (blocking; called from a task).
  virtual void handle_signal(const std::string& /*request_id*/, const nlohmann::json& /*data*/) {}
};

// Starts publications and direct-connection managers (blocking; called from tasks).
class Publisher {
 public:
  virtual ~Publisher() = default;
  // The publication, or the display text of its failure.
  virtual std::variant<std::shared_ptr<Publication>, std::string> start(
      const PublishSettings& settings, std::optional<StillFrame> still, const std::string& url,
      const std::string& token, std::shared_ptr<DirectConnections> direct) = 0;
  // The manager with its monitor running, or none when the stream does not allow direct connections.
  virtual std::shared_ptr<DirectConnections> start_direct(const backend::StreamInfo& stream,
                                                          const quality::Quality& preset, std::uint32_t p2p_min_pct) = 0;
};

// The server's share of the preset's bit rate, per mille (1..1000).
std::uint64_t server_share(const quality::Quality& q);

// Window state queries and raising (non-blocking).
class SourceQueries {
 public:
  virtual ~SourceQueries() = default;
  virtual bool is_minimized(capture::WindowHandle window) const = 0;
  virtual void bring_to_front(capture::WindowHandle window) = 0;
};

// The join-request sound; returns false when it could not be played.
class Sound {
 public:
  virtual ~Sound() = default;
  virtual bool play_join_sound() = 0;
};

// Width of a caption at the given size, semibold or normal weight.
class TextMeasure {
 public:
  virtual ~TextMeasure() = default;
  virtual float width(std::string_view text, float size, bool semibold) const = 0;
};

// The intro animation's frame choice for a playback.
class VignetteFrames {
 public:
  virtual ~VignetteFrames() = default;
  struct Position {
    double frame = 0;       // the current frame position
    double last_frame = 0;  // the segment's last frame position
  };
  // None when no animation is loaded.
  virtual std::optional<Position> frame_at(const VignettePlayback& v) const = 0;
  // A frame to render for the playback, as a blocking job, or an empty function when none is due.
  // May note the requested position in `v`; the request number and the in-flight count are the caller's.
  virtual std::function<std::optional<Image>()> request_frame(VignettePlayback& v) = 0;
};

// Work that the update logic hands to tasks; each call runs on the blocking pool.
// A refused or failed backend call: the HTTP status when the backend refused, and the display text.
struct BackendFailure {
  std::optional<std::uint16_t> status;
  std::string text;     // the error's display text
  std::string message;  // a refusal's own message (the body's error, else the reason phrase)
};
struct AccountUnauthorized {
  bool operator==(const AccountUnauthorized&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Bounded by the implementation (8 s); the failure's display text.
  virtual std::optional<std::string> end_stream(const backend::StreamInfo& stream) = 0;
  virtual void revoke_session(const std::string& token) = 0;
  virtual void report_quality(const backend::StreamInfo& stream, const std::string& key) = 0;
  virtual void open_browser(const std::string& url) = 0;
  virtual std::variant<backend::StreamInfo, BackendFailure> create_stream(const std::string& /*token*/,
                                                                          const std::string& /*quality_key*/) {
    return BackendFailure{std::nullopt, "não implementado", ""};
  }
  virtual std::variant<backend::HostToken, BackendFailure> renew_token(const backend::StreamInfo&) {
    return BackendFailure{std::nullopt, "não implementado", ""};
  }
  // "approve", "reject" or "remove"; the failure's display text.
  virtual std::optional<std::string> request_action(const backend::StreamInfo&, const std::string& /*request_id*/,
                                                    const std::string& /*action*/) {
    return std::string("não implementado");
  }
  virtual std::variant<backend::Account, AccountUnauthorized, std::string> fetch_account(const std::string&) {
    return std::string("não implementado");
  }
  // The validated table or the failure's text (the cache is written by the implementation).
  virtual std::variant<quality::QualityTable, std::string> fetch_qualities() { return std::string("não implementado"); }
};

// Lists the screens and windows (blocking).
class SourceLister {
 public:
  virtual ~SourceLister() = default;
  virtual SourceLists list() = 0;
};

// Stops a publication (blocking, bounded by the implementation).
class PublicationStopper {
 public:
  virtual ~PublicationStopper() = default;
  virtual void stop(const std::shared_ptr<Publication>& publication) = 0;
};

// The update check: reports each status through `emit` until it ends (blocking).
class Updater {
 public:
  virtual ~Updater() = default;
  virtual void run(const std::function<void(UpdateStatus)>& emit) = 0;
};

// A rectangle in physical pixels.
struct PixelRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PixelRect&) const = default;
};

// The monitors, for restoring a saved window position.
class Displays {
 public:
  virtual ~Displays() = default;
  // The system's scale: its DPI over 96.
  virtual double system_scale() const = 0;
  // True when some monitor intersects the rectangle.
  virtual bool monitor_at(const PixelRect& r) const = 0;
};

// Everything above, in one bundle held by the application state. Any member may be null in tests that do
// not reach it; the handlers that need one check it.
struct Ports {
  std::shared_ptr<Files> files;
  std::shared_ptr<PreviewCaptures> previews;
  std::shared_ptr<SourceQueries> sources;
  std::shared_ptr<Sound> sound;
  std::shared_ptr<TextMeasure> text;
  std::shared_ptr<VignetteFrames> vignette;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<SourceLister> lister;
  std::shared_ptr<PublicationStopper> stopper;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<LoginStarter> login;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<Displays> displays;
};

}  // namespace dc::control
