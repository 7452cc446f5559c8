// The application state: one value owned by the main thread, changed only by `update`.
#pragma once

#include "app/backend/records.h"
#include "app/control/eased.h"
#include "app/control/ports.h"
#include "app/control/types.h"
#include "app/quality.h"
#include "app/settings.h"
#include "base/clock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dc::backend {
struct BackendConfig;
}

namespace dc::control {

enum class Screen { SignedOut, WaitingForBrowser, Ready, Main };
enum class BroadcastPhase { Idle, Starting, Live };
// How much of the window a message changed: everything, only the preview picture's pixels, or nothing.
enum class Redraw { All, PreviewPicture, Nothing };

struct LoginFlow {
  std::string url;
  Instant started;
  bool copied = false;
  std::shared_ptr<AbortHandle> abort;
};

struct LoginSnapshot {
  std::string url;
  Instant started;
  bool copied = false;
  bool operator==(const LoginSnapshot&) const = default;
};

struct ScreenFade {
  Screen from = Screen::Main;
  Screen to = Screen::Main;
  Instant at;
  std::optional<LoginSnapshot> login;
};

struct VignettePlayback {
  bool closing = false;
  std::optional<double> scale;
  std::optional<double> last_position;
  std::optional<Instant> first_frame;
  std::optional<Instant> latest_frame;
  std::optional<Instant> leave;
  std::uint64_t generation = 0;
  std::uint64_t request_counter = 0;
  std::optional<std::uint64_t> shown_request;
  std::optional<Image> shown;
  std::uint8_t in_flight = 0;
  bool scale_asked = false;
};
// The next playback generation (process-wide, shared by the opening and closing playbacks).
std::uint64_t next_vignette_generation();

// The key a preview capture was asked for.
struct PreviewKey {
  capture::CaptureTarget target;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PreviewKey&) const = default;
};

struct SelectionIdentity {
  capture::CaptureTarget target;
  bool operator==(const SelectionIdentity&) const = default;
};

struct SelectionHighlight {
  bool found = false;
  std::size_t index = 0;
  std::optional<double> start_position;
  EasedFlag transition = EasedFlag::at_rest(true, milliseconds(180));
  std::optional<SelectionIdentity> last_identity;
  std::optional<std::size_t> change_index;
  std::optional<Instant> change_at;
};

struct ListTransition {
  enum class Phase { FadingOut, Entering, Done };
  Phase phase = Phase::Done;
  Instant began;
  float height_before = 0;
  float height_after = 0;
  bool windows_before = false;
};

struct RequestCard {
  std::string id;
  std::string name;
  std::string created_at;
  backend::JoinRequestStatus status = backend::JoinRequestStatus::Unknown;
  std::optional<bool> online;
  std::optional<backend::GuestPath> path;
  Instant appeared;
  std::optional<Instant> leaving;
};

struct ViewerRow {
  std::string identity;
  std::string name;
  EasedFlag prompt = EasedFlag::at_rest(false, milliseconds(220));
  Instant appeared;
  std::optional<Instant> leaving;
};

// A caption button whose width, accent, opacity and enabled state glide over 220 ms.
struct CaptionButton {
  struct Values {
    double width = 0, accent = 0, opacity = 0, enabled = 0;
    bool operator==(const Values&) const = default;
  };
  Values from;    // frozen at the last change
  Values target;
  std::string caption;
  bool accent = false;
  bool visible = true;
  bool enabled = true;
  Instant changed;
  Instant text_changed;
  // The values at `now`.
  Values current(Instant now) const;
};

// The event stream's state shown by the live panel.
struct StreamNotice {
  enum class Kind { Trouble, Unknown, Ended };
  Kind kind = Kind::Trouble;
  std::string text;
};

struct LiveBroadcast {
  backend::StreamInfo stream;
  std::shared_ptr<Publication> publication;
  std::shared_ptr<DirectConnections> direct;
  PublishSettings source;
  std::optional<std::string> audio_process_name;
  std::optional<PublisherStatus> status;
  quality::Quality quality;
  bool codec_vp8 = false;
  bool use_gpu = true;
  quality::Quality pending_quality;
  bool pending_codec_vp8 = false;
  bool pending_use_gpu = true;
  std::vector<backend::JoinRequest> pending_requests;
  std::vector<RequestCard> request_cards;
  std::vector<ViewerRow> viewer_rows;
  std::map<std::string, float> viewer_heights;
  std::set<std::string> removing_guests;
  std::optional<std::string> removal_prompt;
  std::optional<StreamNotice> stream_notice;
  std::optional<std::string> guest_notice;
  std::optional<std::string> source_notice;
  std::optional<std::string> quality_notice;
  bool applying = false;
  bool source_change_pending = false;
  bool pause_pending = false;
  bool change_panel_open = false;
  bool ending = false;
  std::uint8_t copied_ticks = 0;
  EasedFlag change_panel = EasedFlag::at_rest(false, milliseconds(220));
  CaptionButton pause_button;
  CaptionButton end_button;
  Instant started_at;
  bool republishing = false;
  std::optional<Instant> retry_at;
  std::optional<std::string> republish_error;
};

struct App {
  // Collaborators and time.
  Ports ports;
  const Clock* clock = &Clock::system();
  Instant now() const { return clock->now(); }

  // Start-up window and update check.
  WindowId startup_window = 0;
  // The icon every window carries (none when the toolkit refused it).
  std::optional<Image> window_icon;
  std::optional<UpdateStatus> update_status = UpdateStatus{};
  std::optional<Instant> startup_first_frame;
  std::optional<Instant> startup_last_frame;
  bool sources_listed_once = false;

  // Main window.
  std::optional<WindowId> main_window;
  std::optional<settings::WindowGeometry> window_geometry;
  bool main_window_focused = false;

  // Screens.
  Screen screen = Screen::Main;
  std::optional<ScreenFade> screen_fade;
  std::optional<LoginSnapshot> login_snapshot;
  std::optional<Instant> ready_since;
  std::optional<std::string> login_notice;

  // Sign-in and account.
  std::optional<LoginFlow> login;
  std::optional<backend::Session> session;
  std::shared_ptr<const backend::BackendConfig> backend;

  // Sources.
  bool show_windows = false;
  std::optional<SourceRow> selected_screen;
  std::optional<SourceRow> selected_window;
  SourceLists sources;
  bool sources_refreshing = true;
  bool sources_listing = true;
  bool send_sound = true;

  // Quality and encoder.
  quality::QualityTable quality_table = quality::builtin_table();
  quality::Quality selected_quality = quality::builtin_default_preset();
  bool quality_chosen = false;
  bool use_gpu = true;
  bool codec_vp8 = false;
  settings::Settings settings;
  std::shared_ptr<std::atomic<std::uint32_t>> preview_fps = std::make_shared<std::atomic<std::uint32_t>>(30);

  // Broadcast.
  BroadcastPhase phase = BroadcastPhase::Idle;
  std::optional<LiveBroadcast> live;  // exactly while Live
  bool close_after_start = false;
  // Longest wait for a publication to stop.
  Duration stop_limit = std::chrono::seconds(6);
  // No republish sooner than this after a failed one.
  Duration republish_retry = std::chrono::seconds(5);
  std::optional<std::string> idle_notice;
  std::optional<std::optional<std::string>> pending_stop_result;

  // Preview.
  std::unique_ptr<PreviewCapture> preview_capture;
  std::optional<PreviewKey> preview_key;
  std::uint64_t preview_generation = 0;
  std::shared_ptr<FrameSlot> preview_slot;
  std::optional<Image> preview_image;
  std::uint64_t preview_epoch = 0;
  std::uint64_t preview_frame_generation = 0;
  bool preview_loading = false;
  bool preview_shown = false;
  std::optional<Instant> preview_loaded_at;  // when the last preview frame came
  // What the last message changed on screen, for the shell's repaint.
  Redraw redraw = Redraw::All;
  std::optional<std::string> preview_error;
  std::optional<Instant> preview_since;

  // Animations and measured sizes (kept current by the post-step).
  EasedFlag kind_switch = EasedFlag::at_rest(false, milliseconds(180));
  EasedFlag sound_switch = EasedFlag::at_rest(true, milliseconds(180));
  EasedFlag gpu_switch = EasedFlag::at_rest(true, milliseconds(180));
  EasedFlag quality_marker = EasedFlag::at_rest(true, milliseconds(200));
  quality::Quality displayed_quality = quality::builtin_default_preset();
  std::optional<quality::Quality> previous_quality;
  struct Cell {
    double column = 0, row = 0;
    bool operator==(const Cell&) const = default;
  };
  std::optional<Cell> quality_marker_cell;
  SelectionHighlight selection_highlight;
  ListTransition list_transition;
  float list_height = 0;

  // Vignette.
  std::optional<VignettePlayback> vignette;

  // The selection of the shown kind.
  const std::optional<SourceRow>& selection() const { return show_windows ? selected_window : selected_screen; }
};

// The screen the state calls for.
Screen screen_of(const App& app);

}  // namespace dc::control
