// The direct-connection manager of one broadcast: approved viewers served over their own WebRTC peer
// connections, the tables that choose each viewer's path, the flags the publication reads and the shared
// audio source. One lock (`state_lock`) guards `DirectState`; the three flags are read without it.
// Peer connections and data channels are closed only with the lock released (libwebrtc runs those calls
// on its signalling thread, whose callbacks take the same lock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/backend/config.h"
#include "app/backend/records.h"
#include "app/backend/requests.h"
#include "app/publisher/video_io.h"
#include "app/quality.h"
#include "base/clock.h"
#include "rtc/encoded_source.h"
#include "rtc/peer_connection.h"

namespace dc::rtc {
class NativeAudioSource;
class Factory;
}  // namespace dc::rtc

namespace dc::p2p {

inline constexpr const char* kTarget = "app::p2p";
using Instant = Clock::time_point;

// A wake-up with one stored signal: a signal with nobody waiting makes the next wait return at once.
class WakeUp {
 public:
  void signal() {
    {
      std::lock_guard lock(mu_);
      stored_ = true;
    }
    cv_.notify_one();
  }
  // True when woken, false after the time-out.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return stored_; })) return false;
    stored_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stored_ = false;
};

// What a direct peer's video needs of its encoded (pass-through) source. Thread-safe.
class PeerVideo {
 public:
  virtual ~PeerVideo() = default;
  // The unit is shared by every peer: no copy per viewer.
  virtual void push(const rtc::SharedAccessUnit& unit, uint32_t width, uint32_t height, bool delta) = 0;
  // True when the connection asked for a key frame since the last poll; the poll clears it.
  virtual bool take_key_frame_request() = 0;
  // The congestion controller's target for this peer (bit/s); none until it set one.
  virtual std::optional<uint64_t> rate_target() const = 0;
};

// One guest's direct connection.
struct DirectPeer {
  std::optional<uint64_t> estimate;
  std::optional<std::string> offer_id;
  Instant created_at{};
  std::optional<Instant> connected_at;
  std::optional<Instant> lost_at;
  std::shared_ptr<rtc::PeerConnection> connection;
  std::shared_ptr<PeerVideo> video_source;
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> video_sender;
  std::shared_ptr<rtc::DataChannel> data_channel;
  uint64_t number = 0;
  rtc::PeerState connection_state = rtc::PeerState::New;
};

struct P2pGuest {
  std::string name;
  std::optional<Instant> waiting_since;  // online on the direct path without a connection
  bool online = false;
};

struct ServerMove {
  std::string request_id;
  std::string reason;
  bool operator==(const ServerMove&) const = default;
};

// Everything the manager keeps under its lock.
struct DirectState {
  std::vector<std::string> viewers;
  std::string paused;
  Instant last_keyframe{};
  bool keyframe_pending = false;
  uint32_t frame_width = 1280;
  uint32_t frame_height = 720;
  uint64_t send_cap = 0;
  uint64_t next_peer_number = 0;
  std::map<std::string, DirectPeer> peers;
  std::map<std::string, P2pGuest> p2p_guests;
  std::map<std::string, std::optional<Instant>> server_guests;  // none: online
  std::set<std::string> sent_to_server;
  std::map<std::string, uint64_t> low_flow_moves;
  std::set<std::string> brought_back;
  std::optional<Instant> low_since;
  std::optional<Instant> last_move;
  // Viewer candidates that came before their connection: (request id, offer id) -> messages.
  std::map<std::pair<std::string, std::string>, std::vector<nlohmann::json>> pending_candidates;
};

struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

class DirectConnections : public publisher::DirectLink, public std::enable_shared_from_this<DirectConnections> {
 public:
  // The publication's view: flags read without the lock.
  std::atomic<bool> someone_on_server{false};
  std::atomic<bool> shared_encoder{true};
  std::atomic<bool> closed{false};
  // Signalled when `someone_on_server` changes and at shutdown.
  WakeUp presence_changed;

  // Set at creation; the application stores a new one when the preset changes while live.
  std::atomic<uint64_t> server_ratio_permille{1000};
  // Feeds the room's audio track and every direct viewer's (48 kHz, stereo, 100 ms, no processing).
  std::shared_ptr<rtc::NativeAudioSource> audio_source;

  backend::BackendConfig backend_config;
  std::string stream_id;
  std::string host_key;
  std::vector<IceServerEntry> ice_servers;
  std::shared_ptr<rtc::Factory> factory;
  uint32_t p2p_min_pct = 50;
  const Clock* clock = &Clock::system();
  // How long the host's candidates of a trickle offer are posted after its answer was accepted.
  std::chrono::milliseconds candidate_window{30000};

  DirectConnections() = default;
  // Closes every peer still registered.
  ~DirectConnections() override;
  DirectConnections(const DirectConnections&) = delete;
  DirectConnections& operator=(const DirectConnections&) = delete;

  // The video send cap of every direct peer (bit/s).
  void set_send_cap(uint64_t bitrate);
  // The pause value ("host", "source" or empty) sent to the direct viewers when it changed.
  void set_pause(const std::string& paused);
  // (request id, name) of every guest whose direct connection is connected; the name is empty when unknown.
  std::vector<std::pair<std::string, std::string>> connected_guests();

  // publisher::DirectLink (the GPU video thread).
  publisher::BandwidthHint bandwidth_hint() override;
  std::optional<uint32_t> bitrate_ratio() const override;
  void push_encoded_frame(const std::vector<uint8_t>& unit, bool keyframe, uint32_t width, uint32_t height) override;

  Instant now() const { return clock->now(); }

  std::mutex state_lock;
  DirectState state;

  // Lines about misbehaving viewers: at most one of each kind every 10 s (seconds of `clock`).
  struct ThinnedLines {
    std::atomic<int64_t> stranger{INT64_MIN};
    std::atomic<int64_t> huge{INT64_MIN};
    std::atomic<int64_t> flood{INT64_MIN};
  } thinned_lines;

  // One guest's signals run one at a time: the guests whose signal task is running and their queues.
  std::mutex signal_lock;
  std::map<std::string, std::vector<backend::Signal>> signal_queues;
};

using Manager = std::shared_ptr<DirectConnections>;

struct StartOptions {
  const Clock* clock = &Clock::system();
  // The process-wide factory unless given.
  std::shared_ptr<rtc::Factory> factory;
  // False: no audio source (tests without WebRTC).
  bool make_media = true;
};

// The manager of a broadcast whose stream record allows direct connections, else none.
Manager start(backend::BackendConfig config, const backend::StreamInfo& stream, const quality::Quality& preset,
              uint32_t p2p_min_pct, StartOptions options = {});
// The preset's server bit rate as a share of its maximum, in thousandths (1 to 1000).
uint64_t server_ratio(uint64_t max_bitrate, uint64_t server_bitrate);
// Ends every direct connection; callable more than once.
void shutdown(DirectConnections& manager);
// Removes the guest's peer, if any, and closes it.
void close_guest(DirectConnections& manager, const std::string& request_id);
// Closes and releases the peers; never with the lock held.
void close_peers(std::vector<DirectPeer> peers);
// Posts "server" for the guest and closes its direct connection.
awaitable<void> move_to_server(Manager manager, ServerMove move);
// POSTs a join-request action with the host key.
awaitable<backend::Result<void>> post_action(Manager manager, std::string request_id, std::string action);

// Guests, viewers and the state message.
bool sync_requests(DirectConnections& manager, const std::vector<backend::JoinRequest>& requests);
std::string state_message(const DirectState& state);
// Sends the state message to every peer with a data channel (lock held; the sends are posted).
void broadcast_state(DirectConnections& manager);
// Sends a text (or, without one, closes) on the signalling thread; never waits, so the lock may be held.
void post_to_channel(DirectConnections& manager, std::shared_ptr<rtc::DataChannel> channel,
                     std::optional<std::string> text);
bool viewer_name_order(const std::string& a, const std::string& b);
void on_peer_state(const std::weak_ptr<DirectConnections>& manager, const std::string& request_id, uint64_t number,
                   rtc::PeerState state);
void on_data_channel_state(const std::weak_ptr<DirectConnections>& manager, const std::string& request_id,
                           uint64_t number, std::shared_ptr<rtc::DataChannel> channel);
void send_state_to_guest(const std::weak_ptr<DirectConnections>& manager, const std::string& request_id,
                         uint64_t number, rtc::DataChannel::State state);

// Media.
void apply_send_cap(rtc::PeerConnection* connection, webrtc::RtpSenderInterface* sender, uint64_t cap);

// Path choice.
awaitable<void> monitor(std::weak_ptr<DirectConnections> manager);
void drop_dead_peers(DirectConnections& manager, Instant now);
bool update_server_presence(DirectConnections& manager, Instant now);
std::vector<ServerMove> server_verdicts(DirectConnections& manager, Instant now);
std::optional<std::string> pick_return_guest(DirectConnections& manager, Instant now);
awaitable<void> bring_back(Manager manager, std::string request_id);
// One tick of the monitor (steps 3 to 7).
awaitable<void> monitor_tick(Manager manager);

}  // namespace dc::p2p
