// The room client: joining, the signalling connection, and the server's messages.
#include "rtc/livekit/room_core.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "base/log.h"
#include "rtc/factory.h"

namespace dc::rtc::livekit {
using namespace detail;

// Enters a room and then runs its signalling over one WebSocket. join() connects, requires a join
// answer as the first message, builds the publisher and subscriber connections and calls attach(),
// which starts the read and ping loops. read_loop() passes each parsed message to handle(), one at
// a time, while outgoing requests gather in out_ and are drained by a single write_loop(). Each
// loop carries the generation it was started with and ends when generation_ moves on. The
// participant maps change under mutex_, and the resulting events are emitted after it is released.
std::string RoomCore::target(bool reconnect) const {
  std::string t = url_.path + "/rtc?access_token=" + url_encode(token_) +
                  "&auto_subscribe=" + (options_.auto_subscribe ? "1" : "0") +
                  "&adaptive_stream=" + (options_.adaptive_stream ? "1" : "0") +
                  fmt::format("&protocol={}&sdk=cpp&version={}", kProtocol, kSdkVersion);
  // The sid names the session to resume, so local_ must still hold the participant of the lost
  // connection.
  if (reconnect) t += "&reconnect=1&sid=" + url_encode(local_info().sid);
  return t;
}

// A full event queue costs the event: it is logged and dropped.
void RoomCore::emit(RoomEvent event) {
  if (!events_.push(std::move(event)))
    log::warn(kLog, "evento da sala descartado: fila de eventos cheia");
}

// Only queues the bytes, so it may be called while there is no socket; they then wait in out_ for
// the next attach().
void RoomCore::send(const pb::SignalRequest& request) {
  std::string bytes;
  request.SerializeToString(&bytes);
  out_.push_back(std::move(bytes));
  kick_writer();
}

// writing_ allows one write_loop() at a time, which keeps messages in order and stops two writes
// from overlapping on the socket.
void RoomCore::kick_writer() {
  if (writing_ || !ws_ || out_.empty()) return;
  writing_ = true;
  asio::co_spawn(strand_, write_loop(ws_, generation_), asio::detached);
}

// Sends until the queue is empty, then ends; the next send() starts a new loop. The generation is
// checked before each message, so a retired loop takes nothing more from the queue its successor
// shares.
awaitable<void> RoomCore::write_loop(std::shared_ptr<WebSocket> ws, uint64_t generation) {
  auto self = shared_from_this();
  while (generation == generation_ && !out_.empty()) {
    // Taken out of the queue before the write, because out_ can grow or be cleared while the
    // coroutine is suspended.
    std::string bytes = std::move(out_.front());
    out_.pop_front();
    auto status = co_await ws->write(bytes);
    // A Status that tests true carries an error text.
    if (status) {
      signal_lost(generation, *status);
      break;
    }
  }
  // If the generation has moved on, the flag belongs to the new socket's loop, and clearing it
  // would let a second writer start.
  if (generation == generation_) writing_ = false;
}

// Makes ws the current socket. The generation is raised before the loops start, so they take the
// new number and loops of the previous socket stop.
void RoomCore::attach(std::shared_ptr<WebSocket> ws) {
  ws_ = std::move(ws);
  ++generation_;
  writing_ = false;
  // Otherwise ping_loop() would count the silence of the outage against the new connection and
  // drop it at once.
  last_message_ = Clock::now();
  asio::co_spawn(strand_, read_loop(ws_, generation_), asio::detached);
  asio::co_spawn(strand_, ping_loop(generation_), asio::detached);
  // Sends what was queued while there was no socket.
  kick_writer();
}

// Reads the single message that decides a join or resume. It is called before attach(), so no
// read_loop() competes for the socket.
awaitable<Result<pb::SignalResponse>> RoomCore::read_first(const std::shared_ptr<WebSocket>& ws,
                                                                std::chrono::milliseconds timeout) {
  using R = Result<pb::SignalResponse>;
  // The socket is aborted when the time-out passes first.
  auto guard = std::make_shared<asio::steady_timer>(strand_, timeout);
  std::weak_ptr<WebSocket> weak = ws;
  // Aborting makes the read fail like any other error; the flag tells a time-out from a failure of
  // the socket itself. It is shared because the timer's handler may run after this coroutine has
  // ended.
  auto expired = std::make_shared<bool>(false);
  guard->async_wait([weak, expired](error_code ec) {
    // A cancelled timer reports an error here, so a message that came in time leaves the socket
    // alone.
    if (ec) return;
    *expired = true;
    if (auto w = weak.lock()) w->abort();
  });
  auto message = co_await ws->read();
  guard->cancel();
  if (!message) {
    if (*expired) co_return R::failure("o servidor não respondeu em " + seconds_text(timeout));
    co_return R::failure(message.error());
  }
  pb::SignalResponse response;
  if (!response.ParseFromString(message.value())) co_return R::failure("resposta inválida do servidor");
  co_return response;
}

// Translates the server's ICE list for both peer connections. Entries without URLs are left out,
// so the resulting list may be empty even if the server sent entries.
PeerConnectionConfig RoomCore::pc_config(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                                         bool force_relay) const {
  PeerConnectionConfig config;
  for (const auto& s : servers) {
    if (s.urls().empty()) continue;
    IceServer server;
    server.urls.assign(s.urls().begin(), s.urls().end());
    server.username = s.username();
    server.credential = s.credential();
    config.ice_servers.push_back(std::move(server));
  }
  config.gather_continually = true;
  config.relay_only = force_relay;
  return config;
}

// Creates the publisher and the subscriber from the same configuration. The callbacks hold the
// room weakly: the room owns the connections, and a strong pointer would keep both alive in a
// cycle.
Status RoomCore::setup_peer_connections(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                                        bool force_relay) {
  auto config = pc_config(servers, force_relay);
  std::weak_ptr<RoomCore> weak = weak_from_this();
  for (auto target : {pb::PUBLISHER, pb::SUBSCRIBER}) {
    auto pc = PeerConnection::create(factory_, config);
    if (!pc) return Status("falha ao criar a conexão WebRTC: " + pc.error());
    auto connection = pc.value();
    connection->on_ice_candidate([weak, target](const LocalCandidate& c) {
      auto self = weak.lock();
      if (!self) return;
      // The callback may come from a WebRTC thread, so the candidate is copied and handled on the
      // strand, where the signalling state lives.
      asio::post(self->strand_, [self, target, c] { self->on_local_candidate(target, c); });
    });
    connection->on_connection_state([weak, target](PeerState s) {
      auto self = weak.lock();
      if (!self) return;
      log::debug(kLog, "conexão {}: {}", target == pb::PUBLISHER ? "de publicação" : "de assinatura",
                 to_string(s));
    });
    (target == pb::PUBLISHER ? publisher_ : subscriber_) = connection;
  }
  return Status();
}

// Updates the live connections during a resume. It starts from each connection's present
// configuration, so settings other than the servers and the relay mode are kept.
void RoomCore::apply_ice_servers(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                                 bool force_relay) {
  auto wanted = pc_config(servers, force_relay);
  if (wanted.ice_servers.empty() && !force_relay) return;  // nothing new: the connections keep theirs
  for (const auto& pc : {publisher_, subscriber_}) {
    if (!pc) continue;
    auto config = pc->native()->GetConfiguration();
    // With an empty list and force_relay set, the connection keeps its servers and only the relay
    // mode changes.
    if (!wanted.ice_servers.empty()) {
      config.servers.clear();
      for (const auto& s : wanted.ice_servers) {
        webrtc::PeerConnectionInterface::IceServer server;
        server.urls = s.urls;
        server.username = s.username;
        server.password = s.credential;
        config.servers.push_back(std::move(server));
      }
    }
    if (force_relay) config.type = webrtc::PeerConnectionInterface::kRelay;
    // A refused configuration is logged and the other connection is still tried; the ICE restart
    // after a resume then goes on with the old servers.
    auto set = pc->native()->SetConfiguration(config);
    if (!set.ok()) log::warn(kLog, "servidores ICE não aplicados: {}", set.message());
  }
}

void RoomCore::on_local_candidate(pb::SignalTarget target, const LocalCandidate& c) {
  // The candidate was posted to the strand and may arrive after finish() has begun.
  if (closing_) return;
  // The candidate travels as JSON text inside the protobuf message, with the field names browsers
  // use; add_remote_candidate() reads the same shape.
  nlohmann::json init = {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}};
  pb::SignalRequest request;
  auto* trickle = request.mutable_trickle();
  trickle->set_candidateinit(init.dump());
  trickle->set_target(target);
  send(request);
}

// ---- joining ----

awaitable<Status> RoomCore::join() {
  // Keeps the room alive while the coroutine is suspended. Joining is tried once: each failure
  // sets the state to Disconnected and returns the reason, after aborting the socket if one was
  // opened.
  auto self = shared_from_this();
  log::info(kLog, "conectando à sala em {}", redact_url(fmt::format("{}://{}:{}{}", url_.tls ? "wss" : "ws",
                                                                     url_.host, url_.port, url_.path)));
  WebSocketOptions ws_options;
  ws_options.ca_file = options_.ca_file;
  ws_options.timeout = options_.connect_timeout;
  std::string t = target(false);
  auto ws = co_await WebSocket::connect(strand_, url_, t, ws_options);
  if (!ws) {
    set_state(ConnectionState::Disconnected);
    co_return Status(ws.error());
  }
  auto first = co_await read_first(ws.value(), options_.connect_timeout);
  if (!first) {
    ws.value()->abort();
    set_state(ConnectionState::Disconnected);
    co_return Status(first.error());
  }
  auto& response = first.value();
  // A leave as the first message is the server's refusal, and its reason goes into the error text.
  if (response.has_leave()) {
    ws.value()->abort();
    set_state(ConnectionState::Disconnected);
    co_return Status(fmt::format("o servidor recusou a entrada na sala ({})",
                                 reason_name(reason_from_number(response.leave().reason()))));
  }
  if (!response.has_join()) {
    ws.value()->abort();
    set_state(ConnectionState::Disconnected);
    co_return Status("o servidor não respondeu com a entrada na sala");
  }
  const auto& join = response.join();
  {
    std::lock_guard lock(mutex_);
    room_name_ = join.room().name();
    room_sid_ = join.room().sid();
    local_ = to_info(join.participant());
    local_version_ = join.participant().version();
    for (const auto& p : join.other_participants()) {
      // Someone who has already left is not taken in, so no later disconnect is needed to remove
      // them.
      if (p.state() == pb::ParticipantInfo::DISCONNECTED) continue;
      remotes_[p.identity()] = to_info(p);
      remote_versions_[p.identity()] = p.version();
    }
  }
  ping_interval_ = std::chrono::seconds(std::max(0, join.ping_interval()));
  ping_timeout_ = std::chrono::seconds(std::max(0, join.ping_timeout()));
  bool force_relay = join.client_configuration().force_relay() == pb::ENABLED;
  // The connections must exist before attach(), since the server may send its offer and candidates
  // at once.
  if (auto failed = setup_peer_connections(join.ice_servers(), force_relay)) {
    ws.value()->abort();
    set_state(ConnectionState::Disconnected);
    co_return failed;
  }
  // Set before the loops start, because signal_lost() does nothing while the room is Disconnected,
  // and setting it later could overwrite a Reconnecting state.
  set_state(ConnectionState::Connected);
  attach(ws.value());
  log::info(kLog, "na sala \"{}\" como \"{}\" ({} outros participantes)", join.room().name(),
            join.participant().identity(), join.other_participants_size());
  co_return Status();
}

// ---- reading ----

awaitable<void> RoomCore::read_loop(std::shared_ptr<WebSocket> ws, uint64_t generation) {
  // Messages are handled strictly in order: the next one is not read until handle() has finished,
  // including its waits.
  auto self = shared_from_this();
  while (generation == generation_) {
    auto message = co_await ws->read();
    // The socket may have been replaced or dropped during the read; a late message or error must
    // not touch the new session.
    if (generation != generation_) break;
    if (!message) {
      signal_lost(generation, message.error());
      break;
    }
    // Anything received counts as a sign of life, even a message that cannot be parsed.
    last_message_ = Clock::now();
    pb::SignalResponse response;
    // Protobuf accepts an empty buffer as a message with no field set, so emptiness is tested
    // separately and counted as malformed, not as an unknown kind.
    bool parsed = !message.value().empty() && response.ParseFromString(message.value());
    if (parsed && response.message_case() == pb::SignalResponse::MESSAGE_NOT_SET) {
      // A well-formed message of a kind this client does not know (a newer server's).
      log::debug(kLog, "mensagem de sinalização de tipo desconhecido ignorada ({} bytes)", message.value().size());
      continue;
    }
    if (!parsed) {
      ++malformed_;
      // Logs the first ten, then only when the count is a power of two, so a flood cannot fill the
      // log: 12 & 11 is 8 and stays silent, 16 & 15 is 0 and is logged.
      if (malformed_ <= 10 || (malformed_ & (malformed_ - 1)) == 0)
        log::warn(kLog, "mensagem de sinalização inválida ignorada ({} bytes; {} até agora)", message.value().size(),
                  malformed_);
      continue;
    }
    co_await handle(response);
  }
}

// Wakes every 250 ms both to ping and to notice silence, so a dead connection is found up to about
// that much after the time-out. An interval or time-out of 0 turns its half off.
awaitable<void> RoomCore::ping_loop(uint64_t generation) {
  auto self = shared_from_this();
  asio::steady_timer timer(strand_);
  // Starts at the present time, so the first ping goes out after one full interval.
  auto last_ping = Clock::now();
  while (generation == generation_) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(use_tuple);
    if (generation != generation_) break;
    auto now = Clock::now();
    if (ping_timeout_.count() > 0 && now - last_message_ > ping_timeout_) {
      signal_lost(generation, "o servidor não respondeu em " + seconds_text(ping_timeout_));
      break;
    }
    if (ping_interval_.count() > 0 && now - last_ping >= ping_interval_) {
      last_ping = now;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      pb::SignalRequest ping;
      ping.set_ping(ms);
      send(ping);
      // Both forms of ping are sent with the same timestamp. handle() ignores their replies, since
      // their arrival has already renewed last_message_.
      pb::SignalRequest ping_req;
      ping_req.mutable_ping_req()->set_timestamp(ms);
      send(ping_req);
    }
  }
}

// Sends each kind of server message to its handler. It runs inside read_loop(), so a case that
// changes the generation or closes the room also ends that loop once it returns.
awaitable<void> RoomCore::handle(const pb::SignalResponse& response) {
  using R = pb::SignalResponse;
  switch (response.message_case()) {
    case R::kAnswer: {
      const auto& answer = response.answer();
      // An answer with id 0 names no offer and is accepted for the one pending. Otherwise the ids
      // must match: with offer_id_ at 4, a late answer with id 3 is ignored.
      if (pending_answer_ && (answer.id() == 0 || answer.id() == offer_id_))
        pending_answer_->complete(answer);
      else
        log::debug(kLog, "resposta de SDP fora de hora ignorada (id {})", answer.id());
      break;
    }
    case R::kOffer:
      co_await handle_subscriber_offer(response.offer());
      break;
    case R::kTrickle:
      co_await add_remote_candidate(response.trickle());
      break;
    case R::kUpdate:
      handle_update(response.update());
      break;
    case R::kTrackPublished: {
      // The client id chosen for the publication links this confirmation to whoever is waiting for
      // it.
      auto it = pending_tracks_.find(response.track_published().cid());
      if (it != pending_tracks_.end())
        it->second->complete(response.track_published().track());
      else
        log::debug(kLog, "confirmação de trilha desconhecida ignorada");
      break;
    }
    case R::kTrackUnpublished:
      server_unpublished(response.track_unpublished().track_sid());
      break;
    case R::kMute:
      server_mute(response.mute());
      break;
    case R::kLeave: {
      const auto& leave = response.leave();
      auto reason = reason_from_number(leave.reason());
      // RESUME keeps the session and only replaces the socket, RECONNECT needs a full rejoin, and
      // any other action ends the room. No leave is sent back in that last case, because the
      // server has already ended the session.
      if (leave.action() == pb::LeaveRequest::RESUME) {
        log::info(kLog, "o servidor pediu para retomar a sessão ({})", reason_name(reason));
        signal_lost(generation_, "pedido do servidor");
      } else if (leave.action() == pb::LeaveRequest::RECONNECT) {
        signal_lost(generation_, std::string(reason_name(reason)), true);
      } else {
        log::info(kLog, "o servidor encerrou a sessão: {}", reason_name(reason));
        co_await finish(reason, false, false);
      }
      break;
    }
    case R::kRequestResponse:
      handle_request_response(response.request_response());
      break;
    case R::kRefreshToken:
      // Later resumes and joins use the new token.
      if (!response.refresh_token().empty()) {
        token_ = response.refresh_token();
        log::debug(kLog, "token de acesso renovado pelo servidor");
      }
      break;
    case R::kRoomUpdate:
      if (!response.room_update().room().sid().empty()) {
        std::lock_guard lock(mutex_);
        room_sid_ = response.room_update().room().sid();
      }
      log::debug(kLog, "sala atualizada ({} participantes)", response.room_update().room().num_participants());
      break;
    case R::kSpeakersChanged:
    case R::kConnectionQuality:
    case R::kStreamStateUpdate:
    case R::kSubscribedQualityUpdate:
    case R::kSubscriptionPermissionUpdate:
    case R::kSubscriptionResponse:
    case R::kTrackSubscribed:
    case R::kRoomMoved:
      log::debug(kLog, "aviso do servidor ignorado (tipo {})", static_cast<int>(response.message_case()));
      break;
    case R::kPong:
    case R::kPongResp:
      break;
    // These are expected only as the first message, which read_first() takes before the loop
    // starts.
    case R::kJoin:
    case R::kReconnect:
      log::debug(kLog, "mensagem de entrada fora de hora ignorada");
      break;
    default:
      log::debug(kLog, "mensagem de sinalização ignorada (tipo {})", static_cast<int>(response.message_case()));
      break;
  }
}

// Answers an offer in a fixed order: remote description, waiting candidates, answer, local
// description, then the reply. If a step fails, it is logged and no answer is sent; the session
// goes on.
awaitable<void> RoomCore::handle_subscriber_offer(const pb::SessionDescription& offer) {
  if (!subscriber_ || closing_) co_return;
  auto parsed = parse_session_description("offer", offer.sdp());
  if (!parsed) {
    log::warn(kLog, "oferta inválida do servidor ignorada: {}", parsed.error());
    co_return;
  }
  auto set = co_await subscriber_->async_set_remote_description(std::move(parsed.value()));
  if (set) {
    log::warn(kLog, "oferta do servidor recusada: {}", *set);
    co_return;
  }
  // Candidates can only be added once the remote description is set; those that came earlier were
  // held back by add_remote_candidate().
  co_await flush_candidates(pb::SUBSCRIBER);
  auto answer = co_await subscriber_->async_create_answer();
  if (!answer) {
    log::warn(kLog, "falha ao responder à oferta do servidor: {}", answer.error());
    co_return;
  }
  SessionDescription local = answer.value();
  auto set_local = co_await subscriber_->async_set_local_description(local);
  if (set_local) {
    log::warn(kLog, "falha ao responder à oferta do servidor: {}", *set_local);
    co_return;
  }
  pb::SignalRequest request;
  auto* a = request.mutable_answer();
  a->set_type("answer");
  a->set_sdp(local.sdp);
  // Returns the offer's id so that the server can match the answer to it.
  a->set_id(offer.id());
  send(request);
}

awaitable<void> RoomCore::add_remote_candidate(const pb::TrickleRequest& trickle) {
  // Any target other than SUBSCRIBER counts as PUBLISHER, so the index into early_candidates_ is
  // one of two known values.
  auto target = trickle.target() == pb::SUBSCRIBER ? pb::SUBSCRIBER : pb::PUBLISHER;
  auto& pc = target == pb::SUBSCRIBER ? subscriber_ : publisher_;
  if (!pc || closing_) co_return;
  if (!pc->remote_description()) {
    // Candidates may overtake the description they belong to, so they wait here. The limit of 200
    // per target bounds the memory; further ones are dropped.
    if (early_candidates_[target].size() < 200) early_candidates_[target].push_back(trickle);
    co_return;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // catches together with a missing or non-string candidate.
  auto init = nlohmann::json::parse(trickle.candidateinit(), nullptr, false);
  if (init.is_discarded() || !init.is_object() || !init.contains("candidate") || !init["candidate"].is_string()) {
    log::warn(kLog, "candidato ICE inválido ignorado");
    co_return;
  }
  std::string candidate = init["candidate"].get<std::string>();
  if (candidate.empty()) co_return;  // end of candidates
  // A missing or null sdpMid becomes an empty string, and a missing or non-integer line index
  // becomes 0, so a candidate without them is still passed to the parser.
  std::string mid = init.contains("sdpMid") && init["sdpMid"].is_string() ? init["sdpMid"].get<std::string>() : "";
  int index = init.contains("sdpMLineIndex") && init["sdpMLineIndex"].is_number_integer()
                  ? init["sdpMLineIndex"].get<int>()
                  : 0;
  auto parsed = parse_ice_candidate(mid, index, candidate);
  if (!parsed) {
    log::warn(kLog, "candidato ICE inválido ignorado: {}", parsed.error());
    co_return;
  }
  auto added = co_await pc->async_add_ice_candidate(std::move(parsed.value()));
  // A refused candidate only costs one possible path, so it does not end the connection.
  if (added) log::debug(kLog, "candidato ICE recusado: {}", *added);
}

// The list is moved out first, because add_remote_candidate() suspends and new candidates could be
// appended while the loop runs. The clear() gives the moved-from list a definite empty state.
awaitable<void> RoomCore::flush_candidates(pb::SignalTarget target) {
  auto waiting = std::move(early_candidates_[target]);
  early_candidates_[target].clear();
  for (const auto& c : waiting) co_await add_remote_candidate(c);
}

// Merges the server's participant changes into the local state and gathers the events on the way.
// Versions guard against updates that arrive out of order, and sids tell apart two sessions of the
// same identity.
void RoomCore::handle_update(const pb::ParticipantUpdate& update) {
  std::vector<RoomEvent> events;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : update.participants()) {
      if (p.sid() == local_.sid || p.identity() == local_.identity) {
        // Our identity with another sid belongs to a different session, such as the one before a
        // rejoin, and must not overwrite the current one.
        if (p.sid() != local_.sid) continue;
        // Only older versions are dropped; an equal one is applied again, without an event if the
        // attributes are the same.
        if (p.version() < local_version_) continue;
        local_version_ = p.version();
        auto info = to_info(p);
        // Compared before local_ is overwritten, or no difference would be left to see.
        bool changed = info.attributes != local_.attributes;
        local_ = info;
        if (changed) {
          ParticipantAttributesChanged e;
          e.participant = info;
          e.local = true;
          events.emplace_back(std::move(e));
        }
        continue;
      }
      auto known = remotes_.find(p.identity());
      if (p.state() == pb::ParticipantInfo::DISCONNECTED) {
        // If a participant came back under a new sid, a late disconnect for the old sid must not
        // remove the new entry. A disconnect for someone unknown is ignored too.
        if (known == remotes_.end() || known->second.sid != p.sid()) continue;
        ParticipantDisconnected e;
        // Copied before the erase, which invalidates the iterator.
        e.participant = known->second;
        remotes_.erase(known);
        remote_versions_.erase(p.identity());
        events.emplace_back(std::move(e));
        continue;
      }
      auto info = to_info(p);
      if (known == remotes_.end()) {
        remotes_[p.identity()] = info;
        remote_versions_[p.identity()] = p.version();
        ParticipantConnected e;
        e.participant = info;
        events.emplace_back(std::move(e));
        continue;
      }
      // Versions are compared only within one sid: with 7 stored, 6 is dropped and 7 is applied. A
      // new sid replaces the entry whatever its version.
      if (known->second.sid == p.sid() && p.version() < remote_versions_[p.identity()]) continue;
      bool changed = known->second.attributes != info.attributes;
      known->second = info;
      remote_versions_[p.identity()] = p.version();
      if (changed) {
        ParticipantAttributesChanged e;
        e.participant = info;
        events.emplace_back(std::move(e));
      }
    }
  }
  for (auto& e : events) {
    if (auto* c = std::get_if<ParticipantConnected>(&e))
      log::info(kLog, "participante entrou: {}", c->participant.identity);
    else if (auto* d = std::get_if<ParticipantDisconnected>(&e))
      log::info(kLog, "participante saiu: {}", d->participant.identity);
    emit(std::move(e));
  }
  // The update may carry the very attributes a request is waiting for, so the requests are checked
  // against the new local state.
  check_attribute_requests();
}

// Completes each request whose expected attributes are all visible on the local participant, so a
// request can succeed without a separate reply from the server.
void RoomCore::check_attribute_requests() {
  auto attrs = local_info().attributes;
  for (auto it = pending_attributes_.begin(); it != pending_attributes_.end();) {
    bool met = true;
    for (const auto& [k, v] : it->second.expected) {
      auto found = attrs.find(k);
      // An empty expected value means the key must be gone. Expecting a=1 and an empty b is met by
      // {a: 1}, but not by {a: 1, b: 2}.
      if (v.empty() ? found != attrs.end() : (found == attrs.end() || found->second != v)) {
        met = false;
        break;
      }
    }
    if (met) {
      it->second.pending->complete(Status());
      // erase() returns the next entry, so the iterator is advanced only in the other branch.
      it = pending_attributes_.erase(it);
    } else {
      ++it;
    }
  }
}

// Settles a request by the server's reply. Replies about a track are matched by client id, the
// rest by request id against the pending attribute changes.
void RoomCore::handle_request_response(const pb::RequestResponse& response) {
  bool ok = response.reason() == pb::RequestResponse::OK;
  std::string why = pb::RequestResponse::Reason_Name(response.reason());
  if (!response.message().empty()) why += ": " + response.message();
  if (response.has_add_track()) {
    // Queued: the server publishes the track once the one it still holds under that client id has closed.
    if (response.reason() == pb::RequestResponse::QUEUED) {
      log::debug(kLog, "trilha {} na fila do servidor", response.add_track().cid());
      return;
    }
    auto it = pending_tracks_.find(response.add_track().cid());
    // Only a refusal completes the track here; after an OK, the waiter is completed by the
    // track-published message in handle().
    if (!ok && it != pending_tracks_.end())
      it->second->complete(Result<pb::TrackInfo>::failure("o servidor recusou a trilha (" + why + ")"));
    return;
  }
  auto it = pending_attributes_.find(response.request_id());
  // The request may already have been settled by check_attribute_requests(), if the update came
  // before this reply.
  if (it == pending_attributes_.end()) return;
  if (ok)
    it->second.pending->complete(Status());
  else
    it->second.pending->complete(Status("o servidor recusou os atributos (" + why + ")"));
  pending_attributes_.erase(it);
}

}  // namespace dc::rtc::livekit
