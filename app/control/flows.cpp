// Starting a broadcast, the live tick and republishing, join requests and guests, the account refresh
// and the fetched quality table.
#include "app/backend/events.h"
#include "app/control/post_step.h"
#include "app/control/update.h"

#include "base/log.h"

#include <future>
#include <limits>
#include <thread>

namespace dc::control {
namespace {

constexpr const char* kLog = "app::ui";
constexpr const char* kAppLog = "app";

// Handlers dereference app.live after this check, so it requires the value as well as the phase.
bool is_live(const App& app) { return app.phase == BroadcastPhase::Live && app.live.has_value(); }

// The most recently opened window.
Command request_attention(const App& app) {
  // Before the main window exists, the request goes to the start-up window.
  if (app.main_window) return Command{Action{action::RequestAttention{*app.main_window}}};
  return Command{Action{action::RequestAttention{app.startup_window}}};
}

// Everything a start needs, copied at the click.
struct StartRequest {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Publisher> publisher;
  std::string token;
  PublishSettings settings;
  // Set together with process audio, so it stays empty when the broadcast has no sound.
  std::optional<std::string> process_name;
  quality::Quality quality;
  bool codec_vp8 = false;
  bool use_gpu = true;
  std::uint32_t p2p_min_pct = 50;
};

// Runs on the blocking pool and works from its copied request alone, without touching App. The
// order is fixed by the data: the stream must exist before direct connections can start, and the
// publisher needs both.
StartOutcome run_start(const StartRequest& r) {
  if (!r.backend || !r.publisher) return {StartOutcome::Failed{"erro interno ao iniciar a transmissão"}};
  auto created = r.backend->create_stream(r.token, r.quality.key());
  if (auto* failure = std::get_if<BackendFailure>(&created)) {
    // A 401 becomes its own outcome because the main thread answers it by signing out. A 409 shows
    // the failure's message field, while other failures show its text field.
    if (failure->status == 401) return {StartOutcome::SessionExpired{}};
    if (failure->status == 409) return {StartOutcome::Failed{failure->message}};
    return {StartOutcome::Failed{failure->text}};
  }
  auto stream = std::get<backend::StreamInfo>(std::move(created));
  // May be null, in which case the broadcast goes on without direct connections.
  std::shared_ptr<DirectConnections> direct = r.publisher->start_direct(stream, r.quality, r.p2p_min_pct);
  if (direct) dc::log::info(kLog, "conexão direta ligada");
  auto started = r.publisher->start(r.settings, std::nullopt, stream.livekit_url, stream.livekit_token, direct);
  if (auto* error = std::get_if<std::string>(&started)) {
    // Undoes the earlier steps, so a failed publish does not leave direct connections running or a
    // stream open on the backend.
    if (direct) direct->shutdown();
    (void)r.backend->end_stream(stream);
    return {StartOutcome::Failed{*error}};
  }
  StartOutcome::Started s;
  s.stream = std::move(stream);
  s.publication = std::get<std::shared_ptr<Publication>>(std::move(started));
  s.direct = std::move(direct);
  s.settings = r.settings;
  s.audio_process_name = r.process_name;
  s.quality = r.quality;
  s.codec_vp8 = r.codec_vp8;
  s.use_gpu = r.use_gpu;
  return {std::move(s)};
}

Command begin_broadcast(App& app) {
  // Ignores a repeated click: once the first one has moved the phase to Starting, a second returns
  // here.
  if (app.phase != BroadcastPhase::Idle || !app.session) return {};
  StartRequest r;
  r.token = app.session->token;
  const auto& selection = app.selection();
  // Returns before the phase changes, so the user can pick a source and try again.
  if (!selection) {
    app.idle_notice = "Escolha o que transmitir antes de iniciar.";
    return {};
  }
  r.settings.target = selection->target;
  // Silence is the default. It stays for a target that is not a window, for a window no longer in
  // the source list and when sound is switched off.
  r.settings.audio = capture::AudioSource::none();
  if (selection->target.is_window()) {
    for (const auto& w : app.sources.window_sources) {
      if (w.hwnd != selection->target.hwnd) continue;
      if (app.send_sound) {
        r.settings.audio = capture::AudioSource::process(w.pid);
        r.process_name = w.process_name;
      }
      break;
    }
  }
  app.idle_notice.reset();
  // Set on the main thread before the task is queued, which is what on_broadcast_started later
  // checks to know its result is still expected.
  app.phase = BroadcastPhase::Starting;
  VignettePlayback v;
  v.generation = next_vignette_generation();
  app.vignette = std::move(v);
  Command preview = restart_preview(app);
  apply_preset(r.settings, app.selected_quality);
  r.settings.video_path = video_path_for(app.codec_vp8, app.use_gpu);
  r.settings.paused.reset();
  r.settings.test_pattern.reset();
  r.quality = app.selected_quality;
  r.codec_vp8 = app.codec_vp8;
  r.use_gpu = app.use_gpu;
  r.p2p_min_pct = quality::plan_entry(app.quality_table);
  r.backend = app.ports.backend;
  r.publisher = app.ports.publisher;
  // The closure owns the whole request, with shared pointers to the ports, so later changes to App
  // cannot affect a start under way.
  Command start = Command::task("start_broadcast", [r = std::move(r)]() -> std::optional<Message> {
    return msg::BroadcastStarted{std::make_shared<StartHolder>(run_start(r))};
  });
  return Command::batch({std::move(preview), std::move(start)});
}

// Takes the result of run_start. Depending on the phase and outcome it discards a late start,
// returns to Idle with a notice, signs out, or moves everything into a new LiveBroadcast.
Command on_broadcast_started(App& app, StartHolder* holder) {
  std::optional<StartOutcome> taken = holder ? holder->take() : std::nullopt;
  if (app.phase != BroadcastPhase::Starting) {
    // Not waiting for a start: whatever it brought is let go in the background.
    if (taken) {
      if (auto* s = std::get_if<StartOutcome::Started>(&taken->result)) {
        // Direct connections are shut down here, while the stop that may take up to the limit goes
        // to a task. The stream is ended after that wait, whether or not the stop finished in
        // time.
        if (s->direct) s->direct->shutdown();
        auto stopper = app.ports.stopper;
        auto backend = app.ports.backend;
        auto limit = app.stop_limit;
        auto started = std::move(*s);
        return Command::task("stop_broadcast", [stopper, backend, limit, started]() -> std::optional<Message> {
          stop_publication_within(stopper, started.publication, limit, "a parada da captura/sala demorou demais; seguindo com o encerramento");
          if (backend) (void)backend->end_stream(started.stream);
          return std::nullopt;
        });
      }
    }
    return {};
  }
  // A null holder, or one with nothing in it, is treated as a failed start so that the phase
  // cannot stay at Starting.
  StartOutcome outcome = taken ? std::move(*taken) : StartOutcome{StartOutcome::Failed{"erro interno ao iniciar a transmissão"}};
  if (!std::holds_alternative<StartOutcome::Started>(outcome.result)) {
    app.phase = BroadcastPhase::Idle;
    // The user asked to close while the start was pending. The chain makes the exit wait until the
    // preview has stopped.
    if (app.close_after_start) return Command::chain({stop_preview(app), Command::exit()});
    if (std::holds_alternative<StartOutcome::SessionExpired>(outcome.result))
      return sign_out_locally(app, "Sua sessão terminou. Entre de novo para transmitir.");
    app.idle_notice = std::get<StartOutcome::Failed>(outcome.result).text;
    return restart_preview(app);
  }
  auto& started = std::get<StartOutcome::Started>(outcome.result);
  const Instant now = app.now();
  if (started.publication) {
    // Frames are requested from the new slot just while the main window has focus.
    if (auto slot = started.publication->preview_slot()) set_frames_wanted(*slot, app.main_window_focused);
  }
  // Frames now come from the publication's slot, so the generation remembered from the previous
  // one no longer applies.
  app.preview_frame_generation = 0;
  app.preview_epoch += 1;
  app.preview_shown = false;
  app.preview_since = now;
  LiveBroadcast live;
  live.stream = std::move(started.stream);
  live.publication = std::move(started.publication);
  live.direct = std::move(started.direct);
  live.source = std::move(started.settings);
  live.audio_process_name = std::move(started.audio_process_name);
  live.quality = started.quality;
  live.codec_vp8 = started.codec_vp8;
  live.use_gpu = started.use_gpu;
  // The pending choices begin equal to the running ones, so a new broadcast starts with no change
  // waiting.
  live.pending_quality = live.quality;
  live.pending_codec_vp8 = live.codec_vp8;
  live.pending_use_gpu = live.use_gpu;
  live.started_at = now;
  const TextMeasure* text = app.ports.text.get();
  live.pause_button = caption_button_new(text, "Pausar", false, true, true, now);
  live.end_button = caption_button_new(text, "Encerrar", false, true, true, now);
  app.live = std::move(live);
  app.phase = BroadcastPhase::Live;
  // A close requested during the start takes effect now. The live state has to be in place first,
  // because end_broadcast works on App and the new stream must be torn down.
  if (app.close_after_start) {
    app.close_after_start = false;
    return end_broadcast(app, true);
  }
  return {};
}

// Replaces a publication whose room was lost: stops the old one, asks for a new token, starts again.
struct RepublishRequest {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<PublicationStopper> stopper;
  backend::StreamInfo stream;
  std::shared_ptr<Publication> old;
  PublishSettings settings;
  std::shared_ptr<DirectConnections> direct;
  Duration stop_limit;
};

// Runs on the blocking pool. It keeps the stream and the direct connections and replaces the
// publication, returning either the new one or an error text for on_republished.
msg::RepublishFinished restart_publication(const RepublishRequest& r) {
  // Read before the stop below, while the old publication can still supply its picture for the new
  // one to start from.
  std::optional<StillFrame> still = r.old ? r.old->video_state() : std::nullopt;
  // The result is ignored on purpose of the flow: after a timeout the old stop carries on in its
  // own thread while the new publication starts.
  stop_publication_within(r.stopper, r.old, r.stop_limit, "a parada da publicação antiga demorou demais; seguindo",
                          kAppLog);
  // The original address and token remain in use when there is no backend or when renewal fails
  // for a reason other than 401 or 404.
  std::string url = r.stream.livekit_url;
  std::string token = r.stream.livekit_token;
  if (r.backend) {
    auto renewed = r.backend->renew_token(r.stream);
    if (auto* failure = std::get_if<BackendFailure>(&renewed)) {
      // These two statuses are taken to mean the stream is over, so no publish is attempted with
      // the old token.
      if (failure->status == 401 || failure->status == 404)
        return msg::RepublishFinished{"o backend encerrou a transmissão (" + failure->text + ")"};
      dc::log::warn(kAppLog, "sem token novo do backend ({}); tentando com o original", failure->text);
    } else {
      auto& t = std::get<backend::HostToken>(renewed);
      url = t.livekit_url;
      token = t.livekit_token;
    }
  }
  if (!r.publisher) return msg::RepublishFinished{std::string("erro interno ao publicar de novo")};
  auto started = r.publisher->start(r.settings, std::move(still), url, token, r.direct);
  if (auto* error = std::get_if<std::string>(&started)) return msg::RepublishFinished{*error};
  return msg::RepublishFinished{std::get<std::shared_ptr<Publication>>(std::move(started))};
}

// Stops an unwanted publication in the background, within the stop limit.
Command discard_publication(const App& app, std::shared_ptr<Publication> publication) {
  auto stopper = app.ports.stopper;
  auto limit = app.stop_limit;
  return Command::task("stop_publication", [stopper, publication, limit]() -> std::optional<Message> {
    stop_publication_within(stopper, publication, limit, "a parada da publicação antiga demorou demais; seguindo",
                            kAppLog);
    return std::nullopt;
  });
}

// Periodic work of a live broadcast: refreshes the status, calls for attention on a new pause and
// starts a republish when the room is lost.
Command live_tick(App& app) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  if (live.copied_ticks > 0) live.copied_ticks--;
  Command attention;
  // During a republish the status stays as it was, since the old publication is being stopped in
  // the background.
  if (!live.republishing) {
    // Read before the status is replaced, so that attention is asked for on the change alone. If
    // the pause goes from none to Source the window is flagged; on the next tick both are Source
    // and nothing happens.
    std::optional<PauseReason> before = live.status ? live.status->paused : std::nullopt;
    live.status = live.publication ? live.publication->guests() : std::nullopt;
    // Mirrored into the source settings because they are copied into a RepublishRequest, which
    // lets a new publication start with the same pause state.
    live.source.paused = live.status ? live.status->paused : std::nullopt;
    if (live.source.paused == PauseReason::Source && before != PauseReason::Source && !app.main_window_focused)
      attention = request_attention(app);
  }
  Command republish;
  const bool dropped = live.status && live.status->room.kind == RoomState::Kind::Disconnected;
  // The first drop has no retry time and is handled at once. After a failure, on_republished sets
  // one, and ticks before that moment do nothing.
  if (dropped && !live.ending && !live.republishing && (!live.retry_at || app.now() >= *live.retry_at)) {
    dc::log::warn(kLog, "a conexão com o LiveKit caiu; publicando de novo");
    // Set before the task is queued, otherwise the next tick would start a second republish.
    // on_republished clears it.
    live.republishing = true;
    RepublishRequest r{app.ports.backend, app.ports.publisher, app.ports.stopper, live.stream,
                       live.publication,  live.source,        live.direct,       app.stop_limit};
    republish = Command::task("restart_publication", [r = std::move(r)]() -> std::optional<Message> {
      return restart_publication(r);
    });
  }
  return Command::batch({std::move(attention), std::move(republish)});
}

Command on_republished(App& app, msg::RepublishFinished& m) {
  auto* fresh = std::get_if<std::shared_ptr<Publication>>(&m.result);
  // The broadcast ended while the task was running, so a publication that arrives now has no owner
  // and must be stopped.
  if (!is_live(app)) return fresh && *fresh ? discard_publication(app, std::move(*fresh)) : Command{};
  auto& live = *app.live;
  live.republishing = false;
  // An ending broadcast must not gain a new publication; the fresh one is stopped separately.
  if (live.ending) return fresh && *fresh ? discard_publication(app, std::move(*fresh)) : Command{};
  if (auto* error = std::get_if<std::string>(&m.result)) {
    live.republish_error = "Não foi possível reconectar: " + *error;
    // live.publication still holds the old one here, so a later tick can see the lost room again
    // and retry after this time.
    live.retry_at = app.now() + app.republish_retry;
    return {};
  }
  dc::log::info(kLog, "publicação reiniciada depois da queda");
  auto publication = std::move(*fresh);
  if (publication) {
    if (auto slot = publication->preview_slot()) set_frames_wanted(*slot, app.main_window_focused);
    // Replaces the Disconnected status right away instead of showing it until the next tick.
    live.status = publication->guests();
  }
  live.publication = std::move(publication);
  live.retry_at.reset();
  live.republish_error.reset();
  app.preview_frame_generation = 0;
  return {};
}

// Expects a live broadcast, which on_stream_event has checked. The list is the full current set,
// not a change to the previous one.
Command on_requests(App& app, const std::vector<backend::JoinRequest>& all) {
  auto& live = *app.live;
  Command presence;
  // When sync_requests returns true, the publication follows up in a task, away from the main
  // thread.
  if (live.direct && live.direct->sync_requests(all) && live.publication) {
    auto publication = live.publication;
    presence = Command::task("follow_server_presence", [publication]() -> std::optional<Message> {
      publication->follow_server_presence();
      return std::nullopt;
    });
  }
  std::vector<backend::JoinRequest> pending;
  for (const auto& r : all)
    if (r.status == backend::JoinRequestStatus::Pending) pending.push_back(r);
  // Something has arrived when a pending id was not in the previous list. From {a, b} to {b, c}
  // counts because of c; from {a, b} to {a} does not. Several new ids still play one sound.
  bool arrived = false;
  if (!pending.empty()) {
    if (live.pending_requests.empty()) {
      arrived = true;
    } else {
      for (const auto& r : pending) {
        bool known = std::any_of(live.pending_requests.begin(), live.pending_requests.end(),
                                 [&](const backend::JoinRequest& o) { return o.id == r.id; });
        if (!known) arrived = true;
      }
    }
  }
  // Replaced as a whole after the comparison above, so requests that are no longer pending
  // disappear.
  live.pending_requests = std::move(pending);
  // Receiving a list shows that events are coming through again, so an earlier notice is removed.
  live.stream_notice.reset();
  Command attention;
  if (arrived) {
    if (app.ports.sound) app.ports.sound->play_join_sound();
    if (!app.main_window_focused) attention = request_attention(app);
  }
  return Command::batch({std::move(presence), std::move(attention)});
}

// Events that arrive after the broadcast has ended are dropped. Each handled kind returns on its
// own, and an unmatched one yields no command.
Command on_stream_event(App& app, const backend::StreamEvent& event) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  using E = backend::StreamEvent;
  if (auto* r = std::get_if<E::Requests>(&event.item)) return on_requests(app, r->requests);
  if (auto* t = std::get_if<E::ConnectionTrouble>(&event.item)) {
    live.stream_notice = StreamNotice{StreamNotice::Kind::Trouble, t->text};
    return {};
  }
  if (auto* u = std::get_if<E::StreamUnknown>(&event.item)) {
    dc::log::warn(kLog, "o backend não reconhece mais a transmissão: {}", u->text);
    // The text goes to the log alone; the notice carries just its kind.
    live.stream_notice = StreamNotice{StreamNotice::Kind::Unknown, {}};
    return {};
  }
  if (auto* e = std::get_if<E::Ended>(&event.item)) {
    // Closes the direct connections but leaves the phase and the publication unchanged.
    if (live.direct) live.direct->shutdown();
    live.stream_notice = StreamNotice{StreamNotice::Kind::Ended, e->reason.value_or("")};
    return {};
  }
  if (auto* s = std::get_if<E::Signal>(&event.item)) {
    // Signals concern direct connections, so without them there is nothing to deliver to.
    if (!live.direct) return {};
    auto direct = live.direct;
    auto signal = s->signal;
    return Command::task("handle_signal", [direct, signal]() -> std::optional<Message> {
      direct->handle_signal(signal.request_id, signal.data);
      return std::nullopt;
    });
  }
  return {};
}

Command decide_join_request(App& app, const std::string& id, bool approve) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  // The request leaves the list before the backend answers. If the call fails, a later list that
  // still has it as pending brings it back through on_requests.
  forget_request(live.pending_requests, id);
  auto backend = app.ports.backend;
  auto stream = live.stream;
  return Command::task(approve ? "approve_request" : "reject_request",
                       [backend, stream, id, approve]() -> std::optional<Message> {
                         std::optional<std::string> error =
                             backend ? backend->request_action(stream, id, approve ? "approve" : "reject")
                                     : std::optional<std::string>("backend indisponível");
                         if (!error) return msg::RequestDecisionFinished{};
                         return msg::RequestDecisionFinished{std::string("Não foi possível ") +
                                                             (approve ? "aceitar" : "recusar") + " o pedido: " + *error};
                       });
}

Command request_guest_removal(App& app, const std::string& id) {
  if (!is_live(app)) return {};
  auto& live = *app.live;
  live.removal_prompt.reset();
  // The set guards against repeats: a second removal of the same guest finds the id already there
  // and sends nothing.
  if (!live.removing_guests.insert(id).second) return {};
  auto backend = app.ports.backend;
  auto stream = live.stream;
  return Command::task("remove_guest", [backend, stream, id]() -> std::optional<Message> {
    std::optional<std::string> error = backend ? backend->request_action(stream, id, "remove")
                                               : std::optional<std::string>("backend indisponível");
    // The id is returned on success and on failure, so the receiver knows which removal has
    // finished.
    if (!error) return msg::GuestRemoved{std::nullopt, id};
    return msg::GuestRemoved{"Não foi possível remover o convidado: " + *error, id};
  });
}

Command on_account_refreshed(App& app, msg::AccountRefreshed& m) {
  // Drops an answer that belongs to another session, for example when the user signed out and in
  // again while the request was running.
  if (!app.session || app.session->token != m.token) return {};
  if (std::holds_alternative<AccountUnauthorized>(m.result)) {
    // An expired session does not interrupt a broadcast that is starting or live; the answer is
    // ignored then.
    if (app.phase != BroadcastPhase::Idle) return {};
    return sign_out_locally(app, "Sua sessão terminou. Entre de novo.");
  }
  if (auto* error = std::get_if<std::string>(&m.result)) {
    dc::log::warn(kLog, "conta do backend indisponível, usando a guardada: {}", *error);
    return {};
  }
  auto& account = std::get<backend::Account>(m.result);
  // An identical account skips both the file write and the reapplied preset.
  if (account == app.session->account) return {};
  app.session->account = std::move(account);
  if (app.ports.files) app.ports.files->save_session(*app.session);
  return reapply_selected(app);
}

Command on_quality_table(App& app, const quality::QualityTable& table) {
  // When the fetched table equals the cached one, the selection is left untouched.
  if (table == app.quality_table) return {};
  app.quality_table = table;
  return reapply_selected(app);
}

}  // namespace

// Waits for a stop up to the limit and returns false if it is still running then. The stop is not
// cancelled; it continues on its own thread. With nothing to stop the answer is true.
bool stop_publication_within(std::shared_ptr<PublicationStopper> stopper, std::shared_ptr<Publication> publication,
                             Duration limit, const char* warning, const char* target) {
  if (!stopper || !publication) return true;
  // Shared with the thread because that thread may finish after this function has returned and
  // still needs the promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([stopper = std::move(stopper), publication = std::move(publication), done]() mutable {
    stopper->stop(publication);
    // Releases this thread's reference before signalling, so a caller that sees the stop finished
    // does not race with that release.
    publication.reset();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return true;
  dc::log::warn(target, "{}", warning);
  return false;
}

// Gives the server bitrate as thousandths of the maximum, from 1 to 1000. With a maximum of
// 8000000 and a server bitrate of 2000000 the result is 250.
std::uint64_t server_share(const quality::Quality& q) {
  const std::uint64_t max = q.max_bitrate;
  // A server bitrate of zero or above the maximum is replaced by the maximum, which normally gives
  // 1000.
  const std::uint64_t e = q.server_bitrate != 0 && q.server_bitrate <= max ? q.server_bitrate : max;
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of letting the multiplication wrap around.
  const std::uint64_t scaled = e > kTop / 1000 ? kTop : e * 1000;
  // The divisor is at least 1, so a maximum of 0 gives a share of 0, which the clamp raises to 1.
  const std::uint64_t share = scaled / std::max<std::uint64_t>(max, 1);
  return std::clamp<std::uint64_t>(share, 1, 1000);
}

Command fetch_account(const App& app) {
  if (!app.session || !app.ports.backend) return {};
  auto backend = app.ports.backend;
  std::string token = app.session->token;
  return Command::task("fetch_account", [backend, token]() -> std::optional<Message> {
    // The token travels with the answer so that on_account_refreshed can tell whether it still
    // matches the session.
    return msg::AccountRefreshed{backend->fetch_account(token), token};
  });
}

Command fetch_qualities(const App& app) {
  if (!app.ports.backend) return {};
  auto backend = app.ports.backend;
  return Command::task("fetch_qualities", [backend]() -> std::optional<Message> {
    // Held through a shared const pointer, so copying the message does not copy the table.
    return msg::QualityTableFetched{
        std::make_shared<const std::variant<quality::QualityTable, std::string>>(backend->fetch_qualities())};
  });
}

// Routes this group of messages to their handlers on App. A message of another kind, or one with a
// null payload, gives no command.
Command handle_flow(App& app, Message& message) {
  if (auto* m = std::get_if<msg::QualityTableFetched>(&message)) {
    if (!m->result) return {};
    if (auto* error = std::get_if<std::string>(m->result.get())) {
      // A failed fetch leaves the current table in use.
      dc::log::warn(kLog, "tabela de qualidade do backend indisponível: {}", *error);
      return {};
    }
    return on_quality_table(app, std::get<quality::QualityTable>(*m->result));
  }
  if (auto* m = std::get_if<msg::AccountRefreshed>(&message)) return on_account_refreshed(app, *m);
  if (auto* m = std::get_if<msg::BroadcastStarted>(&message)) return on_broadcast_started(app, m->outcome.get());
  if (std::holds_alternative<msg::StartBroadcast>(message)) return begin_broadcast(app);
  if (std::holds_alternative<msg::LiveTick>(message)) return live_tick(app);
  if (auto* m = std::get_if<msg::RepublishFinished>(&message)) return on_republished(app, *m);
  if (auto* m = std::get_if<msg::StreamEventReceived>(&message)) {
    if (!m->event) return {};
    return on_stream_event(app, *m->event);
  }
  if (auto* m = std::get_if<msg::Approve>(&message)) return decide_join_request(app, m->request_id, true);
  if (auto* m = std::get_if<msg::Reject>(&message)) return decide_join_request(app, m->request_id, false);
  if (auto* m = std::get_if<msg::RemoveGuest>(&message)) return request_guest_removal(app, m->request_id);
  return {};
}

}  // namespace dc::control
