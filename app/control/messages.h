// The 58 messages of the application: every click, tick, window event, stream item and task result.
#pragma once

#include "app/backend/records.h"
#include "app/control/eased.h"
#include "app/control/ports.h"
#include "app/control/types.h"
#include "app/quality.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace dc::backend {
// A declaration is enough, because the message below holds the event only through a shared
// pointer.
struct StreamEvent;
}

namespace dc::control {

// A preview capture travelling inside a copyable message: taken out exactly once.
class CaptureHolder {
 public:
  explicit CaptureHolder(std::unique_ptr<PreviewCapture> c) : capture_(std::move(c)) {}
  // The first caller gets the capture; later callers get null, because moving from a unique_ptr
  // empties it. The lock makes this hold when copies of the message are used on different threads.
  std::unique_ptr<PreviewCapture> take() {
    std::lock_guard lock(mu_);
    return std::move(capture_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<PreviewCapture> capture_;
};

// The outcome of starting a broadcast.
struct StartOutcome {
  // Carries what was actually started, including the quality and encoder options, so the receiver
  // need not rely on choices that may have changed since.
  struct Started {
    backend::StreamInfo stream;
    std::shared_ptr<Publication> publication;
    std::shared_ptr<DirectConnections> direct;
    PublishSettings settings;
    std::optional<std::string> audio_process_name;
    quality::Quality quality;
    bool codec_vp8 = false;
    bool use_gpu = true;
  };
  struct Failed {
    std::string text;
  };
  struct SessionExpired {};
  // The three outcomes exclude each other; an expired session has its own type, so it can be
  // handled apart from a failure that only has text to show.
  std::variant<Started, Failed, SessionExpired> result;
};

// The start outcome travelling inside a copyable message: move-only, taken out exactly once, so a
// running publication is never dropped with a copy of the message.
class StartHolder {
 public:
  explicit StartHolder(StartOutcome o) : outcome_(std::move(o)) {}
  // Copies of the message share one holder through a shared pointer; the holder itself is never
  // copied.
  StartHolder(const StartHolder&) = delete;
  StartHolder& operator=(const StartHolder&) = delete;
  std::optional<StartOutcome> take() {
    std::lock_guard lock(mu_);
    auto out = std::move(outcome_);
    // Moving from an optional leaves it engaged with a moved-from value. Without this reset a
    // second take would return a hollow outcome instead of none.
    outcome_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<StartOutcome> outcome_;
};

namespace msg {
struct StartLogin {};
// The string alternative is the error text of a failed sign-in.
struct LoginFinished { std::variant<backend::Session, std::string> result; };
struct CancelLogin {};
struct CopyLoginUrl {};
struct ReopenBrowser {};
struct SignOut {};
// An unauthorized answer is a separate alternative from other failures, which arrive as text.
struct AccountRefreshed { std::variant<backend::Account, AccountUnauthorized, std::string> result; std::string token; };
struct RefreshSources {};
// The lists are shared and const, so copying the message does not copy them and no receiver can
// alter them for another.
struct SourcesListed { std::shared_ptr<const SourceLists> lists; };
struct SelectSourceKind { bool windows = false; };
struct SelectScreen { SourceRow row; };
struct SelectWindow { SourceRow row; };
struct SetSendSound { bool on = false; };
struct SetGpuMode { bool on = false; };
struct QualityTableFetched { std::shared_ptr<const std::variant<quality::QualityTable, std::string>> result; };
struct SelectQuality { quality::Quality preset; };
struct ShowChangePanel { bool open = false; };
struct ApplyChanges {};
// Returns the requested preset and flags along with the result, because the handler records these
// and not the current pending choice. No error means success.
struct QualityChangeFinished { quality::Quality preset; bool codec_vp8 = false; bool use_gpu = false; std::optional<std::string> error; };
// The process name is the one found when the change was requested; the handler drops it if no
// process sound is being sent.
struct SourceChangeFinished { std::optional<std::string> process_name; std::optional<std::string> error; };
struct Pause {};
struct Resume {};
// Serves both pausing and resuming. It does not say which, since the handler reads the state from
// the publication.
struct PauseFinished { std::optional<std::string> error; };
struct StartBroadcast {};
// The outcome is move-only, so it sits in a shared holder to keep the message copyable. The
// receiver must call take and be ready for none.
struct BroadcastStarted { std::shared_ptr<StartHolder> outcome; };
struct LiveTick {};
struct StreamEventReceived { std::shared_ptr<const backend::StreamEvent> event; };
// Holds either the new publication or the text of the failure.
struct RepublishFinished { std::variant<std::shared_ptr<Publication>, std::string> result; };
struct Approve { std::string request_id; };
struct Reject { std::string request_id; };
struct RequestDecisionFinished { std::optional<std::string> error; };
struct PromptGuestRemoval { std::optional<std::string> request_id; };
struct RemoveGuest { std::string request_id; };
// The id accompanies the result, so the answer can be matched to its viewer even when several
// removals overlap.
struct GuestRemoved { std::optional<std::string> error; std::string request_id; };
struct CopyInviteLink {};
struct EndBroadcast {};
// The text is present when the backend did not confirm the end; it then becomes the notice of the
// idle screen.
struct BroadcastStopped { std::optional<std::string> text; };
struct CloseRequested { WindowId window = 0; };
struct FocusChanged { bool focused = false; WindowId window = 0; };
struct CloseStartupWindow {};
struct WindowMovedOrResized { WindowId window = 0; WindowChange change; };
struct WindowGeometryChanged { bool maximized = false; WindowChange change; };
struct PreviewTick {};
// The capture is move-only and therefore travels in a shared holder. Its destruction blocks while
// the thread is joined, so whoever takes it also decides where that wait happens.
struct PreviewStarted { std::uint64_t generation = 0; std::shared_ptr<CaptureHolder> capture; std::optional<std::string> error; };
// The epoch is raised when a broadcast stops, which lets a frame requested before that be
// recognized as old.
struct PreviewFrameLoaded { std::uint64_t epoch = 0; std::variant<Image, std::string> result; };
struct StartupFrame { Instant at; };
struct UpdaterProgress { UpdateStatus item; };
struct RetryUpdate {};
struct CloseApp {};
struct VignetteFrame { Instant at; };
struct SetVignetteScale { double scale = 1.0; };
// Generation and request number together identify the playback and the request that the image
// answers; the image may be absent.
struct VignetteLoaded { std::uint64_t generation = 0; std::uint64_t request = 0; std::optional<Image> image; };
struct LoginTick {};
struct DismissReady {};
struct AnimationFrame {};
struct SourceListMeasured { float height = 0; };
struct ViewerRowMeasured { std::string request_id; float height = 0; };
struct DismissNotice { NoticeSlot slot = NoticeSlot::LoginScreen; };
}  // namespace msg

// The variant's index is the message's number.
using Message = std::variant<
    msg::StartLogin, msg::LoginFinished, msg::CancelLogin, msg::CopyLoginUrl, msg::ReopenBrowser, msg::SignOut,
    msg::AccountRefreshed, msg::RefreshSources, msg::SourcesListed, msg::SelectSourceKind, msg::SelectScreen,
    msg::SelectWindow, msg::SetSendSound, msg::SetGpuMode, msg::QualityTableFetched, msg::SelectQuality,
    msg::ShowChangePanel, msg::ApplyChanges, msg::QualityChangeFinished, msg::SourceChangeFinished, msg::Pause,
    msg::Resume, msg::PauseFinished, msg::StartBroadcast, msg::BroadcastStarted, msg::LiveTick,
    msg::StreamEventReceived, msg::RepublishFinished, msg::Approve, msg::Reject, msg::RequestDecisionFinished,
    msg::PromptGuestRemoval, msg::RemoveGuest, msg::GuestRemoved, msg::CopyInviteLink, msg::EndBroadcast,
    msg::BroadcastStopped, msg::CloseRequested, msg::FocusChanged, msg::CloseStartupWindow,
    msg::WindowMovedOrResized, msg::WindowGeometryChanged, msg::PreviewTick, msg::PreviewStarted,
    msg::PreviewFrameLoaded, msg::StartupFrame, msg::UpdaterProgress, msg::RetryUpdate, msg::CloseApp,
    msg::VignetteFrame, msg::SetVignetteScale, msg::VignetteLoaded, msg::LoginTick, msg::DismissReady,
    msg::AnimationFrame, msg::SourceListMeasured, msg::ViewerRowMeasured, msg::DismissNotice>;

// Breaks the build when a message is added or removed, as a reminder to change the name table in
// messages.cpp at the same position.
static_assert(std::variant_size_v<Message> == 58);
// Keeps move-only members out of the messages; such values need a shared holder like CaptureHolder
// or StartHolder.
static_assert(std::is_copy_constructible_v<Message>);

// The variant's name, for logs and tests ("FocusChanged").
const char* message_name(const Message& m);

}  // namespace dc::control
