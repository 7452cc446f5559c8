// The intro animation over the main window: frames, timing, scale and rendered frames.
#include "app/control/update.h"

#include <algorithm>

namespace dc::control {
namespace {

// Used twice: for the fade in, counted from the first frame, and for the fade out, counted from
// the moment leaving began.
constexpr Duration kFade = milliseconds(350);
// Counted from the first frame, so it includes the fade in. Leaving starts at 1350 ms at the
// earliest and then fades for 350 ms, so the vignette stays for at least 1700 ms.
constexpr Duration kShortest = milliseconds(1350);
constexpr Duration kPreviewWait = std::chrono::seconds(4);

// An unset preview_since counts as not having waited, whatever the time.
bool preview_waited_long_enough(const App& app) {
  return app.preview_since && app.now() - *app.preview_since >= kPreviewWait;
}

// The caller must have checked app.vignette, which is dereferenced at once. The task captures the
// renderer and two numbers by value and nothing of App; its answer comes back as VignetteLoaded
// and is matched by those numbers.
Command request_frame(App& app) {
  auto& v = *app.vignette;
  if (!app.ports.vignette) return {};
  auto render = app.ports.vignette->request_frame(v);
  if (!render) return {};
  std::uint64_t generation = v.generation;
  std::uint64_t number = v.request_counter++;
  // Stops counting at 255 instead of going past it.
  if (v.in_flight < 255) v.in_flight++;
  return Command::task("vignette_frame", [render, generation, number]() -> std::optional<Message> {
    return msg::VignetteLoaded{generation, number, render()};
  });
}

// One tick of the playback: record the time, deliver a held stop result, decide on leaving, drop
// the vignette once it has faded out, or else ask for the next frame. The order matters, since
// each step reads what the one before it changed.
Command on_vignette_frame(App& app, Instant at) {
  if (!app.vignette) return {};
  std::vector<Command> tasks;
  auto& v0 = *app.vignette;
  if (!v0.first_frame) v0.first_frame = at;
  v0.latest_frame = at;
  // Copied now because it is still needed after app.vignette has been reset.
  const bool closing = v0.closing;

  // A stop result that arrives early is held until the fade in is complete. It is moved out and
  // cleared before the handler runs, so it is delivered once.
  if (vignette_faded_in(v0) && app.pending_stop_result) {
    std::optional<std::string> result = std::move(*app.pending_stop_result);
    app.pending_stop_result.reset();
    tasks.push_back(on_broadcast_stopped(app, std::move(result)));
  }
  // Evaluated after the stop result, so a phase changed by that handler counts in this same tick.
  // The vignette is also looked up again below instead of through v0.
  bool ready = vignette_content_ready(app, closing);
  if (app.vignette) {
    vignette_start_leaving(app, *app.vignette, ready);
    if (vignette_faded_out(*app.vignette)) {
      app.vignette.reset();
      // Only a vignette that is not closing brings a minimized transmitted window back to the
      // front.
      if (!closing) {
        if (auto window = minimized_transmitted_window(app); window && app.ports.sources)
          app.ports.sources->bring_to_front(*window);
      }
    }
  }
  if (app.vignette) {
    auto& v = *app.vignette;
    if (!v.scale_asked) {
      // Set before the answer arrives, so later ticks do not repeat the query. The answer returns
      // as SetVignetteScale.
      v.scale_asked = true;
      if (app.main_window) {
        tasks.push_back(Action{action::QueryScale{*app.main_window, [](double s) -> Message {
                                                     return msg::SetVignetteScale{s};
                                                   }}});
      } else {
        v.scale = 1.0;
      }
    }
    tasks.push_back(request_frame(app));
  }
  return Command::batch(std::move(tasks));
}

}  // namespace

// The exact opposite of vignette_faded_in: a playback without any frame yet counts as still fading
// in.
bool vignette_fading_in(const VignettePlayback& v) {
  return !v.first_frame || !v.latest_frame || *v.latest_frame - *v.first_frame < kFade;
}

bool vignette_faded_in(const VignettePlayback& v) {
  return v.first_frame && v.latest_frame && *v.latest_frame - *v.first_frame >= kFade;
}

bool vignette_faded_out(const VignettePlayback& v) {
  return v.leave && v.latest_frame && *v.latest_frame - *v.leave >= kFade;
}

// Sets leave at most once, and only when the content is ready and the shortest time has passed.
// While a frame position is known, it also waits for the last frame; without a renderer or a
// position it leaves straight away.
void vignette_start_leaving(const App& app, VignettePlayback& v, bool ready) {
  if (!ready || v.leave || !v.first_frame || !v.latest_frame) return;
  if (*v.latest_frame - *v.first_frame < kShortest) return;
  std::optional<VignetteFrames::Position> pos;
  if (app.ports.vignette) pos = app.ports.vignette->frame_at(v);
  if (!pos || pos->frame >= pos->last_frame) v.leave = v.latest_frame;
}

std::optional<capture::WindowHandle> minimized_transmitted_window(const App& app) {
  if (app.phase != BroadcastPhase::Live || !app.live) return std::nullopt;
  const auto& target = app.live->source.target;
  if (!target.is_window() || !app.ports.sources) return std::nullopt;
  if (!app.ports.sources->is_minimized(target.hwnd)) return std::nullopt;
  return target.hwnd;
}

// When closing, the broadcast must be Idle first; then the vignette waits for the preview only if
// one can be expected and the main window has focus. Both branches give up that wait after
// kPreviewWait, counted from preview_since.
bool vignette_content_ready(const App& app, bool closing) {
  if (closing) {
    if (app.phase != BroadcastPhase::Idle) return false;
    if (!app.session || !app.selection() || app.preview_error || app.preview_shown || !app.main_window_focused)
      return true;
    return preview_waited_long_enough(app);
  }
  switch (app.phase) {
    case BroadcastPhase::Idle: return true;
    case BroadcastPhase::Starting: return false;
    case BroadcastPhase::Live:
      if (app.preview_shown || !app.main_window_focused || preview_waited_long_enough(app)) return true;
      return minimized_transmitted_window(app).has_value();
  }
  return false;
}

// Renders may finish out of order. If request 8 is shown and 7 arrives later, 8 >= 7 drops it. An
// answer from another generation is ignored before it can touch in_flight, while an empty image
// still lowers the count.
void accept_vignette_frame(VignettePlayback& v, std::uint64_t generation, std::uint64_t request,
                           std::optional<Image> image) {
  if (generation != v.generation) return;
  if (v.in_flight > 0) v.in_flight--;
  if (!image) return;
  if (v.shown_request && *v.shown_request >= request) return;
  v.shown = std::move(image);
  v.shown_request = request;
}

// Returns nullopt for a message of another group, and an empty Command for one that was handled
// with nothing left to do.
std::optional<Command> handle_vignette_group(App& app, Message& message) {
  if (auto* m = std::get_if<msg::VignetteFrame>(&message)) return on_vignette_frame(app, m->at);
  if (auto* m = std::get_if<msg::SetVignetteScale>(&message)) {
    // Keeps the scale within 0.5 to 4.0, so a reported 5.0 becomes 4.0.
    if (app.vignette) app.vignette->scale = std::clamp(m->scale, 0.5, 4.0);
    return Command{};
  }
  if (auto* m = std::get_if<msg::VignetteLoaded>(&message)) {
    if (app.vignette) accept_vignette_frame(*app.vignette, m->generation, m->request, std::move(m->image));
    return Command{};
  }
  return std::nullopt;
}

}  // namespace dc::control
