// What the update logic calls synchronously: small interfaces, with real implementations in the shell's
// wiring and fakes in tests. Every call is made on the main thread unless it says otherwise.
#pragma once

#include "app/backend/records.h"
#include "app/control/eased.h"
#include "app/control/types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The handle of a running publication, shared with tasks.
class Publication {
 public:
  virtual ~Publication() = default;
  // None until a snapshot can be taken.
  virtual std::optional<PublisherStatus> guests() const = 0;
  virtual TransmittedSource source() const = 0;
  virtual std::shared_ptr<FrameSlot> preview_slot() const = 0;
};

// The direct-connection manager of one broadcast.
class DirectConnections {
 public:
  virtual ~DirectConnections() = default;
  // Marks it closed and closes every direct connection; the object stays valid.
  virtual void shutdown() = 0;
  virtual void set_server_share(std::uint64_t per_mille) = 0;
};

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
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::optional<std::string> end_stream(const backend::StreamInfo& stream) = 0;
  virtual void revoke_session(const std::string& token) = 0;
  virtual void report_quality(const backend::StreamInfo& stream, const std::string& key) = 0;
  virtual void open_browser(const std::string& url) = 0;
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
};

}  // namespace dc::control
