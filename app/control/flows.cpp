// Sign-in, start, live tick, join requests and republishing: the parts of those flows that the update
// loop owns itself. Their tasks join once the publication, the manager and the screens are wired in.
#include "app/control/post_step.h"
#include "app/control/update.h"

#include "base/log.h"

namespace dc::control {
namespace {

constexpr const char* kLog = "app::ui";

bool is_live(const App& app) { return app.phase == BroadcastPhase::Live && app.live.has_value(); }

Command on_broadcast_started(App& app, const BroadcastStart& start) {
  if (app.phase != BroadcastPhase::Starting) return {};
  if (auto* error = std::get_if<std::string>(&start.result)) {
    app.phase = BroadcastPhase::Idle;
    app.idle_notice = *error;
    if (app.close_after_start) return Command::chain({stop_preview(app), Command::exit()});
    return restart_preview(app);
  }
  const auto& started = std::get<BroadcastStart::Started>(start.result);
  const Instant now = app.now();
  LiveBroadcast live;
  live.stream = started.stream;
  live.publication = started.publication;
  live.direct = started.direct;
  live.source = started.settings;
  live.audio_process_name = started.audio_process_name;
  live.quality = app.selected_quality;
  live.codec_vp8 = app.codec_vp8;
  live.use_gpu = app.use_gpu;
  live.pending_quality = live.quality;
  live.pending_codec_vp8 = live.codec_vp8;
  live.pending_use_gpu = live.use_gpu;
  live.started_at = now;
  const TextMeasure* text = app.ports.text.get();
  live.pause_button = caption_button_new(text, "Pausar", false, true, true, now);
  live.end_button = caption_button_new(text, "Encerrar", false, true, true, now);
  app.live = std::move(live);
  app.phase = BroadcastPhase::Live;
  app.preview_frame_generation = 0;
  app.preview_epoch += 1;
  app.preview_shown = false;
  app.preview_since = now;
  if (app.live->publication) {
    if (auto slot = app.live->publication->preview_slot()) set_frames_wanted(*slot, app.main_window_focused);
  }
  if (app.close_after_start) {
    app.close_after_start = false;
    return end_broadcast(app, true);
  }
  return {};
}

}  // namespace

Command handle_flow(App& app, Message& message) {
  if (auto* m = std::get_if<msg::QualityTableFetched>(&message)) {
    if (!m->result) return {};
    if (auto* error = std::get_if<std::string>(m->result.get())) {
      dc::log::warn(kLog, "tabela de qualidade do backend indisponível: {}", *error);
      return {};
    }
    app.quality_table = std::get<quality::QualityTable>(*m->result);
    return reapply_selected(app);
  }
  if (auto* m = std::get_if<msg::BroadcastStarted>(&message)) {
    if (!m->result) return {};
    return on_broadcast_started(app, *m->result);
  }
  if (std::holds_alternative<msg::StartBroadcast>(message)) {
    if (app.phase == BroadcastPhase::Idle && !app.selection())
      app.idle_notice = "Escolha o que transmitir antes de iniciar.";
    return {};
  }
  if (std::holds_alternative<msg::LiveTick>(message)) {
    if (!is_live(app)) return {};
    auto& live = *app.live;
    if (live.copied_ticks > 0) live.copied_ticks--;
    if (live.publication) live.status = live.publication->guests();
    if (live.status) live.source.paused = live.status->paused;
    return {};
  }
  if (auto* m = std::get_if<msg::Approve>(&message)) {
    if (is_live(app)) forget_request(app.live->pending_requests, m->request_id);
    return {};
  }
  if (auto* m = std::get_if<msg::Reject>(&message)) {
    if (is_live(app)) forget_request(app.live->pending_requests, m->request_id);
    return {};
  }
  if (auto* m = std::get_if<msg::RemoveGuest>(&message)) {
    if (!is_live(app)) return {};
    app.live->removing_guests.insert(m->request_id);
    app.live->removal_prompt.reset();
    return {};
  }
  // AccountRefreshed, ApplyChanges, Pause, Resume, StreamEventReceived and RepublishFinished
  // need the sign-in, publication and event-stream wiring; until then they change nothing.
  return {};
}

}  // namespace dc::control
