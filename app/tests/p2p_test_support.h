// Helpers of the direct-connection tests: a manager without WebRTC on a fake clock, peers with a fake video.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/p2p/direct_connections.h"
#include "base/clock.h"

namespace dc::p2p::testing {

// Stands in for a peer's encoded source.
class FakeVideo final : public PeerVideo {
 public:
  // Copies the bytes so they stay readable after the unit is released. Both vectors grow under one
  // lock, so deltas[i] belongs to units[i].
  void push(const rtc::SharedAccessUnit& unit, uint32_t, uint32_t, bool delta) override {
    std::lock_guard lock(mu);
    units.emplace_back(unit->data(), unit->data() + unit->size());
    deltas.push_back(delta);
  }
  // Reads and clears the flag in one step, so a request set by a test is handed out once.
  bool take_key_frame_request() override { return key_request.exchange(false); }
  // Gives no target until a test sets one, which lets a test cover a peer whose rate is not known
  // yet.
  std::optional<uint64_t> rate_target() const override {
    std::lock_guard lock(mu);
    return target;
  }
  void set_target(std::optional<uint64_t> t) {
    std::lock_guard lock(mu);
    target = t;
  }
  std::atomic<bool> key_request{false};
  // Mutable because the const rate_target() has to lock it too.
  mutable std::mutex mu;
  std::optional<uint64_t> target;
  std::vector<std::vector<uint8_t>> units;
  std::vector<bool> deltas;
};

inline quality::Quality preset(uint64_t max_bitrate, uint64_t server_bitrate = 0) {
  quality::Quality q;
  q.width = 1280;
  q.height = 720;
  q.fps = 30;
  q.max_bitrate = max_bitrate;
  q.server_bitrate = server_bitrate;
  return q;
}

inline backend::StreamInfo stream_record(bool p2p = true) {
  backend::StreamInfo s;
  s.stream_id = "str-1";
  s.host_key = "chave-1";
  s.p2p = p2p;
  return s;
}

// A manager on the clock without WebRTC (no factory, no audio source).
inline Manager logic_manager(const Clock& clock, uint64_t max_bitrate = 2500000, uint32_t pct = 50,
                             std::string api = "http://127.0.0.1:9") {
  StartOptions o;
  // The manager gets the address of the clock, so the caller's clock must outlive the manager.
  o.clock = &clock;
  o.make_media = false;
  return start(backend::BackendConfig::make(std::move(api)), stream_record(), preset(max_bitrate), pct, o);
}

// The defaults describe an approved guest that is online, the case in which path decides what
// happens; tests override them for the others.
inline backend::JoinRequest request(std::string id, std::string name, backend::GuestPath path, bool online = true,
                                    backend::JoinRequestStatus status = backend::JoinRequestStatus::Approved) {
  backend::JoinRequest r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.status = status;
  r.path = path;
  r.online = online;
  return r;
}

// Registers a peer directly in the tables; returns its fake video.
inline std::shared_ptr<FakeVideo> add_peer(DirectConnections& m, const std::string& id, Instant created,
                                           std::optional<Instant> connected = std::nullopt,
                                           std::optional<uint64_t> estimate = std::nullopt) {
  auto video = std::make_shared<FakeVideo>();
  // Held while the number is drawn and the peer stored, so code on other threads that takes the
  // same lock sees a complete entry.
  std::lock_guard lock(m.state_lock);
  DirectPeer p;
  p.created_at = created;
  p.connected_at = connected;
  // Without a connection time the peer keeps the default state, which is how tests model a
  // connection that is still opening.
  if (connected) p.connection_state = rtc::PeerState::Connected;
  p.estimate = estimate;
  // Shared with the caller, so a test can still read the pushed units after the peer has been
  // removed.
  p.video_source = video;
  p.number = ++m.state.next_peer_number;
  // Replaces an entry already stored under this id, so adding a guest twice leaves one peer with
  // the newer number.
  m.state.peers[id] = std::move(p);
  return video;
}

}  // namespace dc::p2p::testing
