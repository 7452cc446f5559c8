// The update logic: the only code that changes `App`, one message at a time, on the main thread.
#pragma once

#include "app/control/command.h"
#include "app/control/messages.h"
#include "app/control/state.h"

namespace dc::control {

// Changes the state for one message and returns what the shell should run; the post-step always runs.
Command update(App& app, Message message);

// Helpers shared by the handler groups.
void dismiss_notice(App& app, NoticeSlot slot);
void reselect_transmitted_source(App& app);
void close_change_panel_when_done(App& app);
void track_window_geometry(App& app, bool maximized, const WindowChange& change);
Command relist_on_focus(App& app);
const capture::WindowSource* window_source_of_selection(const App& app);
void change_panel_toggle(LiveBroadcast& live, bool open, Instant now);
void forget_request(std::vector<backend::JoinRequest>& pending, const std::string& request_id);
void accept_vignette_frame(VignettePlayback& v, std::uint64_t generation, std::uint64_t request,
                           std::optional<Image> image);
void save_settings(App& app);

// Sources and preview.
Command list_sources(App& app);
void on_sources_listed(App& app, const SourceLists& lists);
std::optional<SourceRow> reselect_source(const std::optional<SourceRow>& previous, const std::vector<SourceRow>& rows);
Command restart_preview(App& app);
Command stop_preview(App& app);
Command drop_capture(std::unique_ptr<PreviewCapture> capture);
Command load_preview_frame(App& app);

// Broadcast end.
Command end_broadcast(App& app, bool exit);
Command on_broadcast_stopped(App& app, std::optional<std::string> text);

// Vignette timing.
bool vignette_fading_in(const VignettePlayback& v);
bool vignette_faded_in(const VignettePlayback& v);
bool vignette_faded_out(const VignettePlayback& v);
void vignette_start_leaving(const App& app, VignettePlayback& v, bool ready);
bool vignette_content_ready(const App& app, bool closing);
std::optional<capture::WindowHandle> minimized_transmitted_window(const App& app);

// Window settings of the main window for the stored geometry; saving the geometry into the settings.
// A saved position is restored only when the 32-px strip along the window's top lies on a monitor.
WindowSettings main_window_settings(const std::optional<settings::WindowGeometry>& geometry,
                                    const Displays* displays = nullptr);
// The strip along the top of a saved window, in physical pixels at `scale` (at least 1).
PixelRect title_strip(float x, float y, float width, double scale);
// The update check as a task delivering `UpdaterProgress`.
Command start_updater(const App& app);
void save_window_geometry(App& app);
bool ready_for_main_window(const App& app);

// Stops a publication on its own thread and waits at most `limit`; logs `warning` when the wait ran out.
bool stop_publication_within(std::shared_ptr<PublicationStopper> stopper, std::shared_ptr<Publication> publication,
                             Duration limit, const char* warning, const char* target = "app");

// Start-up tasks: the account refresh and the quality-table fetch.
Command fetch_account(const App& app);
Command fetch_qualities(const App& app);

// Forgets the session (file included), shows `notice` on the signed-out screen and restarts the preview.
Command sign_out_locally(App& app, std::optional<std::string> notice);

// Quality reapplied after the table or the account changed.
Command reapply_selected(App& app);

// Handler groups: each returns none when the message is not one of its own.
std::optional<Command> handle_window_group(App& app, Message& message);
std::optional<Command> handle_preview_group(App& app, Message& message);
std::optional<Command> handle_vignette_group(App& app, Message& message);
std::optional<Command> handle_live_group(App& app, Message& message);
// The flows whose rules come with the screens still to be built (sign-in, start, live tick, requests…).
Command handle_flow(App& app, Message& message);

}  // namespace dc::control
