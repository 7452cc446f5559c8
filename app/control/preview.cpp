// Sources and preview: listings, the choice of screen and window, the preview capture and its frames.
#include "app/control/update.h"

#include "base/log.h"

#include <exception>

namespace dc::control {
namespace {

constexpr const char* kLog = "app::ui";
// No preview frame for this long: the frames have stopped.
constexpr Duration kFramesStopped = milliseconds(250);

bool same_identity(const capture::CaptureTarget& a, const capture::CaptureTarget& b) { return a == b; }

// Focus is stored before restart_preview reads it: losing it while Idle stops the capture, and
// regaining it starts one again if a source is selected and a session exists. Events of other
// windows are ignored.
Command on_focus_changed(App& app, const msg::FocusChanged& m) {
  if (!app.main_window || m.window != *app.main_window) return {};
  app.main_window_focused = m.focused;
  if (app.preview_slot) set_frames_wanted(*app.preview_slot, m.focused);
  if (app.phase == BroadcastPhase::Live && app.live && app.live->publication) {
    if (auto slot = app.live->publication->preview_slot()) set_frames_wanted(*slot, m.focused);
  }
  Command listing = m.focused ? relist_on_focus(app) : Command{};
  Command preview = restart_preview(app);
  return Command::batch({std::move(preview), std::move(listing)});
}

void on_frame_loaded(App& app, msg::PreviewFrameLoaded& m) {
  // Cleared before the early return below, because load_preview_frame refuses to start while it is
  // set; a stale picture or a failed load must release it too.
  app.preview_loading = false;
  if (auto* image = std::get_if<Image>(&m.result)) {
    // The epoch moves on when the preview turns to another target, so a picture loaded for the
    // former one is dropped here.
    if (m.epoch != app.preview_epoch) return;
    // A picture of the size already shown changes only its own pixels on screen.
    const auto& old = app.preview_image;
    if (app.preview_shown && old && old->width == image->width && old->height == image->height)
      app.redraw = Redraw::PreviewPicture;
    app.preview_image = std::move(*image);
    app.preview_loaded_at = app.now();
    app.preview_shown = true;
    return;
  }
  dc::log::warn(kLog, "prévia: falha ao carregar o quadro: {}", std::get<std::string>(m.result));
}

Command on_preview_started(App& app, msg::PreviewStarted& m) {
  // Taken before the generation check, so that a capture arriving too late is owned here and can
  // be stopped through drop_capture.
  std::unique_ptr<PreviewCapture> capture = m.capture ? m.capture->take() : nullptr;
  if (m.generation != app.preview_generation) return drop_capture(std::move(capture));
  app.preview_error = std::move(m.error);
  // The old capture, if any, is stopped off the main thread too.
  Command old = drop_capture(std::move(app.preview_capture));
  app.preview_capture = std::move(capture);
  return old;
}

}  // namespace

// The turned-on mark is set on the change from off to on; asking again while frames are already
// wanted does not repeat it.
void set_frames_wanted(FrameSlot& slot, bool on) {
  bool was = slot.wanted();
  slot.set_wanted(on);
  if (on && !was) slot.set_turned_on();
}

Command list_sources(App& app) {
  auto lister = app.ports.lister;
  if (!lister) return {};
  // The task holds its own copy of the lister and does not touch App. An exception becomes empty
  // lists with one error, so SourcesListed still arrives and its handler can clear the listing
  // flags.
  return Command::task("list_sources", [lister]() -> std::optional<Message> {
    auto lists = std::make_shared<SourceLists>();
    try {
      *lists = lister->list();
    } catch (const std::exception& e) {
      *lists = SourceLists{};
      lists->errors.push_back(std::string("Falha ao listar as fontes: ") + e.what());
    }
    return msg::SourcesListed{std::move(lists)};
  });
}

// The new row is returned rather than the previous one, so title and icon follow the latest
// listing. A source that has vanished gives way to the first row, and an empty list to no
// selection.
std::optional<SourceRow> reselect_source(const std::optional<SourceRow>& previous, const std::vector<SourceRow>& rows) {
  if (previous) {
    for (const auto& row : rows)
      if (same_identity(row.target, previous->target)) return row;
  }
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// A listing that failed arrives as an empty list and so clears the matching selection. Its errors
// become the notice, one per line, while Idle; in other phases they are not shown there.
void on_sources_listed(App& app, const SourceLists& lists) {
  app.selected_screen = reselect_source(app.selected_screen, lists.screens);
  app.selected_window = reselect_source(app.selected_window, lists.windows);
  if (app.phase == BroadcastPhase::Idle && !lists.errors.empty()) {
    std::string joined;
    for (const auto& e : lists.errors) {
      if (!joined.empty()) joined += '\n';
      joined += e;
    }
    app.idle_notice = std::move(joined);
  }
  app.sources = lists;
}

Command relist_on_focus(App& app) {
  // One listing at a time is enough for focus changes, and none is begun while a broadcast is
  // starting.
  if (app.sources_listing || app.phase == BroadcastPhase::Starting) return {};
  app.sources_listing = true;
  return list_sources(app);
}

// The result points into app.sources, which the next listing replaces, so it must not be kept
// across messages.
const capture::WindowSource* window_source_of_selection(const App& app) {
  const auto& sel = app.selection();
  if (!sel || !sel->target.is_window()) return nullptr;
  for (const auto& w : app.sources.window_sources)
    if (w.hwnd == sel->target.hwnd) return &w;
  return nullptr;
}

Command drop_capture(std::unique_ptr<PreviewCapture> capture) {
  if (!capture) return {};
  // The task owns the capture; destroying it joins the capture thread on the blocking pool.
  auto held = std::make_shared<std::unique_ptr<PreviewCapture>>(std::move(capture));
  // The shared holder lets copies of the lambda refer to one capture, and reset destroys it inside
  // the task whatever copies remain.
  return Task{"stop_preview", [held](TaskContext&) { held->reset(); }, true};
}

Command stop_preview(App& app) { return drop_capture(std::move(app.preview_capture)); }

// Derives the key the preview should have and acts when it differs from the current one, so
// callers can invoke it after any change that might matter. No key is wanted outside Idle, without
// focus, session or selection.
Command restart_preview(App& app) {
  std::optional<PreviewKey> wanted;
  const auto& sel = app.selection();
  if (sel && app.phase == BroadcastPhase::Idle && app.main_window_focused && app.session)
    wanted = PreviewKey{sel->target, app.selected_quality.width, app.selected_quality.height};
  if (!wanted && !app.preview_key) return {};
  if (wanted == app.preview_key) return {};

  std::optional<PreviewKey> previous = app.preview_key;
  app.preview_key = wanted;
  // Makes the result of a start still under way stale: on_preview_started compares this number and
  // drops that capture.
  app.preview_generation += 1;
  app.preview_error.reset();
  Command stop = stop_preview(app);

  // Going from 1280x720 to 1920x1080 on the same screen keeps the old picture until new frames
  // come. Another target clears it, and so does a return from having no key, even to the same
  // target; losing the key alone leaves the picture in place.
  if (wanted && (!previous || !(previous->target == wanted->target))) {
    if (app.preview_slot) app.preview_slot->clear();
    app.preview_image.reset();
    app.preview_epoch += 1;
  }
  if (!wanted || !app.ports.previews) return stop;

  auto previews = app.ports.previews;
  auto fps = app.preview_fps;
  auto slot = app.preview_slot;
  std::uint64_t generation = app.preview_generation;
  PreviewKey key = *wanted;
  // Everything is captured by value, since the task must not reach into App. A returned error and
  // an exception both end up in started.error, and the generation tells the handler which start
  // this answers.
  Command start = Command::task("start_preview", [=]() -> std::optional<Message> {
    msg::PreviewStarted started;
    started.generation = generation;
    try {
      auto result = previews->start(key.target, key.width, key.height, fps, slot);
      if (auto* capture = std::get_if<std::unique_ptr<PreviewCapture>>(&result)) {
        started.capture = std::make_shared<CaptureHolder>(std::move(*capture));
      } else {
        started.error = "Não foi possível mostrar a prévia: " + std::get<std::string>(result);
      }
    } catch (const std::exception& e) {
      started.error = std::string("Não foi possível mostrar a prévia: ") + e.what();
    }
    return started;
  });
  return Command::batch({std::move(stop), std::move(start)});
}

// At most one load is under way, guarded by preview_loading until PreviewFrameLoaded comes back.
// While Live with a publication, frames come from its slot instead of the idle one.
Command load_preview_frame(App& app) {
  if (app.preview_loading) return {};
  std::shared_ptr<FrameSlot> slot = app.preview_slot;
  if (app.phase == BroadcastPhase::Live && app.live && app.live->publication) slot = app.live->publication->preview_slot();
  if (!slot) return {};
  auto frame = slot->latest(app.preview_frame_generation);
  if (!frame) return {};
  app.preview_frame_generation = frame->generation;
  app.preview_loading = true;
  // Recorded now, so that a change of target during the load is noticed when the picture arrives.
  std::uint64_t epoch = app.preview_epoch;
  Image image{frame->rgba, frame->width, frame->height, next_image_id(), true};
  return Command::task("load_preview_frame", [epoch, image]() -> std::optional<Message> {
    return msg::PreviewFrameLoaded{epoch, image};
  });
}

// An empty optional means the message belongs to another group; an empty Command means it was
// handled and nothing has to run.
std::optional<Command> handle_preview_group(App& app, Message& message) {
  if (std::holds_alternative<msg::RefreshSources>(message)) {
    app.sources_refreshing = true;
    app.sources_listing = true;
    return list_sources(app);
  }
  if (auto* m = std::get_if<msg::SourcesListed>(&message)) {
    if (app.update_status) app.sources_listed_once = true;
    app.sources_refreshing = false;
    app.sources_listing = false;
    if (m->lists) on_sources_listed(app, *m->lists);
    // The listing may have changed the selection, so the preview key is checked again.
    return restart_preview(app);
  }
  if (auto* m = std::get_if<msg::SelectSourceKind>(&message)) {
    app.show_windows = m->windows;
    return restart_preview(app);
  }
  if (auto* m = std::get_if<msg::SelectScreen>(&message)) {
    app.selected_screen = m->row;
    return restart_preview(app);
  }
  if (auto* m = std::get_if<msg::SelectWindow>(&message)) {
    app.selected_window = m->row;
    return restart_preview(app);
  }
  if (auto* m = std::get_if<msg::SetSendSound>(&message)) {
    app.send_sound = m->on;
    // The choice is saved while Idle and when it differs from the stored one; during a broadcast
    // it changes the running state alone.
    if (app.phase == BroadcastPhase::Idle && app.settings.send_sound != m->on) {
      app.settings.send_sound = m->on;
      save_settings(app);
    }
    return Command{};
  }
  if (auto* m = std::get_if<msg::FocusChanged>(&message)) return on_focus_changed(app, *m);
  if (std::holds_alternative<msg::PreviewTick>(message)) {
    if (!app.main_window_focused) return Command{};
    // While frames flow, a tick shows nothing itself: each loaded frame repaints its picture. Once they stop
    // (a minimised window, say), ticks repaint the window.
    Command load = load_preview_frame(app);
    // With the last frame loaded 100 ms ago the tick redraws nothing; at 300 ms, with no load
    // under way, the redraw request is left as it was.
    const bool flowing = app.preview_loaded_at && app.now() - *app.preview_loaded_at < kFramesStopped;
    if (!load.none() || app.preview_loading || flowing) app.redraw = Redraw::Nothing;
    return load;
  }
  if (auto* m = std::get_if<msg::PreviewStarted>(&message)) return on_preview_started(app, *m);
  if (auto* m = std::get_if<msg::PreviewFrameLoaded>(&message)) {
    on_frame_loaded(app, *m);
    return Command{};
  }
  return std::nullopt;
}

}  // namespace dc::control
