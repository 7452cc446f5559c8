// Encoder and quality choices, changes while live, pause results and the end of a broadcast.
#include "app/control/update.h"

#include "base/log.h"

namespace dc::control {
namespace {

// Both conditions matter: handlers below dereference app.live right after this test, and a
// broadcast that is ending still passes it until on_broadcast_stopped clears the state. That is
// why the apply and pause paths also check live.ending.
bool is_live(const App& app) { return app.phase == BroadcastPhase::Live && app.live.has_value(); }

// Makes a preset the user's saved choice. It runs at once while idle, but during a broadcast only
// after the publication has accepted the preset.
void select_quality(App& app, const quality::Quality& preset) {
  app.selected_quality = preset;
  app.quality_chosen = true;
  // The preview rate is an atomic, so the new value can be picked up by another thread without a
  // lock.
  app.preview_fps->store(preset.fps);
  app.settings.quality = preset.key();
  save_settings(app);
}

void set_encoder_options(App& app, bool vp8, bool gpu) {
  app.codec_vp8 = vp8;
  app.use_gpu = gpu;
  app.settings.codec = vp8 ? "vp8" : "h264";
  app.settings.use_gpu = gpu;
  save_settings(app);
}

// The pause state of the transmitted source follows a fresh status snapshot.
void refresh_status(LiveBroadcast& live) {
  // A missing publication and a publication with no snapshot yet both give none, which also clears
  // the paused state on the next line.
  live.status = live.publication ? live.publication->guests() : std::nullopt;
  live.source.paused = live.status ? live.status->paused : std::nullopt;
}

// Takes the result of the task started by apply_quality_change. The live and saved values change
// only on success; a failure keeps the old ones and leaves its text in quality_notice, which holds
// the panel open.
Command on_quality_change_finished(App& app, msg::QualityChangeFinished& m) {
  if (!is_live(app)) {
    close_change_panel_when_done(app);
    return {};
  }
  auto& live = *app.live;
  live.applying = false;
  live.quality_notice = m.error;
  if (m.error) {
    close_change_panel_when_done(app);
    return {};
  }
  Command report;
  std::string key = m.preset.key();
  // Compared before live.quality is overwritten below, since afterwards the keys would always
  // match. A change of codec or GPU use alone keeps the key and sends no report.
  if (key != live.quality.key() && app.ports.backend) {
    auto backend = app.ports.backend;
    auto stream = live.stream;
    // The task captures copies of the stream and key, so it does not touch the application state
    // while it runs.
    report = Command::task("report_quality", [backend, stream, key]() -> std::optional<Message> {
      backend->report_quality(stream, key);
      return std::nullopt;
    });
  }
  // The values come from the message, which echoes what was requested, and not from the pending
  // fields. They must be in place before close_change_panel_when_done compares pending with live.
  live.quality = m.preset;
  live.codec_vp8 = m.codec_vp8;
  live.use_gpu = m.use_gpu;
  apply_preset(live.source, m.preset);
  live.source.video_path = video_path_for(m.codec_vp8, m.use_gpu);
  live.status = live.publication ? live.publication->guests() : std::nullopt;
  select_quality(app, m.preset);
  set_encoder_options(app, m.codec_vp8, m.use_gpu);
  close_change_panel_when_done(app);
  return report;
}

Command on_source_change_finished(App& app, msg::SourceChangeFinished& m) {
  if (!is_live(app)) {
    close_change_panel_when_done(app);
    return {};
  }
  auto& live = *app.live;
  live.source_change_pending = false;
  live.source_notice = m.error;
  // The source is read back from the publication even after an error, so the state shows what is
  // really being sent. Only target and audio are copied; the other fields of live.source stay.
  if (live.publication) {
    TransmittedSource now = live.publication->source();
    live.source.target = now.target;
    live.source.audio = now.audio;
  }
  bool sends_sound = live.source.audio.kind == capture::AudioSource::Kind::Process;
  // The name travels through the task, but it is kept only if the publication really sends a
  // process's sound.
  live.audio_process_name = sends_sound ? m.process_name : std::nullopt;
  refresh_status(live);
  // The sound preference is saved only after a successful switch to a window. Going from a window
  // with sound to a screen gives sends_sound false, yet a saved true stays for the next window.
  if (!m.error && live.source.target.is_window() && app.settings.send_sound != sends_sound) {
    app.settings.send_sound = sends_sound;
    save_settings(app);
  }
  close_change_panel_when_done(app);
  return {};
}

// The source "Aplicar" would switch to, or none.
std::optional<TransmittedSource> wanted_source_change(const App& app, const LiveBroadcast& live) {
  // Builds the target from the selected row and starts with no sound. Sound is added only for a
  // window, with the sound option on and a window source of the same handle; otherwise the change
  // goes ahead silent.
  const auto& row = app.selection();
  if (!row) return std::nullopt;
  TransmittedSource wanted{row->target, capture::AudioSource::none()};
  if (row->target.is_window() && app.send_sound) {
    for (const auto& w : app.sources.window_sources)
      if (w.hwnd == row->target.hwnd) {
        wanted.audio = capture::AudioSource::process(w.pid);
        break;
      }
  }
  const auto& now = live.source;
  // The process id counts only when both sides send process sound. The same window with pid 400
  // now and pid 712 wanted is a change; two silent sources with the same target are not.
  bool same = wanted.target == now.target && wanted.audio.kind == now.audio.kind &&
              (wanted.audio.kind != capture::AudioSource::Kind::Process || wanted.audio.pid == now.audio.pid);
  // The paused field is an optional, so this asks whether any pause reason is present. While
  // paused, even the source already in use is returned as wanted.
  bool paused = live.status && live.status->paused;
  if (same && !paused) return std::nullopt;
  return wanted;
}

Command apply_source_change(App& app) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  // A source change and a pause exclude each other: each sets its own pending flag and refuses to
  // start while the other's is set. Both flags are cleared by the message their task returns.
  if (live.source_change_pending || live.pause_pending || live.ending) return {};
  auto wanted = wanted_source_change(app, live);
  if (!wanted) return {};
  // Looked up here, on the application state, and carried through the task to the finished
  // message, because the selection may have changed by then.
  std::optional<std::string> name;
  if (wanted->audio.kind == capture::AudioSource::Kind::Process)
    if (const auto* w = window_source_of_selection(app)) name = w->process_name;
  live.source_change_pending = true;
  live.source_notice.reset();
  // The shared pointer is copied into the task, so the publication stays alive even if app.live is
  // reset while switch_source blocks.
  auto publication = live.publication;
  auto target = wanted->target;
  auto audio = wanted->audio;
  return Command::task("change_source", [publication, target, audio, name]() -> std::optional<Message> {
    std::optional<std::string> error =
        publication ? publication->switch_source(target, audio) : std::optional<std::string>("a transmissão foi encerrada");
    if (error) return msg::SourceChangeFinished{name, "Não foi possível trocar o que é transmitido: " + *error};
    return msg::SourceChangeFinished{name, std::nullopt};
  });
}

// Compares the values that affect encoding and leaves the preset's key out. The codec and GPU
// flags are compared through the video path they lead to, so different flags with the same path
// count as equal.
bool same_encoding(const quality::Quality& a, bool a_vp8, bool a_gpu, const quality::Quality& b, bool b_vp8,
                   bool b_gpu) {
  bool presets = a.width == b.width && a.height == b.height && a.fps == b.fps && a.max_bitrate == b.max_bitrate &&
                 a.server_bitrate == b.server_bitrate && a.min_qp == b.min_qp && a.max_qp == b.max_qp;
  return presets && video_path_for(a_vp8, a_gpu) == video_path_for(b_vp8, b_gpu);
}

Command apply_quality_change(App& app) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  // One reconfiguration runs at a time. A source change or pause in progress does not block it.
  if (live.applying || live.ending) return {};
  if (same_encoding(live.pending_quality, live.pending_codec_vp8, live.pending_use_gpu, live.quality, live.codec_vp8,
                    live.use_gpu))
    return {};
  live.applying = true;
  live.quality_notice.reset();
  if (live.direct) live.direct->set_server_share(server_share(live.pending_quality));
  auto publication = live.publication;
  // Copies of the pending choice go to the task and come back in its message, so success is
  // recorded for exactly what was asked.
  auto preset = live.pending_quality;
  bool vp8 = live.pending_codec_vp8;
  bool gpu = live.pending_use_gpu;
  return Command::task("reconfigure_video", [publication, preset, vp8, gpu]() -> std::optional<Message> {
    std::optional<std::string> error = publication ? publication->reconfigure_video(preset, vp8, gpu)
                                                   : std::optional<std::string>("a transmissão foi encerrada");
    if (error) return msg::QualityChangeFinished{preset, vp8, gpu, "Não foi possível trocar: " + *error};
    return msg::QualityChangeFinished{preset, vp8, gpu, std::nullopt};
  });
}

// Asks for a pause or resume by the host. The paused state is not changed here; the PauseFinished
// handler reads it from a new snapshot of the publication.
Command set_paused(App& app, bool pause) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  if (live.pause_pending || live.source_change_pending || live.ending) return {};
  live.pause_pending = true;
  live.source_notice.reset();
  auto publication = live.publication;
  return Command::task(pause ? "pause" : "resume", [publication, pause]() -> std::optional<Message> {
    std::optional<std::string> error = publication ? publication->set_paused(PauseReason::Host, pause)
                                                   : std::optional<std::string>("a transmissão foi encerrada");
    if (!error) return msg::PauseFinished{};
    return msg::PauseFinished{std::string(pause ? "Não foi possível pausar: " : "Não foi possível continuar: ") + *error};
  });
}

}  // namespace

// Points the source list back at what is being transmitted. If the row is no longer listed, the
// earlier selection stays; for a screen, send_sound is left as it was.
void reselect_transmitted_source(App& app) {
  if (!is_live(app)) return;
  const auto& source = app.live->source;
  if (source.target.is_window()) {
    app.show_windows = true;
    for (const auto& row : app.sources.windows)
      if (row.target == source.target) {
        app.selected_window = row;
        break;
      }
    app.send_sound = source.audio.kind != capture::AudioSource::Kind::None;
  } else {
    app.show_windows = false;
    for (const auto& row : app.sources.screens)
      if (row.target == source.target) {
        app.selected_screen = row;
        break;
      }
  }
}

void change_panel_toggle(LiveBroadcast& live, bool open, Instant now) {
  live.change_panel_open = open;
  live.change_panel.retarget(open, now);
}

// Called after each finished change. With a source and a quality change running together, the
// first result finds the other's flag still set and returns, so the second one closes the panel.
void close_change_panel_when_done(App& app) {
  if (!is_live(app)) return;
  auto& live = *app.live;
  if (!live.change_panel_open || live.source_change_pending || live.applying) return;
  // An error notice keeps the panel open so that its text can be read.
  if (live.source_notice || live.quality_notice) return;
  if (!(live.pending_quality == live.quality) || live.pending_codec_vp8 != live.codec_vp8 ||
      live.pending_use_gpu != live.use_gpu)
    return;
  const auto& sel = app.selection();
  // The user may have picked another source while the task ran; the panel then stays open with
  // that unapplied choice.
  if (sel && !(sel->target == live.source.target)) return;
  if (live.source.target.is_window()) {
    bool sends = live.source.audio.kind != capture::AudioSource::Kind::None;
    if (sends != app.send_sound) return;
  }
  change_panel_toggle(live, false, app.now());
}

// An unknown id changes nothing. The id must not be a reference into pending itself, because
// erasing moves the elements while they are still being compared.
void forget_request(std::vector<backend::JoinRequest>& pending, const std::string& request_id) {
  std::erase_if(pending, [&](const backend::JoinRequest& r) { return r.id == request_id; });
}

Command end_broadcast(App& app, bool exit) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  // A repeated request to end is ignored, but an exit request still gets through while ending and
  // builds its own stop followed by the exit.
  if (live.ending && !exit) return {};
  if (!live.ending) {
    live.ending = true;
    // The closing animation is set up only when the application stays open.
    if (!exit) {
      VignettePlayback v;
      v.closing = true;
      v.generation = next_vignette_generation();
      app.vignette = std::move(v);
    }
  }
  if (live.direct) live.direct->shutdown();
  auto stopper = app.ports.stopper;
  auto backend = app.ports.backend;
  auto stream = live.stream;
  auto publication = live.publication;
  auto limit = app.stop_limit;
  Command stop = Command::task("stop_broadcast", [stopper, backend, stream, publication, limit]() -> std::optional<Message> {
    // The publication is stopped before the backend is told. A backend failure only adds text to
    // the result; the broadcast is reported as stopped either way.
    stop_publication_within(stopper, publication, limit,
                            "a parada da captura/sala demorou demais; seguindo com o encerramento");
    std::optional<std::string> failure;
    if (backend) failure = backend->end_stream(stream);
    if (!failure) return msg::BroadcastStopped{};
    return msg::BroadcastStopped{"A captura foi parada, mas o backend não confirmou o encerramento do convite: " +
                                 *failure};
  });
  if (!exit) return stop;
  return Command::chain({std::move(stop), Command::exit()});
}

// The live state is dropped only here, once the stop task has reported, and the application
// returns to source selection.
Command on_broadcast_stopped(App& app, std::optional<std::string> text) {
  app.live.reset();
  app.phase = BroadcastPhase::Idle;
  app.idle_notice = std::move(text);
  app.sources_refreshing = true;
  app.sources_listing = true;
  // Zero makes the preview forget the last frame it took, and the raised epoch lets frames loaded
  // for the earlier preview be told apart.
  app.preview_frame_generation = 0;
  app.preview_epoch += 1;
  app.preview_shown = false;
  app.preview_since = app.now();
  Command preview = restart_preview(app);
  return Command::batch({std::move(preview), list_sources(app)});
}

// An empty optional means the message does not belong to this group. A message that was handled
// but needs no further work returns an empty Command instead.
std::optional<Command> handle_live_group(App& app, Message& message) {
  const bool live = is_live(app);
  if (auto* m = std::get_if<msg::SetGpuMode>(&message)) {
    // While idle the choice is applied and saved at once; while live it only becomes pending until
    // ApplyChanges. In other phases, or while a change is being applied, it is dropped.
    if (app.phase == BroadcastPhase::Idle) set_encoder_options(app, app.codec_vp8, m->on);
    else if (live && !app.live->applying) {
      app.live->pending_use_gpu = m->on;
      app.live->quality_notice.reset();
    }
    return Command{};
  }
  if (auto* m = std::get_if<msg::SelectQuality>(&message)) {
    if (app.phase == BroadcastPhase::Idle) {
      select_quality(app, m->preset);
      return restart_preview(app);
    }
    if (live && !app.live->applying) {
      app.live->pending_quality = m->preset;
      app.live->quality_notice.reset();
    }
    return Command{};
  }
  if (auto* m = std::get_if<msg::ShowChangePanel>(&message)) {
    // Runs on closing as well as opening, so a selection that was never applied is discarded.
    reselect_transmitted_source(app);
    if (live) {
      auto& b = *app.live;
      change_panel_toggle(b, m->open, app.now());
      // During a reconfiguration the pending values must stay: resetting them to the old quality
      // would make them differ from the new one on success, and the panel would not close by
      // itself.
      if (!b.applying) {
        b.pending_quality = b.quality;
        b.pending_codec_vp8 = b.codec_vp8;
        b.pending_use_gpu = b.use_gpu;
        b.quality_notice.reset();
      }
      b.source_notice.reset();
    }
    return Command{};
  }
  // Both parts are tried, and each returns an empty Command when it has nothing to change or may
  // not start.
  if (std::holds_alternative<msg::ApplyChanges>(message))
    return Command::batch({apply_source_change(app), apply_quality_change(app)});
  if (std::holds_alternative<msg::Pause>(message)) return set_paused(app, true);
  if (std::holds_alternative<msg::Resume>(message)) return set_paused(app, false);
  if (auto* m = std::get_if<msg::QualityChangeFinished>(&message)) return on_quality_change_finished(app, *m);
  if (auto* m = std::get_if<msg::SourceChangeFinished>(&message)) return on_source_change_finished(app, *m);
  if (auto* m = std::get_if<msg::PauseFinished>(&message)) {
    if (!live) return Command{};
    app.live->pause_pending = false;
    app.live->source_notice = std::move(m->error);
    refresh_status(*app.live);
    return Command{};
  }
  return std::nullopt;
}

}  // namespace dc::control
