// Each viewer's path: the 1-second monitor, its verdicts, the return rule and the server presence.
#include <algorithm>

#include "app/p2p/direct_connections.h"
#include "base/log.h"

namespace dc::p2p {

namespace {

// Whole seconds elapsed from `then` to `now`.
int64_t secs(Instant now, Instant then) { return std::chrono::duration_cast<std::chrono::seconds>(now - then).count(); }
// Fractions are cut off: 3.9 s elapsed is 3, so a limit of 4 is not reached yet.
bool at_least(Instant now, Instant then, int64_t n) { return secs(now, then) >= n; }

// Direct peers that count as watching: not sent to the server, connected, and not lost for 4 s.
uint64_t direct_viewer_count(const DirectState& st, Instant now) {
  uint64_t n = 0;
  for (const auto& [id, peer] : st.peers) {
    if (st.sent_to_server.count(id) || !peer.connected_at) continue;
    if (peer.lost_at && at_least(now, *peer.lost_at, 4)) continue;
    ++n;
  }
  return n;
}

}  // namespace

// Removes peers lost for 30 s whose guest is offline or unknown. The lost peer of an online guest
// is left to server_verdicts, which acts after 4 s.
void drop_dead_peers(DirectConnections& manager, Instant now) {
  std::vector<DirectPeer> dead;
  {
    std::lock_guard lock(manager.state_lock);
    auto& st = manager.state;
    for (auto it = st.peers.begin(); it != st.peers.end();) {
      auto g = st.p2p_guests.find(it->first);
      const bool guest_online = g != st.p2p_guests.end() && g->second.online;
      if (it->second.lost_at && at_least(now, *it->second.lost_at, 30) && !guest_online) {
        dead.push_back(std::move(it->second));
        it = st.peers.erase(it);
      } else {
        ++it;
      }
    }
  }
  close_peers(std::move(dead));
}

bool update_server_presence(DirectConnections& manager, Instant now) {
  bool present = false;
  {
    std::lock_guard lock(manager.state_lock);
    for (const auto& [id, since] : manager.state.server_guests) {
      // An empty time means online. An offline guest still counts for 15 s, so a short absence
      // does not switch the flag off and on.
      if (!since || secs(now, *since) < 15) {
        present = true;
        break;
      }
    }
  }
  // The exchange yields the old value as it stores the new one, so only a real change is logged
  // and signalled.
  const bool old = manager.someone_on_server.exchange(present);
  if (old == present) return false;
  log::info(kTarget, "conexão direta: {}", present ? "há convidado no servidor" : "nenhum convidado no servidor");
  manager.presence_changed.signal();
  return true;
}

// Works in two stages and only reports moves; monitor_tick carries them out. First come guests
// whose direct path failed, possibly several at once. Only if there are none is the bandwidth
// judged, and that stage names at most one guest.
std::vector<ServerMove> server_verdicts(DirectConnections& manager, Instant now) {
  const bool shared = manager.shared_encoder.load();
  std::lock_guard lock(manager.state_lock);
  auto& st = manager.state;
  std::vector<ServerMove> out;
  for (const auto& [id, guest] : st.p2p_guests) {
    if (st.sent_to_server.count(id)) continue;
    if (!shared) {
      out.push_back({id, "sem codificador compartilhado"});
      continue;
    }
    auto p = st.peers.find(id);
    if (p != st.peers.end()) {
      const DirectPeer& peer = p->second;
      // A connection has 8 s from its creation to open, whether or not the guest is online.
      if (!peer.connected_at && at_least(now, peer.created_at, 8)) {
        out.push_back({id, "a conexão direta não abriu"});
      } else if (peer.connected_at && guest.online && peer.lost_at && at_least(now, *peer.lost_at, 4)) {
        out.push_back({id, "a conexão direta caiu"});
      }
    } else if (guest.online && guest.waiting_since && at_least(now, *guest.waiting_since, 15)) {
      out.push_back({id, "a página não abriu a conexão direta"});
    }
  }
  if (!out.empty()) return out;

  struct Candidate {
    std::string id;
    uint64_t estimate;
    Instant connected_at;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, peer] : st.peers) {
    if (st.sent_to_server.count(id) || peer.lost_at || !peer.connected_at || !peer.estimate) continue;
    // Younger connections are left out because their estimate may still be climbing.
    if (!at_least(now, *peer.connected_at, 10)) continue;
    candidates.push_back({id, *peer.estimate, *peer.connected_at});
  }
  if (candidates.empty()) return out;

  size_t slowest = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (candidates[i].estimate < candidates[slowest].estimate) slowest = i;
  }
  const uint64_t x = candidates[slowest].estimate;
  // With 50 percent and a cap of 6,000,000 the threshold is 3,000,000.
  const uint64_t threshold = static_cast<uint64_t>(
      static_cast<unsigned __int128>(manager.p2p_min_pct) * st.send_cap / 100);
  if (x >= threshold) {
    // One reading at or above the threshold ends the low period, so the 5 s below must be
    // uninterrupted.
    st.low_since.reset();
    return out;
  }
  if (!st.low_since) st.low_since = now;
  // A move needs 5 s of low flow and 10 s since the last move in either direction, which gives the
  // remaining peers time to show the effect.
  if ((st.last_move && !at_least(now, *st.last_move, 10)) || !at_least(now, *st.low_since, 5)) return out;

  std::vector<uint64_t> others;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i != slowest) others.push_back(candidates[i].estimate);
  }
  std::sort(others.begin(), others.end());
  if (!others.empty()) {
    // The slowest peer is excluded from its own yardstick. With an even count this takes the upper
    // middle value: 2,000,000 and 4,000,000 give 4,000,000.
    const uint64_t median = others[others.size() / 2];
    // Below 70 percent of the median the guest's own network is blamed: 1,000,000 against
    // 2,000,000 qualifies. This move is not recorded in low_flow_moves, so it does not make the
    // guest a candidate for return.
    if (static_cast<unsigned __int128>(x) * 100 < static_cast<unsigned __int128>(median) * 70) {
      out.push_back({candidates[slowest].id, "a rede dele ficou bem abaixo da dos outros"});
      return out;
    }
  }
  size_t victim = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    // Otherwise the newest connection goes; on equal times the later id wins.
    if (candidates[i].connected_at >= candidates[victim].connected_at) victim = i;
  }
  const std::string& v = candidates[victim].id;
  // Remembers how many were watching directly, the leaving guest included, for pick_return_guest.
  // A guest who was already brought back is not recorded again.
  if (!st.brought_back.count(v)) st.low_flow_moves[v] = direct_viewer_count(st, now);
  out.push_back({v, "o fluxo de todos ficou abaixo do limiar do plano"});
  return out;
}

std::optional<std::string> pick_return_guest(DirectConnections& manager, Instant now) {
  if (!manager.shared_encoder.load()) return std::nullopt;
  std::lock_guard lock(manager.state_lock);
  auto& st = manager.state;
  // No return during the 10 s after a move or while a low period is running.
  if ((st.last_move && !at_least(now, *st.last_move, 10)) || st.low_since) return std::nullopt;
  const uint64_t count = direct_viewer_count(st, now);
  for (auto it = st.low_flow_moves.begin(); it != st.low_flow_moves.end();) {
    // The sent_to_server test keeps an entry alive between the move and the sync that lists the
    // guest on the server path.
    const bool known = st.server_guests.count(it->first) || st.sent_to_server.count(it->first);
    it = known ? std::next(it) : st.low_flow_moves.erase(it);
  }
  std::optional<std::string> best;
  uint64_t best_count = 0;
  for (const auto& [id, remembered] : st.low_flow_moves) {
    auto s = st.server_guests.find(id);
    // The guest must be online on the server, and at least one more viewer must have left since.
    // With 5 remembered, their own move leaves 4, and the return waits until 3 or fewer remain.
    if (s == st.server_guests.end() || s->second || remembered < count + 2) continue;
    if (!best || remembered >= best_count) {
      best = id;
      best_count = remembered;
    }
  }
  return best;
}

awaitable<void> bring_back(Manager manager, std::string request_id) {
  uint64_t remembered = 0;
  uint64_t count = 0;
  {
    std::lock_guard lock(manager->state_lock);
    auto& st = manager->state;
    if (auto it = st.low_flow_moves.find(request_id); it != st.low_flow_moves.end()) {
      remembered = it->second;
      // Removed before the post, so the entry is gone whatever the backend answers.
      st.low_flow_moves.erase(it);
    }
    st.brought_back.insert(request_id);
    const Instant now = manager->now();
    // A return counts as a move too, so the next bandwidth decision waits 10 s.
    st.last_move = now;
    st.low_since.reset();
    count = direct_viewer_count(st, now);
  }
  log::info(kTarget, "conexão direta: {} volta do servidor (sobrou upload: {} na conexão direta, eram {} quando ele saiu)",
            request_id, count, remembered);
  std::string id = request_id;
  std::string action = "p2p";
  auto result = co_await post_action(manager, std::move(id), std::move(action));
  if (result) {
    std::lock_guard lock(manager->state_lock);
    // Without this the verdicts would keep skipping the guest on the direct path.
    manager->state.sent_to_server.erase(request_id);
  } else {
    log::warn(kTarget, "conexão direta: não foi possível trazer {} de volta do servidor: {}", request_id,
              result.error().display());
  }
}

// Dead peers and server presence are settled before the verdicts. A return is considered only on a
// tick without verdicts, so guests do not leave and come back in the same tick.
awaitable<void> monitor_tick(Manager manager) {
  drop_dead_peers(*manager, manager->now());
  update_server_presence(*manager, manager->now());
  auto verdicts = server_verdicts(*manager, manager->now());
  if (!verdicts.empty()) {
    for (auto& v : verdicts) co_await move_to_server(manager, std::move(v));
    co_return;
  }
  if (auto back = pick_return_guest(*manager, manager->now())) co_await bring_back(manager, std::move(*back));
}

// Holds the manager strongly only during a tick, so a waiting monitor does not keep it alive. The
// pace follows the steady clock, while the time rules use the manager's own clock.
awaitable<void> monitor(std::weak_ptr<DirectConnections> weak) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Ticks missed while a backend call ran are skipped.
    next = std::max(next + std::chrono::seconds(1), std::chrono::steady_clock::now());
    auto manager = weak.lock();
    // A shutdown is noticed here, at the next tick.
    if (!manager || manager->closed.load()) co_return;
    co_await monitor_tick(manager);
  }
}

}  // namespace dc::p2p
