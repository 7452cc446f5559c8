#include "rtc/livekit/room.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "base/log.h"
#include "rtc/audio_source.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/livekit/livekit.pb.h"
#include "rtc/livekit/websocket.h"
#include "rtc/peer_connection.h"
#include "rtc/video_source.h"

namespace dc::rtc::livekit {
namespace pb = ::livekit;
namespace {

constexpr std::string_view kLog = "rtc::livekit";
// The protocol version whose messages this client handles (16 adds moving a participant to another room).
constexpr int kProtocol = 15;
constexpr const char* kSdkVersion = "0.1.0";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

std::string random_hex(size_t bytes) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

pb::TrackSource to_proto(TrackSource s) {
  switch (s) {
    case TrackSource::Unknown: return pb::UNKNOWN;
    case TrackSource::Camera: return pb::CAMERA;
    case TrackSource::Microphone: return pb::MICROPHONE;
    case TrackSource::ScreenShare: return pb::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio: return pb::SCREEN_SHARE_AUDIO;
  }
  return pb::UNKNOWN;
}

ParticipantInfo to_info(const pb::ParticipantInfo& p) {
  ParticipantInfo info;
  info.sid = p.sid();
  info.identity = p.identity();
  info.name = p.name();
  info.metadata = p.metadata();
  for (const auto& [k, v] : p.attributes()) info.attributes[k] = v;
  return info;
}

// A value that one side fills and another awaits with a time-out; strand only.
template <class T>
struct Pending {
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  void complete(T v) {
    if (value) return;
    value.emplace(std::move(v));
    timer.cancel();
  }
  asio::steady_timer timer;
  std::optional<T> value;
};

template <class T>
awaitable<std::optional<T>> wait_pending(const std::shared_ptr<Pending<T>>& p, Clock::duration timeout) {
  if (!p->value) {
    p->timer.expires_after(timeout);
    co_await p->timer.async_wait(use_tuple);
  }
  co_return std::move(p->value);
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

std::vector<webrtc::RtpCodecCapability> audio_codecs(const std::vector<webrtc::RtpCodecCapability>& all, bool red) {
  std::vector<webrtc::RtpCodecCapability> reds, opus, rest;
  for (const auto& c : all) {
    if (absl::EqualsIgnoreCase(c.name, "red"))
      reds.push_back(c);
    else if (absl::EqualsIgnoreCase(c.name, "opus"))
      opus.push_back(c);
    else if (absl::EqualsIgnoreCase(c.name, "telephone-event") || absl::EqualsIgnoreCase(c.name, "CN"))
      rest.push_back(c);
  }
  std::vector<webrtc::RtpCodecCapability> out;
  if (red) out.insert(out.end(), reds.begin(), reds.end());
  out.insert(out.end(), opus.begin(), opus.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

struct AudioSendOptions {
  bool stereo = true;
  bool dtx = true;
};

// libwebrtc takes the Opus send parameters from the remote answer: ask there for stereo and for DTX as
// each audio track was published (the server's answer does not carry them).
std::string munge_answer(const std::string& sdp, const std::map<std::string, AudioSendOptions>& audio_by_mid) {
  if (audio_by_mid.empty()) return sdp;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  // Sections: [start, end) line ranges of each m= block.
  std::vector<std::pair<size_t, size_t>> sections;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("m=", 0) == 0) {
      if (!sections.empty()) sections.back().second = i;
      sections.push_back({i, lines.size()});
    }
  std::vector<std::string> out(lines.begin(), sections.empty() ? lines.end() : lines.begin() + sections[0].first);
  for (const auto& [start, end] : sections) {
    std::vector<std::string> section(lines.begin() + start, lines.begin() + end);
    std::optional<AudioSendOptions> wanted;
    std::string opus_pt;
    if (section[0].rfind("m=audio", 0) == 0) {
      for (const auto& l : section) {
        if (l.rfind("a=mid:", 0) == 0) {
          auto it = audio_by_mid.find(l.substr(6));
          if (it != audio_by_mid.end()) wanted = it->second;
        }
        std::string lowered = l;
        for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lowered.rfind("a=rtpmap:", 0) == 0 && lowered.find(" opus/48000") != std::string::npos)
          opus_pt = l.substr(9, l.find(' ') - 9);
      }
    }
    if (wanted && !opus_pt.empty()) {
      std::string params;
      if (wanted->stereo) params += ";stereo=1";
      if (wanted->dtx) params += ";usedtx=1";
      bool found = false;
      for (auto& l : section)
        if (l.rfind("a=fmtp:" + opus_pt + " ", 0) == 0) {
          found = true;
          if (wanted->stereo && l.find("stereo=1") == std::string::npos) l += ";stereo=1";
          if (wanted->dtx && l.find("usedtx=1") == std::string::npos) l += ";usedtx=1";
        }
      if (!found && !params.empty()) {
        for (size_t i = 0; i < section.size(); ++i)
          if (section[i].rfind("a=rtpmap:" + opus_pt + " ", 0) == 0) {
            section.insert(section.begin() + static_cast<long>(i) + 1, "a=fmtp:" + opus_pt + " " + params.substr(1));
            break;
          }
      }
    }
    out.insert(out.end(), section.begin(), section.end());
  }
  std::string joined;
  for (const auto& l : out) {
    if (l.empty() && &l == &out.back()) break;
    joined += l + "\r\n";
  }
  return joined;
}

// Events from the room's strand to a reader on any executor. (Boost 1.81's channels stop taking values once
// a waiting receive has been cancelled, which an aborted reader does.)
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  bool push(RoomEvent event) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(event));
    if (waiting_) {
      auto timer = waiting_;
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    return true;
  }

  // The next event; nothing when the time-out (if any) passes first.
  awaitable<std::optional<RoomEvent>> pop(std::optional<Clock::duration> timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    while (true) {
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          std::optional<RoomEvent> event(std::move(queue_.front()));
          queue_.pop_front();
          co_return event;
        }
        auto now = Clock::now();
        if (now >= deadline) co_return std::nullopt;
        // A wake-up posted before the wait starts is caught by the next round.
        auto until = deadline - now < std::chrono::milliseconds(200) ? deadline : now + std::chrono::milliseconds(200);
        timer = std::make_shared<asio::steady_timer>(ex, until);
        waiting_ = timer;
      }
      co_await timer->async_wait(use_tuple);
      std::lock_guard lock(mutex_);
      if (waiting_ == timer) waiting_.reset();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<RoomEvent> queue_;
  std::size_t capacity_;
  std::shared_ptr<asio::steady_timer> waiting_;
};

}  // namespace

std::string_view reason_name(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::UnknownReason: return "UnknownReason";
    case DisconnectReason::ClientInitiated: return "ClientInitiated";
    case DisconnectReason::DuplicateIdentity: return "DuplicateIdentity";
    case DisconnectReason::ServerShutdown: return "ServerShutdown";
    case DisconnectReason::ParticipantRemoved: return "ParticipantRemoved";
    case DisconnectReason::RoomDeleted: return "RoomDeleted";
    case DisconnectReason::StateMismatch: return "StateMismatch";
    case DisconnectReason::JoinFailure: return "JoinFailure";
    case DisconnectReason::Migration: return "Migration";
    case DisconnectReason::SignalClose: return "SignalClose";
    case DisconnectReason::RoomClosed: return "RoomClosed";
    case DisconnectReason::UserUnavailable: return "UserUnavailable";
    case DisconnectReason::UserRejected: return "UserRejected";
    case DisconnectReason::SipTrunkFailure: return "SipTrunkFailure";
    case DisconnectReason::ConnectionTimeout: return "ConnectionTimeout";
    case DisconnectReason::MediaFailure: return "MediaFailure";
    case DisconnectReason::AgentError: return "AgentError";
  }
  return "UnknownReason";
}

DisconnectReason reason_from_number(int number) {
  if (number < 0 || number > static_cast<int>(DisconnectReason::AgentError)) return DisconnectReason::UnknownReason;
  return static_cast<DisconnectReason>(number);
}

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Reconnecting: return "Reconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  return "?";
}

// ---- local tracks ----

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(const std::string& name,
                                                         std::shared_ptr<NativeVideoSource> source) {
  auto factory = Factory::get();
  auto t = std::shared_ptr<LocalVideoTrack>(new LocalVideoTrack());
  t->kind_ = TrackKind::Video;
  t->name_ = name;
  t->id_ = "TR_" + random_hex(8);
  t->width_ = source->width();
  t->height_ = source->height();
  t->track_ = create_video_track(*factory, t->id_, *source);
  t->source_ = std::move(source);
  return t;
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(const std::string& name,
                                                         std::shared_ptr<EncodedVideoSource> source) {
  auto factory = Factory::get();
  auto t = std::shared_ptr<LocalVideoTrack>(new LocalVideoTrack());
  t->kind_ = TrackKind::Video;
  t->name_ = name;
  t->id_ = "TR_" + random_hex(8);
  t->width_ = source->width();
  t->height_ = source->height();
  t->pre_encoded_ = true;
  t->track_ = create_video_track(*factory, t->id_, *source);
  t->source_ = std::move(source);
  return t;
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::create(const std::string& name,
                                                         std::shared_ptr<NativeAudioSource> source) {
  auto factory = Factory::get();
  auto t = std::shared_ptr<LocalAudioTrack>(new LocalAudioTrack());
  t->kind_ = TrackKind::Audio;
  t->name_ = name;
  t->id_ = "TR_" + random_hex(8);
  t->track_ = create_audio_track(*factory, t->id_, *source);
  t->source_ = std::move(source);
  return t;
}

// ---- the room's state and work ----

class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  RoomCore(asio::any_io_executor ex, ServerUrl url, std::string token, ConnectOptions options)
      : strand_(asio::make_strand(ex)),
        url_(std::move(url)),
        token_(std::move(token)),
        options_(std::move(options)),
        events_(options_.event_capacity) {
    factory_ = options_.factory ? options_.factory : Factory::get();
  }

  asio::any_io_executor strand() const { return strand_; }

  // ---- read by any thread ----
  ConnectionState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::string room_name() const {
    std::lock_guard lock(mutex_);
    return room_name_;
  }
  std::string room_sid() const {
    std::lock_guard lock(mutex_);
    return room_sid_;
  }
  ParticipantInfo local_info() const {
    std::lock_guard lock(mutex_);
    return local_;
  }
  std::map<std::string, ParticipantInfo> remotes() const {
    std::lock_guard lock(mutex_);
    return remotes_;
  }
  std::vector<std::shared_ptr<LocalTrackPublication>> publications() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<LocalTrackPublication>> out;
    for (const auto& [sid, p] : published_) out.push_back(p.publication);
    return out;
  }
  bool muted(const std::string& sid) const {
    std::lock_guard lock(mutex_);
    auto it = published_.find(sid);
    return it != published_.end() && it->second.muted;
  }
  EventQueue& events() { return events_; }

  // ---- strand ----
  awaitable<Status> join();
  awaitable<Result<std::shared_ptr<LocalTrackPublication>>> publish(std::shared_ptr<LocalTrack> track,
                                                                   TrackPublishOptions options);
  awaitable<Status> unpublish(std::string sid);
  awaitable<Result<std::shared_ptr<LocalTrackPublication>>> publish_locked(std::shared_ptr<LocalTrack> track,
                                                                          const TrackPublishOptions& options);
  awaitable<Status> set_attributes(std::map<std::string, std::string> attributes);
  awaitable<Result<Stats>> stats(std::string sid);
  awaitable<Status> close(DisconnectReason reason);

 private:
  struct Published {
    std::shared_ptr<LocalTrackPublication> publication;
    ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
    bool muted = false;  // by the server
  };
  struct AttributeRequest {
    std::map<std::string, std::string> expected;
    std::shared_ptr<Pending<Status>> pending;
  };

  std::string target(bool reconnect) const;
  void set_state(ConnectionState s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  void emit(RoomEvent event);
  void send(const pb::SignalRequest& request);
  void kick_writer();
  awaitable<void> write_loop(std::shared_ptr<WebSocket> ws, uint64_t generation);
  void attach(std::shared_ptr<WebSocket> ws);
  awaitable<void> read_loop(std::shared_ptr<WebSocket> ws, uint64_t generation);
  awaitable<void> ping_loop(uint64_t generation);
  awaitable<Result<pb::SignalResponse>> read_first(const std::shared_ptr<WebSocket>& ws,
                                                        std::chrono::milliseconds timeout);
  Status setup_peer_connections(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                                bool force_relay);
  PeerConnectionConfig pc_config(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                                 bool force_relay) const;
  void on_local_candidate(pb::SignalTarget target, const LocalCandidate& c);

  awaitable<void> handle(const pb::SignalResponse& response);
  awaitable<void> handle_subscriber_offer(const pb::SessionDescription& offer);
  awaitable<void> add_remote_candidate(const pb::TrickleRequest& trickle);
  void handle_update(const pb::ParticipantUpdate& update);
  void server_mute(const pb::MuteTrackRequest& mute);
  void server_unpublished(const std::string& sid);
  awaitable<void> stop_sending(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender, std::string sid);
  void apply_ice_servers(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers, bool force_relay);
  void handle_request_response(const pb::RequestResponse& response);
  void check_attribute_requests();

  awaitable<bool> lock_publisher(Clock::duration timeout);
  void unlock_publisher();
  awaitable<Status> negotiate_publisher(bool ice_restart);
  awaitable<void> flush_candidates(pb::SignalTarget target);

  void signal_lost(uint64_t generation, const std::string& why, bool rejoin = false);
  awaitable<void> resume(bool rejoin);
  awaitable<Status> apply_rejoin(const std::shared_ptr<WebSocket>& ws, const pb::JoinResponse& join,
                                 Clock::time_point deadline);
  awaitable<void> finish(DisconnectReason reason, bool send_leave, bool wait_close);

  asio::any_io_executor strand_;
  ServerUrl url_;
  std::string token_;
  ConnectOptions options_;
  std::shared_ptr<Factory> factory_;

  mutable std::mutex mutex_;  // the fields that getters read
  ConnectionState state_ = ConnectionState::Connecting;
  std::string room_name_;
  std::string room_sid_;
  ParticipantInfo local_;
  uint32_t local_version_ = 0;
  std::map<std::string, ParticipantInfo> remotes_;  // identity -> participant
  std::map<std::string, uint32_t> remote_versions_;  // identity -> version
  std::map<std::string, Published> published_;      // track sid -> publication

  EventQueue events_;

  // Signalling (strand).
  std::shared_ptr<WebSocket> ws_;
  uint64_t generation_ = 0;
  bool writing_ = false;
  std::deque<std::string> out_;
  Clock::time_point last_message_ = Clock::now();
  std::chrono::milliseconds ping_interval_{0};
  std::chrono::milliseconds ping_timeout_{0};
  bool closing_ = false;
  bool resuming_ = false;
  uint32_t next_request_id_ = 0;
  uint64_t malformed_ = 0;

  // Peer connections (strand).
  std::shared_ptr<PeerConnection> publisher_;
  std::shared_ptr<PeerConnection> subscriber_;
  bool publisher_negotiated_ = false;
  bool publisher_locked_ = false;
  std::deque<std::shared_ptr<Pending<bool>>> publisher_waiters_;
  uint32_t offer_id_ = 0;
  std::shared_ptr<Pending<pb::SessionDescription>> pending_answer_;
  std::vector<pb::TrickleRequest> early_candidates_[2];
  std::map<std::string, AudioSendOptions> audio_options_;  // local track id -> how it is sent
  std::map<std::string, std::shared_ptr<Pending<Result<pb::TrackInfo>>>> pending_tracks_;  // cid
  std::map<uint32_t, AttributeRequest> pending_attributes_;                                     // request id
};

std::string RoomCore::target(bool reconnect) const {
  std::string t = url_.path + "/rtc?access_token=" + url_encode(token_) +
                  "&auto_subscribe=" + (options_.auto_subscribe ? "1" : "0") +
                  "&adaptive_stream=" + (options_.adaptive_stream ? "1" : "0") +
                  fmt::format("&protocol={}&sdk=cpp&version={}", kProtocol, kSdkVersion);
  if (reconnect) t += "&reconnect=1&sid=" + url_encode(local_info().sid);
  return t;
}

void RoomCore::emit(RoomEvent event) {
  if (!events_.push(std::move(event)))
    log::warn(kLog, "evento da sala descartado: fila de eventos cheia");
}

void RoomCore::send(const pb::SignalRequest& request) {
  std::string bytes;
  request.SerializeToString(&bytes);
  out_.push_back(std::move(bytes));
  kick_writer();
}

void RoomCore::kick_writer() {
  if (writing_ || !ws_ || out_.empty()) return;
  writing_ = true;
  asio::co_spawn(strand_, write_loop(ws_, generation_), asio::detached);
}

awaitable<void> RoomCore::write_loop(std::shared_ptr<WebSocket> ws, uint64_t generation) {
  auto self = shared_from_this();
  while (generation == generation_ && !out_.empty()) {
    std::string bytes = std::move(out_.front());
    out_.pop_front();
    auto status = co_await ws->write(bytes);
    if (status) {
      signal_lost(generation, *status);
      break;
    }
  }
  if (generation == generation_) writing_ = false;
}

void RoomCore::attach(std::shared_ptr<WebSocket> ws) {
  ws_ = std::move(ws);
  ++generation_;
  writing_ = false;
  last_message_ = Clock::now();
  asio::co_spawn(strand_, read_loop(ws_, generation_), asio::detached);
  asio::co_spawn(strand_, ping_loop(generation_), asio::detached);
  kick_writer();
}

awaitable<Result<pb::SignalResponse>> RoomCore::read_first(const std::shared_ptr<WebSocket>& ws,
                                                                std::chrono::milliseconds timeout) {
  using R = Result<pb::SignalResponse>;
  // The socket is aborted when the time-out passes first.
  auto guard = std::make_shared<asio::steady_timer>(strand_, timeout);
  std::weak_ptr<WebSocket> weak = ws;
  auto expired = std::make_shared<bool>(false);
  guard->async_wait([weak, expired](error_code ec) {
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

void RoomCore::apply_ice_servers(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers,
                                 bool force_relay) {
  auto wanted = pc_config(servers, force_relay);
  if (wanted.ice_servers.empty() && !force_relay) return;  // nothing new: the connections keep theirs
  for (const auto& pc : {publisher_, subscriber_}) {
    if (!pc) continue;
    auto config = pc->native()->GetConfiguration();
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
    auto set = pc->native()->SetConfiguration(config);
    if (!set.ok()) log::warn(kLog, "servidores ICE não aplicados: {}", set.message());
  }
}

void RoomCore::on_local_candidate(pb::SignalTarget target, const LocalCandidate& c) {
  if (closing_) return;
  nlohmann::json init = {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}};
  pb::SignalRequest request;
  auto* trickle = request.mutable_trickle();
  trickle->set_candidateinit(init.dump());
  trickle->set_target(target);
  send(request);
}

// ---- joining ----

awaitable<Status> RoomCore::join() {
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
      if (p.state() == pb::ParticipantInfo::DISCONNECTED) continue;
      remotes_[p.identity()] = to_info(p);
      remote_versions_[p.identity()] = p.version();
    }
  }
  ping_interval_ = std::chrono::seconds(std::max(0, join.ping_interval()));
  ping_timeout_ = std::chrono::seconds(std::max(0, join.ping_timeout()));
  bool force_relay = join.client_configuration().force_relay() == pb::ENABLED;
  if (auto failed = setup_peer_connections(join.ice_servers(), force_relay)) {
    ws.value()->abort();
    set_state(ConnectionState::Disconnected);
    co_return failed;
  }
  set_state(ConnectionState::Connected);
  attach(ws.value());
  log::info(kLog, "na sala \"{}\" como \"{}\" ({} outros participantes)", join.room().name(),
            join.participant().identity(), join.other_participants_size());
  co_return Status();
}

// ---- reading ----

awaitable<void> RoomCore::read_loop(std::shared_ptr<WebSocket> ws, uint64_t generation) {
  auto self = shared_from_this();
  while (generation == generation_) {
    auto message = co_await ws->read();
    if (generation != generation_) break;
    if (!message) {
      signal_lost(generation, message.error());
      break;
    }
    last_message_ = Clock::now();
    pb::SignalResponse response;
    bool parsed = !message.value().empty() && response.ParseFromString(message.value());
    if (parsed && response.message_case() == pb::SignalResponse::MESSAGE_NOT_SET) {
      // A well-formed message of a kind this client does not know (a newer server's).
      log::debug(kLog, "mensagem de sinalização de tipo desconhecido ignorada ({} bytes)", message.value().size());
      continue;
    }
    if (!parsed) {
      ++malformed_;
      if (malformed_ <= 10 || (malformed_ & (malformed_ - 1)) == 0)
        log::warn(kLog, "mensagem de sinalização inválida ignorada ({} bytes; {} até agora)", message.value().size(),
                  malformed_);
      continue;
    }
    co_await handle(response);
  }
}

awaitable<void> RoomCore::ping_loop(uint64_t generation) {
  auto self = shared_from_this();
  asio::steady_timer timer(strand_);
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
      pb::SignalRequest ping_req;
      ping_req.mutable_ping_req()->set_timestamp(ms);
      send(ping_req);
    }
  }
}

awaitable<void> RoomCore::handle(const pb::SignalResponse& response) {
  using R = pb::SignalResponse;
  switch (response.message_case()) {
    case R::kAnswer: {
      const auto& answer = response.answer();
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
    case R::kJoin:
    case R::kReconnect:
      log::debug(kLog, "mensagem de entrada fora de hora ignorada");
      break;
    default:
      log::debug(kLog, "mensagem de sinalização ignorada (tipo {})", static_cast<int>(response.message_case()));
      break;
  }
}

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
  a->set_id(offer.id());
  send(request);
}

awaitable<void> RoomCore::add_remote_candidate(const pb::TrickleRequest& trickle) {
  auto target = trickle.target() == pb::SUBSCRIBER ? pb::SUBSCRIBER : pb::PUBLISHER;
  auto& pc = target == pb::SUBSCRIBER ? subscriber_ : publisher_;
  if (!pc || closing_) co_return;
  if (!pc->remote_description()) {
    if (early_candidates_[target].size() < 200) early_candidates_[target].push_back(trickle);
    co_return;
  }
  auto init = nlohmann::json::parse(trickle.candidateinit(), nullptr, false);
  if (init.is_discarded() || !init.is_object() || !init.contains("candidate") || !init["candidate"].is_string()) {
    log::warn(kLog, "candidato ICE inválido ignorado");
    co_return;
  }
  std::string candidate = init["candidate"].get<std::string>();
  if (candidate.empty()) co_return;  // end of candidates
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
  if (added) log::debug(kLog, "candidato ICE recusado: {}", *added);
}

awaitable<void> RoomCore::flush_candidates(pb::SignalTarget target) {
  auto waiting = std::move(early_candidates_[target]);
  early_candidates_[target].clear();
  for (const auto& c : waiting) co_await add_remote_candidate(c);
}

void RoomCore::handle_update(const pb::ParticipantUpdate& update) {
  std::vector<RoomEvent> events;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : update.participants()) {
      if (p.sid() == local_.sid || p.identity() == local_.identity) {
        if (p.sid() != local_.sid) continue;
        if (p.version() < local_version_) continue;
        local_version_ = p.version();
        auto info = to_info(p);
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
        if (known == remotes_.end() || known->second.sid != p.sid()) continue;
        ParticipantDisconnected e;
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
  check_attribute_requests();
}

void RoomCore::check_attribute_requests() {
  auto attrs = local_info().attributes;
  for (auto it = pending_attributes_.begin(); it != pending_attributes_.end();) {
    bool met = true;
    for (const auto& [k, v] : it->second.expected) {
      auto found = attrs.find(k);
      if (v.empty() ? found != attrs.end() : (found == attrs.end() || found->second != v)) {
        met = false;
        break;
      }
    }
    if (met) {
      it->second.pending->complete(Status());
      it = pending_attributes_.erase(it);
    } else {
      ++it;
    }
  }
}

void RoomCore::handle_request_response(const pb::RequestResponse& response) {
  bool ok = response.reason() == pb::RequestResponse::OK;
  std::string why = pb::RequestResponse::Reason_Name(response.reason());
  if (!response.message().empty()) why += ": " + response.message();
  if (response.has_add_track()) {
    auto it = pending_tracks_.find(response.add_track().cid());
    if (!ok && it != pending_tracks_.end())
      it->second->complete(Result<pb::TrackInfo>::failure("o servidor recusou a trilha (" + why + ")"));
    return;
  }
  auto it = pending_attributes_.find(response.request_id());
  if (it == pending_attributes_.end()) return;
  if (ok)
    it->second.pending->complete(Status());
  else
    it->second.pending->complete(Status("o servidor recusou os atributos (" + why + ")"));
  pending_attributes_.erase(it);
}

// ---- publishing ----

awaitable<bool> RoomCore::lock_publisher(Clock::duration timeout) {
  if (!publisher_locked_) {
    publisher_locked_ = true;
    co_return true;
  }
  auto waiter = std::make_shared<Pending<bool>>(strand_);
  publisher_waiters_.push_back(waiter);
  auto got = co_await wait_pending(waiter, timeout);
  if (got) co_return true;
  // Timed out: leave the queue (a later hand-over skips completed waiters only).
  publisher_waiters_.erase(std::remove(publisher_waiters_.begin(), publisher_waiters_.end(), waiter),
                           publisher_waiters_.end());
  co_return false;
}

void RoomCore::unlock_publisher() {
  while (!publisher_waiters_.empty()) {
    auto next = publisher_waiters_.front();
    publisher_waiters_.pop_front();
    if (!next->value) {
      next->complete(true);  // the lock passes to that waiter
      return;
    }
  }
  publisher_locked_ = false;
}

awaitable<Status> RoomCore::negotiate_publisher(bool ice_restart) {
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
  opts.ice_restart = ice_restart;
  auto offer = co_await publisher_->async_create_offer(opts);
  if (!offer) co_return Status("falha ao criar a oferta: " + offer.error());
  SessionDescription local = offer.value();
  auto set = co_await publisher_->async_set_local_description(local);
  if (set) co_return Status("falha ao aplicar a oferta: " + *set);
  pb::SignalRequest request;
  auto* o = request.mutable_offer();
  o->set_type("offer");
  o->set_sdp(local.sdp);
  o->set_id(++offer_id_);
  auto pending = std::make_shared<Pending<pb::SessionDescription>>(strand_);
  pending_answer_ = pending;
  send(request);
  auto answer = co_await wait_pending(pending, options_.request_timeout);
  if (pending_answer_ == pending) pending_answer_.reset();
  if (!answer) {
    if (closing_) co_return Status("a sala foi fechada");
    co_return Status("o servidor não respondeu à oferta em " + seconds_text(options_.request_timeout));
  }
  std::map<std::string, AudioSendOptions> audio_by_mid;
  for (const auto& t : publisher_->transceivers()) {
    auto track = t->sender()->track();
    auto mid = t->mid();
    if (!track || !mid) continue;
    auto it = audio_options_.find(track->id());
    if (it != audio_options_.end()) audio_by_mid[*mid] = it->second;
  }
  std::string sdp = munge_answer(answer->sdp(), audio_by_mid);
  auto parsed = parse_session_description("answer", sdp);
  if (!parsed) co_return Status("resposta inválida do servidor: " + parsed.error());
  auto applied = co_await publisher_->async_set_remote_description(std::move(parsed.value()));
  if (applied) co_return Status("resposta do servidor recusada: " + *applied);
  publisher_negotiated_ = true;
  co_await flush_candidates(pb::PUBLISHER);
  co_return Status();
}

awaitable<Result<std::shared_ptr<LocalTrackPublication>>> RoomCore::publish(std::shared_ptr<LocalTrack> track,
                                                                           TrackPublishOptions options) {
  using R = Result<std::shared_ptr<LocalTrackPublication>>;
  auto self = shared_from_this();
  if (!track) co_return R::failure("trilha ausente");
  if (options.simulcast) co_return R::failure("simulcast não é suportado");
  if (state() != ConnectionState::Connected) co_return R::failure("a sala não está conectada");
  {
    std::lock_guard lock(mutex_);
    for (const auto& [sid, p] : published_)
      if (p.publication->track == track) co_return R::failure("a trilha já está publicada");
  }
  if (!co_await lock_publisher(options_.request_timeout))
    co_return R::failure("outra publicação não terminou a tempo");
  auto result = co_await publish_locked(track, options);
  unlock_publisher();
  co_return result;
}

awaitable<Result<std::shared_ptr<LocalTrackPublication>>> RoomCore::publish_locked(
    std::shared_ptr<LocalTrack> track, const TrackPublishOptions& options) {
  using R = Result<std::shared_ptr<LocalTrackPublication>>;
  auto self = shared_from_this();
  bool video = track->kind() == TrackKind::Video;
  bool stereo = !video;
  pb::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(track->id());
  add->set_name(track->name());
  add->set_type(video ? pb::VIDEO : pb::AUDIO);
  add->set_source(to_proto(options.source));
  add->set_muted(false);
  add->set_stream(options.stream);
  if (video) {
    add->set_width(track->width());
    add->set_height(track->height());
    auto* layer = add->add_layers();
    layer->set_quality(pb::HIGH);
    layer->set_width(track->width());
    layer->set_height(track->height());
    if (options.video_encoding)
      layer->set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(options.video_encoding->max_bitrate, UINT32_MAX)));
    auto* codec = add->add_simulcast_codecs();
    codec->set_codec(options.video_codec == VideoCodec::H264 ? "h264" : "vp8");
    codec->set_cid(track->id());
  } else {
    add->set_disable_dtx(!options.dtx);
    add->set_disable_red(!options.red);
    add->set_stereo(stereo);
    if (stereo) add->add_audio_features(pb::TF_STEREO);
    if (!options.dtx) add->add_audio_features(pb::TF_NO_DTX);
  }
  auto pending = std::make_shared<Pending<Result<pb::TrackInfo>>>(strand_);
  pending_tracks_[track->id()] = pending;
  send(request);
  auto published = co_await wait_pending(pending, options_.request_timeout);
  pending_tracks_.erase(track->id());
  if (!published) {
    if (closing_) co_return R::failure("a sala foi fechada");
    co_return R::failure("o servidor não confirmou a trilha em " + seconds_text(options_.request_timeout));
  }
  if (!published->ok()) co_return R::failure(published->error());
  pb::TrackInfo info = published->value();

  TransceiverOptions topts;
  topts.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  topts.stream_ids = {local_info().sid + "|" + info.sid()};
  if (video && options.video_encoding) {
    topts.max_bitrate_bps = static_cast<int>(std::min<uint64_t>(options.video_encoding->max_bitrate, INT32_MAX));
    if (options.video_encoding->max_framerate > 0) topts.max_framerate = options.video_encoding->max_framerate;
  }
  if (!video && options.audio_encoding)
    topts.max_bitrate_bps = static_cast<int>(std::min<uint64_t>(options.audio_encoding->max_bitrate, INT32_MAX));
  topts.degradation = options.degradation;
  auto transceiver = publisher_->add_transceiver(track->native(), topts);
  if (!transceiver) co_return R::failure("falha ao adicionar a trilha: " + transceiver.error());
  auto caps = factory_->sender_capabilities(video ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO).codecs;
  auto codecs = video ? prefer_codec(caps, options.video_codec == VideoCodec::H264 ? "H264" : "VP8", false)
                      : audio_codecs(caps, options.red);
  if (auto failed = set_codec_preferences(*transceiver.value(), codecs))
    log::warn(kLog, "preferência de codec não aplicada: {}", *failed);
  auto sender = transceiver.value()->sender();
  if (!video) {
    AudioSendOptions send_options;
    send_options.stereo = stereo;
    send_options.dtx = options.dtx;
    audio_options_[track->id()] = send_options;
  }
  if (video && options.video_encoding && options.video_encoding->max_bitrate > 0) {
    int start = static_cast<int>(std::min<uint64_t>(options.video_encoding->max_bitrate, 2'500'000));
    publisher_->set_bitrate(std::nullopt, start, std::nullopt);
  }

  auto negotiated = co_await negotiate_publisher(false);
  if (negotiated) {
    publisher_->remove_track(sender);
    co_return R::failure(*negotiated);
  }

  auto publication = std::make_shared<LocalTrackPublication>();
  publication->sid = info.sid();
  publication->name = track->name();
  publication->kind = track->kind();
  publication->source = options.source;
  publication->mime_type = !info.mime_type().empty() ? info.mime_type()
                           : info.codecs_size() > 0  ? info.codecs(0).mime_type()
                                                     : std::string();
  publication->track = track;
  publication->options = options;
  {
    std::lock_guard lock(mutex_);
    Published entry;
    entry.publication = publication;
    entry.sender = sender;
    published_[info.sid()] = entry;
  }
  log::info(kLog, "trilha \"{}\" publicada ({})", track->name(), info.sid());
  co_return publication;
}

awaitable<Status> RoomCore::unpublish(std::string sid) {
  auto self = shared_from_this();
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(sid);
    if (it == published_.end()) co_return Status("trilha não publicada: " + sid);
    sender = it->second.sender;
  }
  if (state() == ConnectionState::Disconnected) {
    std::lock_guard lock(mutex_);
    published_.erase(sid);
    co_return Status("a sala não está conectada");
  }
  if (!co_await lock_publisher(options_.request_timeout)) co_return Status("outra publicação não terminou a tempo");
  struct Unlock {
    RoomCore* core;
    ~Unlock() { core->unlock_publisher(); }
  } unlock{this};
  {
    std::lock_guard lock(mutex_);
    published_.erase(sid);
  }
  // The server takes the track out when the renegotiated offer no longer sends it; it announces that to
  // the other participants only.
  if (auto failed = publisher_->remove_track(sender)) co_return Status("falha ao retirar a trilha: " + *failed);
  if (auto negotiated = co_await negotiate_publisher(false)) co_return negotiated;
  log::info(kLog, "trilha {} retirada", sid);
  co_return Status();
}

void RoomCore::server_unpublished(const std::string& sid) {
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(sid);
    if (it == published_.end()) {
      log::debug(kLog, "retirada de trilha desconhecida ignorada ({})", sid);
      return;
    }
    sender = it->second.sender;
    published_.erase(it);
  }
  log::info(kLog, "o servidor retirou a trilha {}", sid);
  // Stop sending it too, as after our own unpublish.
  asio::co_spawn(strand_, stop_sending(sender, sid), asio::detached);
}

awaitable<void> RoomCore::stop_sending(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender, std::string sid) {
  auto self = shared_from_this();
  if (closing_ || !publisher_) co_return;
  if (!co_await lock_publisher(options_.request_timeout)) co_return;
  if (!closing_ && !publisher_->remove_track(sender)) {
    if (auto failed = co_await negotiate_publisher(false))
      log::warn(kLog, "renegociação após a retirada da trilha {} falhou: {}", sid, *failed);
  }
  unlock_publisher();
}

void RoomCore::server_mute(const pb::MuteTrackRequest& mute) {
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(mute.sid());
    if (it == published_.end()) {
      log::debug(kLog, "pedido de silêncio para trilha desconhecida ignorado ({})", mute.sid());
      return;
    }
    it->second.muted = mute.muted();
    sender = it->second.sender;
  }
  // A sender whose encodings are inactive sends no media at all.
  auto parameters = sender->GetParameters();
  for (auto& encoding : parameters.encodings) encoding.active = !mute.muted();
  auto set = sender->SetParameters(parameters);
  if (!set.ok()) log::warn(kLog, "falha ao {} a trilha {}: {}", mute.muted() ? "silenciar" : "reativar", mute.sid(),
                           set.message());
  if (mute.muted())
    log::info(kLog, "o servidor silenciou a trilha {}", mute.sid());
  else
    log::info(kLog, "o servidor reativou a trilha {}", mute.sid());
  // The track's state as we now send it, for the server and the other participants.
  pb::SignalRequest request;
  request.mutable_mute()->set_sid(mute.sid());
  request.mutable_mute()->set_muted(mute.muted());
  send(request);
}

awaitable<Status> RoomCore::set_attributes(std::map<std::string, std::string> attributes) {
  auto self = shared_from_this();
  if (state() == ConnectionState::Disconnected) co_return Status("a sala não está conectada");
  auto local = local_info();
  uint32_t id = ++next_request_id_;
  pb::SignalRequest request;
  auto* update = request.mutable_update_metadata();
  update->set_request_id(id);
  update->set_metadata(local.metadata);
  update->set_name(local.name);
  for (const auto& [k, v] : attributes) (*update->mutable_attributes())[k] = v;
  auto pending = std::make_shared<Pending<Status>>(strand_);
  AttributeRequest entry;
  entry.expected = attributes;
  entry.pending = pending;
  pending_attributes_[id] = entry;
  send(request);
  auto result = co_await wait_pending(pending, options_.request_timeout);
  pending_attributes_.erase(id);
  if (!result) {
    if (closing_) co_return Status("a sala foi fechada");
    co_return Status("o servidor não confirmou os atributos em " + seconds_text(options_.request_timeout));
  }
  co_return *result;
}

awaitable<Result<Stats>> RoomCore::stats(std::string sid) {
  auto self = shared_from_this();
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(sid);
    if (it == published_.end()) co_return Result<Stats>::failure("trilha não publicada: " + sid);
    sender = it->second.sender;
  }
  if (!publisher_) co_return Result<Stats>::failure("a sala não está conectada");
  auto pending = std::make_shared<Pending<Result<Stats>>>(strand_);
  std::weak_ptr<Pending<Result<Stats>>> weak = pending;
  auto strand = strand_;
  publisher_->get_stats(sender, [weak, strand](Result<Stats> stats) {
    asio::post(strand, [weak, stats = std::move(stats)]() mutable {
      if (auto p = weak.lock()) p->complete(std::move(stats));
    });
  });
  auto stats = co_await wait_pending(pending, options_.request_timeout);
  if (!stats) co_return Result<Stats>::failure("estatísticas não chegaram em " + seconds_text(options_.request_timeout));
  co_return std::move(*stats);
}

// ---- losing and resuming the signalling connection ----

void RoomCore::signal_lost(uint64_t generation, const std::string& why, bool rejoin) {
  if (generation != generation_ || closing_ || resuming_ || state() == ConnectionState::Disconnected) return;
  ++generation_;
  if (ws_) ws_->abort();
  ws_.reset();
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

awaitable<Status> RoomCore::apply_rejoin(const std::shared_ptr<WebSocket>& ws, const pb::JoinResponse& join,
                                         Clock::time_point deadline) {
  // The old session is gone on the server: new connections, and every track published anew.
  std::vector<Published> old;
  std::vector<RoomEvent> events;
  {
    std::lock_guard lock(mutex_);
    for (auto& [sid, p] : published_) old.push_back(p);
    published_.clear();
    room_name_ = join.room().name();
    room_sid_ = join.room().sid();
    local_ = to_info(join.participant());
    local_version_ = join.participant().version();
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
  for (auto& e : events) emit(std::move(e));
  if (publisher_) publisher_->close();
  if (subscriber_) subscriber_->close();
  publisher_negotiated_ = false;
  early_candidates_[0].clear();
  early_candidates_[1].clear();
  ping_interval_ = std::chrono::seconds(std::max(0, join.ping_interval()));
  ping_timeout_ = std::chrono::seconds(std::max(0, join.ping_timeout()));
  if (auto failed = setup_peer_connections(join.ice_servers(),
                                           join.client_configuration().force_relay() == pb::ENABLED)) {
    ws->abort();
    co_return failed;
  }
  attach(ws);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!co_await lock_publisher(std::max(left, std::chrono::milliseconds(1))))
    co_return Status("outra publicação não terminou a tempo");
  for (auto& entry : old) {
    auto track = entry.publication->track;
    auto again = co_await publish_locked(track, entry.publication->options);
    if (!again) {
      log::warn(kLog, "trilha \"{}\" não foi publicada de novo: {}", track->name(), again.error());
      continue;
    }
    LocalTrackRepublished e;
    e.old_sid = entry.publication->sid;
    e.publication = again.value();
    e.participant = local_info();
    e.track = track;
    emit(std::move(e));
  }
  unlock_publisher();
  co_return Status();
}

awaitable<void> RoomCore::resume(bool rejoin) {
  auto self = shared_from_this();
  auto deadline = Clock::now() + options_.resume_timeout;
  std::string last_error = "tempo esgotado";
  int attempt = 0;
  while (!closing_ && Clock::now() < deadline) {
    if (attempt++ > 0) {
      asio::steady_timer pause(strand_, std::chrono::milliseconds(std::min(2000, 250 * attempt)));
      co_await pause.async_wait(use_tuple);
      if (closing_) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    WebSocketOptions ws_options;
    ws_options.ca_file = options_.ca_file;
    ws_options.timeout = std::min(left, options_.connect_timeout);
    std::string t = target(!rejoin);
    auto ws = co_await WebSocket::connect(strand_, url_, t, ws_options);
    if (closing_) {
      if (ws) ws.value()->abort();
      break;
    }
    if (!ws) {
      last_error = ws.error();
      log::debug(kLog, "retomada falhou: {}", last_error);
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
      if (!rejoin && leave.action() == pb::LeaveRequest::RECONNECT) {
        log::info(kLog, "o servidor recusou a retomada ({}); entrando de novo na sala", reason_name(reason));
        rejoin = true;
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
      apply_ice_servers(reconnect.ice_servers(), reconnect.client_configuration().force_relay() == pb::ENABLED);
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
    while ((writing_ || !out_.empty()) && Clock::now() < until) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(use_tuple);
    }
  }
  ++generation_;
  ws_.reset();
  out_.clear();
  if (ws) {
    if (wait_close)
      co_await ws->close();
    else
      asio::co_spawn(strand_, [ws]() -> awaitable<void> { co_await ws->close(); }, asio::detached);
  }
  for (auto& [cid, p] : pending_tracks_) p->timer.cancel();
  for (auto& [id, r] : pending_attributes_) r.pending->timer.cancel();
  if (pending_answer_) pending_answer_->timer.cancel();
  for (auto& w : publisher_waiters_) w->timer.cancel();
  if (publisher_) publisher_->close();
  if (subscriber_) subscriber_->close();
  {
    std::lock_guard lock(mutex_);
    state_ = ConnectionState::Disconnected;
  }
  log::warn(kLog, "desconectado da sala: {}", reason_name(reason));
  Disconnected event;
  event.reason = reason;
  emit(event);
}

awaitable<Status> RoomCore::close(DisconnectReason reason) {
  auto self = shared_from_this();
  if (closing_ || state() == ConnectionState::Disconnected) co_return Status("a sala já está fechada");
  co_await finish(reason, true, true);
  co_return Status();
}

// ---- public faces ----

RoomEvents::RoomEvents(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}

awaitable<std::optional<RoomEvent>> RoomEvents::next() {
  if (ended_ || !core_) co_return std::nullopt;
  auto event = co_await core_->events().pop(std::nullopt);
  if (event && std::holds_alternative<Disconnected>(*event)) ended_ = true;
  co_return event;
}

awaitable<std::optional<RoomEvent>> RoomEvents::next_for(std::chrono::steady_clock::duration timeout) {
  if (ended_ || !core_) co_return std::nullopt;
  auto event = co_await core_->events().pop(timeout);
  if (event && std::holds_alternative<Disconnected>(*event)) ended_ = true;
  co_return event;
}

ParticipantInfo LocalParticipant::info() const { return core_->local_info(); }

awaitable<Result<std::shared_ptr<LocalTrackPublication>>> LocalParticipant::publish_track(
    std::shared_ptr<LocalTrack> track, TrackPublishOptions options) {
  auto core = core_;
  auto task = core->publish(std::move(track), std::move(options));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Status> LocalParticipant::unpublish_track(std::string sid) {
  auto core = core_;
  auto task = core->unpublish(std::move(sid));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Status> LocalParticipant::set_attributes(std::map<std::string, std::string> attributes) {
  auto core = core_;
  auto task = core->set_attributes(std::move(attributes));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

Room::Room(std::shared_ptr<RoomCore> core) : core_(core), local_(core) {}

Room::~Room() {
  if (core_->state() == ConnectionState::Disconnected) return;
  auto core = core_;
  asio::co_spawn(core->strand(), [core]() -> awaitable<void> { co_await core->close(DisconnectReason::ClientInitiated); },
                 asio::detached);
}

std::string Room::name() const { return core_->room_name(); }
std::string Room::sid() const { return core_->room_sid(); }
ConnectionState Room::connection_state() const { return core_->state(); }
std::map<std::string, ParticipantInfo> Room::remote_participants() const { return core_->remotes(); }
std::vector<std::shared_ptr<LocalTrackPublication>> Room::local_publications() const { return core_->publications(); }
bool Room::track_muted(const std::string& sid) const { return core_->muted(sid); }

awaitable<Result<Stats>> Room::track_stats(std::string sid) {
  auto core = core_;
  auto task = core->stats(std::move(sid));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Status> Room::close(DisconnectReason reason) {
  auto core = core_;
  auto task = core->close(reason);
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Result<ConnectedRoom>> connect(std::string url, std::string token, ConnectOptions options) {
  using R = Result<ConnectedRoom>;
  auto parsed = parse_server_url(url);
  if (!parsed) co_return R::failure(parsed.error());
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<RoomCore>(ex, parsed.value(), std::move(token), std::move(options));
  auto task = core->join();
  auto joined = co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
  if (joined) co_return R::failure(*joined);
  ConnectedRoom connected;
  connected.room = std::make_shared<Room>(core);
  connected.events = RoomEvents(core);
  co_return connected;
}

}  // namespace dc::rtc::livekit
