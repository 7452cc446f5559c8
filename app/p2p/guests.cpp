// Guests, viewers and the state message on each viewer's data channel "estado".
#include <algorithm>

#include "app/p2p/direct_connections.h"
#include "base/log.h"
#include "rtc/factory.h"

namespace dc::p2p {

namespace {

bool approved(const backend::JoinRequest& r) { return r.status == backend::JoinRequestStatus::Approved; }
// A request without an online value counts as offline.
bool online(const backend::JoinRequest& r) { return r.online.has_value() && *r.online; }


}  // namespace

void post_to_channel(DirectConnections& manager, std::shared_ptr<rtc::DataChannel> channel,
                     std::optional<std::string> text) {
  // Data-channel calls block on the signalling thread, whose callbacks take the manager's lock: they run
  // there as posted tasks, in the order they were asked for.
  if (!manager.factory || !channel) return;
  // The task owns a reference to the channel, so the channel outlives a peer that is removed
  // before the task runs.
  manager.factory->signaling_thread()->PostTask([channel = std::move(channel), text = std::move(text)] {
    if (text) {
      (void)channel->send_text(*text);
    } else {
      channel->close();
    }
  });
}

// Reads the shared state, so the caller holds state_lock. A typical result is
// {"paused":"host","viewers":["Ana","Bia"]}, with the keys in insertion order.
std::string state_message(const DirectState& state) {
  nlohmann::ordered_json j;
  j["paused"] = state.paused;
  j["viewers"] = nlohmann::ordered_json::array();
  for (const auto& v : state.viewers) j["viewers"].push_back(v);
  // Invalid UTF-8 in a name is replaced; the default handler would throw instead.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Peers without a data channel are skipped; they get the whole state once their channel opens.
void broadcast_state(DirectConnections& manager) {
  const std::string text = state_message(manager.state);
  for (auto& [id, peer] : manager.state.peers) {
    if (peer.data_channel) post_to_channel(manager, peer.data_channel, text);
  }
}

void DirectConnections::set_pause(const std::string& paused) {
  std::lock_guard lock(state_lock);
  if (state.paused == paused) return;
  state.paused = paused;
  broadcast_state(*this);
}

// Rebuilds both guest tables from the full request list, so a guest who is missing from it or no
// longer approved drops out. Times already running are carried over from the old tables. Returns
// whether the server presence flag changed.
bool sync_requests(DirectConnections& manager, const std::vector<backend::JoinRequest>& requests) {
  const Instant now = manager.now();
  std::vector<DirectPeer> removed;
  {
    std::lock_guard lock(manager.state_lock);
    DirectState& st = manager.state;

    std::map<std::string, std::optional<Instant>> server;
    for (const auto& r : requests) {
      if (!approved(r) || r.path != backend::GuestPath::Server) continue;
      std::optional<Instant> since;
      if (!online(r)) {
        auto old = st.server_guests.find(r.id);
        // Keeps the first moment the guest was seen offline. If that was second 100, a sync at
        // second 110 still stores 100, so the 15 s grace in update_server_presence is not
        // restarted by each sync.
        since = (old != st.server_guests.end() && old->second) ? *old->second : now;
      }
      server[r.id] = since;
    }
    st.server_guests = std::move(server);

    std::map<std::string, P2pGuest> direct;
    for (const auto& r : requests) {
      if (!approved(r) || r.path != backend::GuestPath::P2p) continue;
      P2pGuest g;
      g.online = online(r);
      g.name = r.name;
      const bool has_peer = st.peers.count(r.id) != 0;
      // The wait runs only while the guest is online and has no peer. Gaining a peer or going
      // offline clears it, and a later wait starts from zero.
      if (!has_peer && g.online) {
        auto old = st.p2p_guests.find(r.id);
        g.waiting_since = (old != st.p2p_guests.end() && old->second.waiting_since) ? *old->second.waiting_since : now;
      }
      direct[r.id] = std::move(g);
    }
    st.p2p_guests = std::move(direct);

    // Closes the peers of guests who left the direct path, whether they were removed or now use
    // the server.
    for (auto it = st.peers.begin(); it != st.peers.end();) {
      if (st.p2p_guests.count(it->first)) {
        ++it;
        continue;
      }
      log::info(kTarget, "conexão direta: fechando a do convidado {}", it->first);
      removed.push_back(std::move(it->second));
      it = st.peers.erase(it);
    }
    // The mark is needed only while the list still shows the guest on the direct path, where it
    // prevents a second verdict. Once the list shows otherwise it can go.
    for (auto it = st.sent_to_server.begin(); it != st.sent_to_server.end();) {
      it = st.p2p_guests.count(*it) ? std::next(it) : st.sent_to_server.erase(it);
    }

    std::vector<std::string> names;
    for (const auto& r : requests) {
      if (approved(r) && online(r)) names.push_back(r.name);
    }
    // Equal names keep their request order, so an unchanged list compares equal and causes no
    // broadcast.
    std::stable_sort(names.begin(), names.end(), viewer_name_order);
    if (names != st.viewers) {
      st.viewers = std::move(names);
      broadcast_state(manager);
    }
  }
  close_peers(std::move(removed));
  // Called after the block above because it takes state_lock itself, and the mutex is not
  // recursive.
  return update_server_presence(manager, now);
}

void on_peer_state(const std::weak_ptr<DirectConnections>& weak, const std::string& request_id, uint64_t number,
                   rtc::PeerState state) {
  auto manager = weak.lock();
  if (!manager) return;
  std::lock_guard lock(manager->state_lock);
  auto it = manager->state.peers.find(request_id);
  // The number tells connections of the same guest apart: a late callback from a replaced
  // connection must not alter its successor.
  if (it == manager->state.peers.end() || it->second.number != number) return;
  log::info(kTarget, "conexão direta com {}: {}", request_id, rtc::to_string(state));
  DirectPeer& peer = it->second;
  peer.connection_state = state;
  const Instant now = manager->now();
  switch (state) {
    case rtc::PeerState::Connected:
      // The first connection time survives reconnects, so the age checks elsewhere measure from
      // the first success.
      if (!peer.connected_at) peer.connected_at = now;
      peer.lost_at.reset();
      break;
    case rtc::PeerState::New:
    case rtc::PeerState::Connecting:
      peer.lost_at.reset();
      break;
    case rtc::PeerState::Disconnected:
    case rtc::PeerState::Failed:
    case rtc::PeerState::Closed:
      // Keeps the start of the outage: Disconnected at second 10 and Failed at second 14 leave 10,
      // and the time limits count from there.
      if (!peer.lost_at) peer.lost_at = now;
      break;
  }
}

void on_data_channel_state(const std::weak_ptr<DirectConnections>& weak, const std::string& request_id,
                           uint64_t number, std::shared_ptr<rtc::DataChannel> channel) {
  auto manager = weak.lock();
  if (!manager) return;
  if (channel->label() != "estado") {
    channel->close();
    return;
  }
  // The callback holds only a weak manager reference and the peer's identity, not the channel, so
  // it creates no ownership cycle.
  channel->on_state([weak, request_id, number](rtc::DataChannel::State s) { send_state_to_guest(weak, request_id, number, s); });
  // This runs on the signalling thread, where the channel's state changes: read before the lock. A channel
  // that opens later gets the message from its state callback.
  const bool open = channel->state() == rtc::DataChannel::State::Open;
  std::shared_ptr<rtc::DataChannel> previous;
  bool accepted = false;
  std::string text;
  {
    std::lock_guard lock(manager->state_lock);
    auto it = manager->state.peers.find(request_id);
    if (it != manager->state.peers.end() && it->second.number == number) {
      accepted = true;
      text = state_message(manager->state);
      // Moved out so that a replaced channel's reference is dropped after the lock is released.
      previous = std::move(it->second.data_channel);
      it->second.data_channel = channel;
      // Posted under the lock so that it keeps its place among the other state messages.
      if (open) post_to_channel(*manager, channel, text);
    }
  }
  // No current peer matches, so the channel is closed here, outside the lock.
  if (!accepted) channel->close();
  previous.reset();
}

void send_state_to_guest(const std::weak_ptr<DirectConnections>& weak, const std::string& request_id, uint64_t number,
                         rtc::DataChannel::State state) {
  if (state != rtc::DataChannel::State::Open) return;
  auto manager = weak.lock();
  if (!manager) return;
  std::lock_guard lock(manager->state_lock);
  auto it = manager->state.peers.find(request_id);
  // The peer may have been removed or replaced since the callback was registered.
  if (it == manager->state.peers.end() || it->second.number != number || !it->second.data_channel) return;
  post_to_channel(*manager, it->second.data_channel, state_message(manager->state));
}

}  // namespace dc::p2p
