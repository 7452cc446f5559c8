// The room client's inner state and work, shared by room.cpp (public faces, local tracks), room_signal.cpp
// (joining, reading and handling signalling), room_publish.cpp (publishing, unpublishing, attributes) and
// room_resume.cpp (losing and resuming the signalling connection, leaving). Not a public header.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "rtc/factory.h"
#include "rtc/livekit/livekit.pb.h"
#include "rtc/livekit/room.h"
#include "rtc/livekit/websocket.h"
#include "rtc/peer_connection.h"

namespace dc::rtc::livekit {
namespace pb = ::livekit;

namespace detail {

inline constexpr std::string_view kLog = "rtc::livekit";
// The protocol version whose messages this client handles (16 adds moving a participant to another room).
inline constexpr int kProtocol = 15;
inline constexpr const char* kSdkVersion = "0.1.0";
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

std::string random_hex(size_t bytes);
std::string url_encode(std::string_view s);
pb::TrackSource to_proto(TrackSource s);
ParticipantInfo to_info(const pb::ParticipantInfo& p);
std::string seconds_text(std::chrono::milliseconds d);
// Opus (RED first when asked), then telephone events and comfort noise; nothing else.
std::vector<webrtc::RtpCodecCapability> audio_codecs(const std::vector<webrtc::RtpCodecCapability>& all, bool red);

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

struct AudioSendOptions {
  bool stereo = true;
  bool dtx = true;
};

// libwebrtc takes the Opus send parameters from the remote answer: ask there for stereo and for DTX as
// each audio track was published (the server's answer does not carry them).
std::string munge_answer(const std::string& sdp, const std::map<std::string, AudioSendOptions>& audio_by_mid);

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

}  // namespace detail

using detail::AudioSendOptions;
using detail::Clock;
using detail::EventQueue;
using detail::Pending;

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

}  // namespace dc::rtc::livekit
