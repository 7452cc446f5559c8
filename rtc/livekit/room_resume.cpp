// The room client: losing and resuming the signalling connection, joining anew, leaving.
#include "rtc/livekit/room_core.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "base/log.h"
#include "rtc/factory.h"

namespace dc::rtc::livekit {
using namespace detail;

// Takes a room whose signalling socket has failed back to a working session, or ends it for good.
// signal_lost() retires the old socket and starts resume(), which retries until a deadline: it
// either resumes the same session or, if the server demands it, joins anew through apply_rejoin().
// Both ways end in attach() on the new socket, and a final failure ends in finish(), which close()
// also uses. The flags resuming_ and closing_ keep these paths from overlapping, and generation_
// tells current callbacks from those of a replaced socket.
void RoomCore::signal_lost(uint64_t generation, const std::string& why, bool rejoin) {
  if (generation != generation_ || closing_ || resuming_ || state() == ConnectionState::Disconnected) return;
  // The read, write and ping loops compare their own generation with this one, so the old socket's
  // loops stop at their next check.
  ++generation_;
  if (ws_) ws_->abort();
  ws_.reset();
  // A write_loop of an older generation leaves this flag alone, so it has to be cleared here. out_
  // is kept: what is queued goes out once attach() kicks the writer.
  writing_ = false;
  resuming_ = true;
  if (rejoin)
    log::warn(kLog, "o servidor pediu uma nova entrada na sala ({})", why);
  else
    log::warn(kLog, "sinalização perdida ({}); retomando a sessão", why);
  set_state(ConnectionState::Reconnecting);
  emit(Reconnecting{});
  asio::co_spawn(strand_, resume(rejoin), asio::detached);
}

// Rebuilds the room from a fresh join answer. An empty Status means success; resume() treats an
// error as final and does not try again. The order matters: state first, then new peer
// connections, then the socket, then the tracks, whose confirmations arrive through the read loop.
awaitable<Status> RoomCore::apply_rejoin(const std::shared_ptr<WebSocket>& ws, const pb::JoinResponse& join,
                                         Clock::time_point deadline) {
  // The old session is gone on the server: new connections, and every track published anew.
  std::vector<Published> old;
  std::vector<RoomEvent> events;
  {
    std::lock_guard lock(mutex_);
    // Copied before the map is cleared, because the entries still supply the track, the options
    // and the old sid for publishing again.
    for (auto& [sid, p] : published_) old.push_back(p);
    published_.clear();
    room_name_ = join.room().name();
    room_sid_ = join.room().sid();
    local_ = to_info(join.participant());
    local_version_ = join.participant().version();
    // The old and new participant lists are compared by identity. With ana and bia known and bia
    // and caio in the join answer, ana yields a disconnect, caio a connect, and bia no event.
    std::map<std::string, ParticipantInfo> now;
    for (const auto& p : join.other_participants())
      if (p.state() != pb::ParticipantInfo::DISCONNECTED) now[p.identity()] = to_info(p);
    for (const auto& [identity, info] : remotes_)
      if (!now.count(identity)) {
        ParticipantDisconnected e;
        e.participant = info;
        events.emplace_back(std::move(e));
      }
    for (const auto& [identity, info] : now)
      if (!remotes_.count(identity)) {
        ParticipantConnected e;
        e.participant = info;
        events.emplace_back(std::move(e));
      }
    remotes_ = now;
    remote_versions_.clear();
    for (const auto& p : join.other_participants()) remote_versions_[p.identity()] = p.version();
  }
  // Emitted once the mutex is released, departures before arrivals.
  for (auto& e : events) emit(std::move(e));
  if (publisher_) publisher_->close();
  if (subscriber_) subscriber_->close();
  // The new publisher connection has not negotiated yet; resume() reads this flag to decide on an
  // ICE restart.
  publisher_negotiated_ = false;
  // These candidates were meant for the closed connections and would otherwise be flushed into the
  // new ones.
  early_candidates_[0].clear();
  early_candidates_[1].clear();
  // A negative value becomes 0, which ping_loop() takes as "switched off".
  ping_interval_ = std::chrono::seconds(std::max(0, join.ping_interval()));
  ping_timeout_ = std::chrono::seconds(std::max(0, join.ping_timeout()));
  if (auto failed = setup_peer_connections(join.ice_servers(),
                                           join.client_configuration().force_relay() == pb::ENABLED)) {
    ws->abort();
    co_return failed;
  }
  // Only now may messages be read: an offer from the server must find the new subscriber
  // connection, not the closed one.
  attach(ws);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The wait is at least 1 ms even when the deadline has passed: with 300 ms overrun, left is -300
  // and the lock still gets one short try. The lock is held over the whole loop, so no other
  // publication comes between the tracks.
  if (!co_await lock_publisher(std::max(left, std::chrono::milliseconds(1))))
    co_return Status("outra publicação não terminou a tempo");
  for (auto& entry : old) {
    auto track = entry.publication->track;
    auto again = co_await publish_locked(track, entry.publication->options);
    // One track that fails is logged and left out; the rejoin itself still succeeds.
    if (!again) {
      log::warn(kLog, "trilha \"{}\" não foi publicada de novo: {}", track->name(), again.error());
      continue;
    }
    LocalTrackRepublished e;
    // The old sid lets a listener match the new publication to the one it knew.
    e.old_sid = entry.publication->sid;
    e.publication = again.value();
    e.participant = local_info();
    e.track = track;
    emit(std::move(e));
  }
  unlock_publisher();
  co_return Status();
}

// Each pass opens a socket, reads the first message and then resumes or rejoins. A continue means
// another try, a break means giving up through finish() below, and a return means the outcome is
// already settled. Since close() may run during any suspension, closing_ is checked again after
// the waits.
awaitable<void> RoomCore::resume(bool rejoin) {
  auto self = shared_from_this();
  auto deadline = Clock::now() + options_.resume_timeout;
  std::string last_error = "tempo esgotado";
  int attempt = 0;
  while (!closing_ && Clock::now() < deadline) {
    if (attempt++ > 0) {
      // The first try starts at once. The second waits 500 ms because attempt is already 2, the
      // third 750 ms, and from the eighth on the pause stays at 2000 ms.
      asio::steady_timer pause(strand_, std::chrono::milliseconds(std::min(2000, 250 * attempt)));
      co_await pause.async_wait(use_tuple);
      if (closing_) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    WebSocketOptions ws_options;
    ws_options.ca_file = options_.ca_file;
    // One connection attempt may not outlast the whole resume: with 3 s left and a 10 s connect
    // time-out, it gets 3 s.
    ws_options.timeout = std::min(left, options_.connect_timeout);
    // Built anew on each pass, since rejoin can turn true on the way and a rejoin must not ask for
    // the old session.
    std::string t = target(!rejoin);
    auto ws = co_await WebSocket::connect(strand_, url_, t, ws_options);
    if (closing_) {
      if (ws) ws.value()->abort();
      break;
    }
    if (!ws) {
      last_error = ws.error();
      log::debug(kLog, "retomada falhou: {}", last_error);
      // The server refused the credentials, so the same request would be refused again.
      if (absl::StrContains(last_error, "HTTP 401") || absl::StrContains(last_error, "HTTP 403")) break;
      continue;
    }
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto first = co_await read_first(ws.value(), std::max(left, std::chrono::milliseconds(1)));
    if (closing_) {
      ws.value()->abort();
      break;
    }
    if (!first) {
      ws.value()->abort();
      last_error = first.error();
      continue;
    }
    if (first.value().has_leave()) {
      ws.value()->abort();
      const auto& leave = first.value().leave();
      auto reason = reason_from_number(leave.reason());
      // Only a refused resume may turn into a rejoin. A leave in answer to a rejoin, or one with
      // another action, ends the room with the server's reason.
      if (!rejoin && leave.action() == pb::LeaveRequest::RECONNECT) {
        log::info(kLog, "o servidor recusou a retomada ({}); entrando de novo na sala", reason_name(reason));
        rejoin = true;
        // The rejoin is a new kind of request, so it starts without a pause; the deadline stays
        // the same.
        attempt = 0;
        continue;
      }
      log::warn(kLog, "o servidor recusou a volta à sala: {}", reason_name(reason));
      resuming_ = false;
      co_await finish(reason, false, false);
      co_return;
    }
    if (rejoin) {
      if (!first.value().has_join()) {
        ws.value()->abort();
        last_error = "o servidor não respondeu com a entrada na sala";
        continue;
      }
      auto applied = co_await apply_rejoin(ws.value(), first.value().join(), deadline);
      // finish() has already taken over the teardown, so nothing more may be changed or emitted
      // here.
      if (closing_) co_return;
      if (applied) {
        last_error = *applied;
        break;
      }
    } else {
      if (!first.value().has_reconnect()) {
        ws.value()->abort();
        last_error = "o servidor não confirmou a retomada";
        continue;
      }
      const auto& reconnect = first.value().reconnect();
      // New ICE servers go in before the restart below, so that its gathering uses them.
      apply_ice_servers(reconnect.ice_servers(), reconnect.client_configuration().force_relay() == pb::ENABLED);
      // The socket must be attached before negotiating, because the server's answer is delivered
      // by read_loop().
      attach(ws.value());
      // As the official clients do: the publisher connection restarts ICE after every resume (the server
      // may have lost the path even where ours still looks connected).
      if (publisher_negotiated_) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!co_await lock_publisher(std::max(left, std::chrono::milliseconds(1)))) {
          last_error = "outra publicação não terminou a tempo";
          break;
        }
        auto restarted = co_await negotiate_publisher(true);
        unlock_publisher();
        if (restarted) {
          last_error = *restarted;
          log::warn(kLog, "reinício de ICE falhou: {}", last_error);
          if (closing_) co_return;
          break;
        }
      }
    }
    if (closing_) co_return;
    // Cleared before the room is reported as connected, so that the next loss is no longer ignored
    // by signal_lost().
    resuming_ = false;
    set_state(ConnectionState::Connected);
    log::info(kLog, "{}", rejoin ? "de volta à sala" : "sessão retomada");
    emit(Reconnected{});
    co_return;
  }
  resuming_ = false;
  if (closing_) co_return;
  log::warn(kLog, "não foi possível voltar à sala: {}", last_error);
  co_await finish(DisconnectReason::ConnectionTimeout, false, false);
}

// The one way to the disconnected state. The first caller sets closing_ and later calls return at
// once, so the teardown and its event happen once.
awaitable<void> RoomCore::finish(DisconnectReason reason, bool send_leave, bool wait_close) {
  if (closing_) co_return;
  closing_ = true;
  auto self = shared_from_this();
  if (send_leave && ws_) {
    pb::SignalRequest request;
    auto* leave = request.mutable_leave();
    leave->set_can_reconnect(false);
    leave->set_reason(static_cast<pb::DisconnectReason>(reason));
    leave->set_action(pb::LeaveRequest::DISCONNECT);
    send(request);
  }
  auto ws = ws_;
  if (ws) {
    // Let the writer send what is queued (the leave), then close politely.
    asio::steady_timer poll(strand_);
    auto until = Clock::now() + std::chrono::seconds(2);
    // Waits at most 2 s for the queue to empty. The generation must not change before this, or
    // write_loop() would stop with the leave still queued.
    while ((writing_ || !out_.empty()) && Clock::now() < until) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(use_tuple);
    }
  }
  ++generation_;
  ws_.reset();
  out_.clear();
  if (ws) {
    // Without wait_close the closing runs on its own, and the captured pointer keeps the socket
    // alive until it is done.
    if (wait_close)
      co_await ws->close();
    else
      asio::co_spawn(strand_, [ws]() -> awaitable<void> { co_await ws->close(); }, asio::detached);
  }
  // Cancelling a timer completes its outstanding waits, so coroutines waiting for a track, an
  // attribute change, an answer or the publisher lock need not sit out their time-outs.
  for (auto& [cid, p] : pending_tracks_) p->timer.cancel();
  for (auto& [id, r] : pending_attributes_) r.pending->timer.cancel();
  if (pending_answer_) pending_answer_->timer.cancel();
  for (auto& w : publisher_waiters_) w->timer.cancel();
  if (publisher_) publisher_->close();
  if (subscriber_) subscriber_->close();
  {
    std::lock_guard lock(mutex_);
    // The state is stored before the event is queued, so a listener does not get Disconnected
    // ahead of the state.
    state_ = ConnectionState::Disconnected;
  }
  log::warn(kLog, "desconectado da sala: {}", reason_name(reason));
  Disconnected event;
  event.reason = reason;
  emit(event);
}

// Leaves at the user's wish: the server is told and the socket's closing is awaited. A room
// already closed or closing gives an error Status.
awaitable<Status> RoomCore::close(DisconnectReason reason) {
  auto self = shared_from_this();
  if (closing_ || state() == ConnectionState::Disconnected) co_return Status("a sala já está fechada");
  co_await finish(reason, true, true);
  co_return Status();
}

}  // namespace dc::rtc::livekit
