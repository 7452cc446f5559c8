/*
 * Builds a broadcast's direct-connection manager, closes its peers and hands single guests over to
 * the server. The destructor, shutdown and close_guest share one pattern: move the peers out of
 * the map under state_lock, release it, then let close_peers do the blocking closes.
 * move_to_server marks the guest, posts the action and closes the direct connection only after the
 * backend accepted, so a failed post leaves the guest's peer in place.
 */
#include "app/p2p/direct_connections.h"

#include "app/backend/requests.h"
#include "base/log.h"
#include "rtc/audio_source.h"
#include "rtc/factory.h"

namespace dc::p2p {

// A server rate of zero or above the maximum falls back to the maximum, giving 1000. With a
// maximum of 8,000,000 and a server rate of 3,000,000 the result is 375.
uint64_t server_ratio(uint64_t max_bitrate, uint64_t server_bitrate) {
  const uint64_t base = (server_bitrate != 0 && server_bitrate <= max_bitrate) ? server_bitrate : max_bitrate;
  const uint64_t den = max_bitrate == 0 ? 1 : max_bitrate;
  // 128-bit product: a preset's rates are far below the limit, but the arithmetic must not wrap.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(base) * 1000u;
  // Keeps the result at 1 or more: 1,000 out of 8,000,000 would otherwise round down to 0. A zero
  // maximum also ends here.
  if (scaled < den) return 1;
  const unsigned __int128 q = scaled / den;
  return q > 1000 ? 1000 : static_cast<uint64_t>(q);
}

Manager start(backend::BackendConfig config, const backend::StreamInfo& stream, const quality::Quality& preset,
              uint32_t p2p_min_pct, StartOptions options) {
  if (!stream.p2p) return nullptr;
  auto m = std::make_shared<DirectConnections>();
  m->backend_config = std::move(config);
  m->stream_id = stream.stream_id;
  m->host_key = stream.host_key;
  for (const auto& s : stream.ice_servers) {
    if (s.urls.empty()) continue;
    m->ice_servers.push_back(IceServerEntry{s.urls, s.username, s.credential});
  }
  m->clock = options.clock ? options.clock : &Clock::system();
  // Without media the factory stays null even if one was passed in, and post_to_channel then drops
  // its messages.
  if (options.make_media) {
    m->factory = options.factory ? options.factory : rtc::Factory::get();
    m->audio_source = rtc::NativeAudioSource::create(*m->factory, rtc::AudioSourceOptions{}, 48000, 2, 100);
  }
  // Clamped to 1..100, so 0 becomes 1 and 250 becomes 100.
  m->p2p_min_pct = p2p_min_pct == 0 ? 1 : (p2p_min_pct > 100 ? 100 : p2p_min_pct);
  m->server_ratio_permille = server_ratio(preset.max_bitrate, preset.server_bitrate);
  // Set one second back so that bandwidth_hint can grant the very first key-frame request without
  // waiting.
  m->state.last_keyframe = m->clock->now() - std::chrono::seconds(1);
  m->state.send_cap = preset.max_bitrate;
  return m;
}

DirectConnections::~DirectConnections() {
  std::vector<DirectPeer> peers;
  {
    std::lock_guard lock(state_lock);
    for (auto& [id, peer] : state.peers) peers.push_back(std::move(peer));
    state.peers.clear();
  }
  close_peers(std::move(peers));
}

std::optional<uint32_t> DirectConnections::bitrate_ratio() const {
  if (!someone_on_server.load()) return std::nullopt;
  return static_cast<uint32_t>(server_ratio_permille.load());
}

void shutdown(DirectConnections& manager) {
  // Stored before the signal, so a waiter woken by it already sees the flag.
  manager.closed.store(true);
  manager.presence_changed.signal();
  std::vector<DirectPeer> peers;
  {
    std::lock_guard lock(manager.state_lock);
    for (auto& [id, peer] : manager.state.peers) peers.push_back(std::move(peer));
    manager.state.peers.clear();
  }
  close_peers(std::move(peers));
}

void close_guest(DirectConnections& manager, const std::string& request_id) {
  std::vector<DirectPeer> removed;
  {
    std::lock_guard lock(manager.state_lock);
    auto it = manager.state.peers.find(request_id);
    if (it != manager.state.peers.end()) {
      removed.push_back(std::move(it->second));
      manager.state.peers.erase(it);
    }
  }
  close_peers(std::move(removed));
}

void close_peers(std::vector<DirectPeer> peers) {
  for (auto& peer : peers) {
    if (peer.data_channel) peer.data_channel->close();
    if (peer.connection) peer.connection->close();
  }
  peers.clear();
}

awaitable<backend::Result<void>> post_action(Manager manager, std::string request_id, std::string action) {
  backend::BackendConfig config = manager->backend_config;
  std::string key = manager->host_key;
  std::string stream = manager->stream_id;
  co_return co_await backend::post_request_action(std::move(config), std::move(key), std::move(stream),
                                                  std::move(request_id), std::move(action));
}

awaitable<void> move_to_server(Manager manager, ServerMove move) {
  // Refers into the coroutine's own parameter, so it stays valid across the co_await.
  const std::string& rid = move.request_id;
  {
    std::lock_guard lock(manager->state_lock);
    // The insert is also the claim: a second move of the same guest stops here, before anything is
    // posted.
    if (!manager->state.sent_to_server.insert(rid).second) co_return;
    manager->state.last_move = manager->now();
    manager->state.low_since.reset();
  }
  log::info(kTarget, "conexão direta: {} vai para o servidor ({})", rid, move.reason);
  std::string id = rid;
  std::string action = "server";
  auto result = co_await post_action(manager, std::move(id), std::move(action));
  if (!result) {
    log::warn(kTarget, "conexão direta: não foi possível mandar {} para o servidor: {}", rid, result.error().display());
    std::lock_guard lock(manager->state_lock);
    // Lifting the mark lets server_verdicts judge the guest again on a later tick.
    manager->state.sent_to_server.erase(rid);
    co_return;
  }
  close_guest(*manager, rid);
}

}  // namespace dc::p2p
