/*
 * Applies one message at a time to the application state and returns the command to run
 * afterwards. `update` handles sign-in, notices and small live changes itself and passes other
 * messages through the handler groups; in either case the post-step follows before the command is
 * returned. Slow work such as completing a login or revoking a session goes into tasks, which
 * capture copies instead of `App` and report back, if at all, with another message.
 */
#include "app/control/update.h"

#include "app/control/post_step.h"
#include "base/log.h"

#include <type_traits>

namespace dc::control {
namespace {

constexpr const char* kLog = "app::ui";

// Merges several lambdas into one visitor. A lambda taking an exact message type wins over the
// generic `auto&` one, which therefore only receives messages without a handler of their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Command on_login_finished(App& app, msg::LoginFinished& m) {
  // The flow is cleared on success and failure alike, which ends the login timer and lets
  // `begin_login` run again.
  app.login.reset();
  if (auto* error = std::get_if<std::string>(&m.result)) {
    app.login_notice = "Não foi possível entrar: " + *error;
    return {};
  }
  auto& session = std::get<backend::Session>(m.result);
  dc::log::info(kLog, "sessão iniciada (conta {})", session.account.id);
  // Saving and logging read the session, so both must come before it is moved into `app`.
  if (app.ports.files) app.ports.files->save_session(session);
  app.session = std::move(session);
  app.login_notice.reset();
  app.ready_since = app.now();
  return reapply_selected(app);
}

Command begin_login(App& app) {
  // Only one login can be in progress, and none starts while a session exists.
  if (app.login || app.session || !app.ports.login) return {};
  auto started = app.ports.login->begin();
  if (auto* error = std::get_if<std::string>(&started)) {
    app.login_notice = "Não foi possível iniciar o login: " + *error;
    return {};
  }
  auto& s = std::get<LoginStarter::Started>(started);
  app.login = LoginFlow{s.url, app.now(), false, s.abort};
  app.login_notice.reset();
  auto complete = std::move(s.complete);
  // The flow in `app` and the task share this handle, which is how `CancelLogin` reaches the
  // running task.
  auto abort = s.abort;
  return Command::task("complete_login", [complete, abort]() -> std::optional<Message> {
    if (!complete) return std::nullopt;
    auto result = complete();
    // Checked after `complete` returns: a cancelled login sends no message, so it can neither sign
    // the user in nor clear a newer flow.
    if (abort && abort->aborted()) return std::nullopt;
    return msg::LoginFinished{std::move(result)};
  });
}

Command on_sign_out(App& app) {
  // Signing out is ignored while a broadcast is starting or live.
  if (app.phase != BroadcastPhase::Idle) return {};
  Command revoke;
  if (app.session && app.ports.backend) {
    auto backend = app.ports.backend;
    // The token is copied here because `sign_out_locally` destroys the session before the task
    // needs it.
    std::string token = app.session->token;
    revoke = Command::task("revoke_session", [backend, token]() -> std::optional<Message> {
      backend->revoke_session(token);
      return std::nullopt;
    });
  }
  return Command::batch({std::move(revoke), sign_out_locally(app, std::nullopt)});
}

// The first group that recognises the message ends the search; `handle_flow` takes whatever is
// left, so it must come last.
Command handle_message_group(App& app, Message& message) {
  if (auto c = handle_window_group(app, message)) return std::move(*c);
  if (auto c = handle_preview_group(app, message)) return std::move(*c);
  if (auto c = handle_vignette_group(app, message)) return std::move(*c);
  if (auto c = handle_live_group(app, message)) return std::move(*c);
  return handle_flow(app, message);
}

}  // namespace

Command sign_out_locally(App& app, std::optional<std::string> notice) {
  app.session.reset();
  app.ready_since.reset();
  if (app.ports.files) app.ports.files->clear_session();
  // Passing no notice clears the previous one, as `on_sign_out` does.
  app.login_notice = std::move(notice);
  app.idle_notice.reset();
  return restart_preview(app);
}

Command reapply_selected(App& app) {
  app.selected_quality = quality::reselect(app.quality_table, app.selected_quality, app.quality_chosen);
  // When idle, the new frame rate is stored in the shared atomic before the preview restarts.
  // While a broadcast is starting, only the selected quality changes.
  if (app.phase == BroadcastPhase::Idle) {
    app.preview_fps->store(app.selected_quality.fps);
    return restart_preview(app);
  }
  // Refreshes the pending choice from the table entry with the same key, leaving it alone if the
  // key is gone or a change is being applied. The quality in use, `live->quality`, is not touched
  // here.
  if (app.phase == BroadcastPhase::Live && app.live && !app.live->applying) {
    if (auto same = quality::find_by_key(app.quality_table, app.live->pending_quality.key()))
      app.live->pending_quality = *same;
  }
  return {};
}

void dismiss_notice(App& app, NoticeSlot slot) {
  switch (slot) {
    case NoticeSlot::LoginScreen: app.login_notice.reset(); return;
    case NoticeSlot::IdleError: app.idle_notice.reset(); return;
    default: break;
  }
  // The remaining slots live inside the broadcast, so without one there is nothing to clear.
  if (app.phase != BroadcastPhase::Live || !app.live) return;
  if (slot == NoticeSlot::GuestAction) app.live->guest_notice.reset();
  if (slot == NoticeSlot::SourceChange) app.live->source_notice.reset();
  if (slot == NoticeSlot::QualityChange) app.live->quality_notice.reset();
}

void save_settings(App& app) {
  if (app.ports.files) app.ports.files->save_settings(app.settings);
}

Command update(App& app, Message message) {
  // Computed once, before any handler runs; the handlers below rely on it before dereferencing
  // `app.live`.
  const bool live = app.phase == BroadcastPhase::Live && app.live.has_value();
  // Reset for every message, so a narrower redraw from the previous one does not carry over.
  app.redraw = Redraw::All;
  Command command = std::visit(
      Overloaded{
          [&](msg::StartLogin&) -> Command { return begin_login(app); },
          [&](msg::LoginFinished& m) -> Command { return on_login_finished(app, m); },
          [&](msg::CancelLogin&) -> Command {
            // Moving out of an optional leaves it engaged, hence the explicit `reset` below;
            // without it the login would still look active.
            if (auto flow = std::move(app.login)) {
              app.login.reset();
              if (flow->abort) flow->abort->abort();
            }
            return {};
          },
          [&](msg::CopyLoginUrl&) -> Command {
            if (!app.login) return {};
            app.login->copied = true;
            return Command::clipboard(app.login->url);
          },
          [&](msg::ReopenBrowser&) -> Command {
            if (!app.login || !app.ports.backend) return {};
            auto backend = app.ports.backend;
            std::string url = app.login->url;
            return Command::task("open_browser", [backend, url]() -> std::optional<Message> {
              backend->open_browser(url);
              return std::nullopt;
            });
          },
          [&](msg::SignOut&) -> Command { return on_sign_out(app); },
          [&](msg::RequestDecisionFinished& m) -> Command {
            if (live) app.live->guest_notice = std::move(m.error);
            return {};
          },
          [&](msg::PromptGuestRemoval& m) -> Command {
            if (live) app.live->removal_prompt = std::move(m.request_id);
            return {};
          },
          [&](msg::GuestRemoved& m) -> Command {
            if (live && m.error) {
              // Only a failed removal takes the guest out of `removing_guests` here; a success
              // changes nothing in this handler.
              app.live->removing_guests.erase(m.request_id);
              app.live->guest_notice = std::move(m.error);
            }
            return {};
          },
          [&](msg::CopyInviteLink&) -> Command {
            if (!live) return {};
            app.live->copied_ticks = 3;
            return Command::clipboard(app.live->stream.invite_url);
          },
          [&](msg::EndBroadcast&) -> Command { return end_broadcast(app, false); },
          [&](msg::BroadcastStopped& m) -> Command {
            // A stop that finishes during the vignette's fade-in is parked. The outer optional
            // says a result is waiting, the inner one whether it carries a text.
            if (app.vignette && vignette_fading_in(*app.vignette)) {
              app.pending_stop_result = std::move(m.text);
              return {};
            }
            return on_broadcast_stopped(app, std::move(m.text));
          },
          [&](msg::LoginTick&) -> Command { return {}; },
          [&](msg::AnimationFrame&) -> Command { return {}; },
          [&](msg::DismissReady&) -> Command {
            app.ready_since.reset();
            return {};
          },
          [&](msg::SourceListMeasured& m) -> Command {
            app.list_height = m.height;
            auto& t = app.list_transition;
            // The first 90 ms belong to the fade-out: a measurement at 60 ms only updates
            // `list_height`, while one at 120 ms also moves the phase to `Entering` and records
            // the new height.
            if (t.phase != ListTransition::Phase::Done && app.now() - t.began >= milliseconds(90)) {
              t.phase = ListTransition::Phase::Entering;
              t.height_after = m.height;
            }
            return {};
          },
          [&](msg::ViewerRowMeasured& m) -> Command {
            if (live) app.live->viewer_heights[m.request_id] = m.height;
            return {};
          },
          [&](msg::DismissNotice& m) -> Command {
            dismiss_notice(app, m.slot);
            return {};
          },
          [&](auto&) -> Command { return handle_message_group(app, message); },
      },
      message);
  // Returns inside the handlers leave only their lambda, so this line is still reached. That is
  // why `LoginTick` and `AnimationFrame` can have empty handlers and still advance what the
  // post-step maintains.
  post_step(app);
  return command;
}

}  // namespace dc::control
