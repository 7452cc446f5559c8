// ICE candidates of trickle offers: the viewer's added or buffered, the host's posted for 30 s.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/backend/requests.h"
#include "app/p2p/signals.h"
#include "base/log.h"

namespace dc::p2p {

namespace {
// Together these bound the buffer to 32 × 32 = 1024 messages, so candidates for offers that never
// get answered can't grow it without end.
constexpr size_t kMaxPendingKeys = 32;
constexpr size_t kMaxPendingPerKey = 32;
}  // namespace

// The asio channel serves only as a wake-up signal and the candidates themselves sit in items_.
// Room for one signal is enough, because next() looks at the queue again after each one.
CandidateChannel::CandidateChannel(asio::any_io_executor ex) : wake_(std::move(ex), 1) {}

void CandidateChannel::push(rtc::LocalCandidate c) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return;
    items_.push_back(std::move(c));
  }
  // A failed try_send is harmless when the slot is full: a wake-up is already waiting. It is sent
  // after the lock is released, so the woken reader needn't wait for mu_.
  wake_.try_send(error_code{});
}

void CandidateChannel::sender_gone() {
  {
    std::lock_guard lock(mu_);
    // Candidates already queued are still delivered, since next() tests items_ before this flag.
    sender_gone_ = true;
  }
  wake_.try_send(error_code{});
}

// From here on push drops candidates at once, so the queue can't fill up with nobody reading it.
void CandidateChannel::receiver_gone() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  items_.clear();
}

// Gives candidates in the order they were pushed, and none once the sender is gone and the queue
// is empty. A wake-up can be left over from a candidate already taken, so the state is checked
// anew each round.
awaitable<std::optional<rtc::LocalCandidate>> CandidateChannel::next() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        auto c = std::move(items_.front());
        items_.pop_front();
        co_return c;
      }
      if (sender_gone_) co_return std::nullopt;
    }
    // The lock's block has ended, so mu_ isn't held while suspended. as_tuple returns the
    // channel's error as a value instead of throwing it.
    co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::string candidate_mid(const nlohmann::json& message) {
  auto it = message.find("sdpMid");
  if (it == message.end() || !it->is_string()) return "0";
  return it->get<std::string>();
}

int32_t candidate_mline_index(const nlohmann::json& message) {
  auto it = message.find("sdpMLineIndex");
  if (it == message.end()) return 0;
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // Too large for the signed type, so it is treated like a missing index.
    if (u > static_cast<uint64_t>(INT64_MAX)) return 0;
    v = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else {
    return 0;
  }
  // Keeps the low 32 bits: 4294967297 becomes 1, and -1 stays -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
}

// A candidate that can't be parsed or is refused is only logged, as the connection may still work
// through others. It owns its arguments, so the connection stays alive across the wait.
awaitable<void> add_remote_candidate(std::shared_ptr<rtc::PeerConnection> connection, std::string request_id,
                                     nlohmann::json message) {
  std::string line;
  if (auto it = message.find("candidate"); it != message.end() && it->is_string()) line = it->get<std::string>();
  auto parsed = rtc::parse_ice_candidate(candidate_mid(message), candidate_mline_index(message), line);
  if (!parsed) {
    log::debug(kTarget, "conexão direta: candidato inválido de {}: {}", request_id, parsed.error());
    co_return;
  }
  auto candidate = std::move(parsed).value();
  rtc::Status st = co_await connection->async_add_ice_candidate(std::move(candidate));
  if (st) log::debug(kTarget, "conexão direta: candidato de {} recusado: {}", request_id, *st);
}

awaitable<void> handle_viewer_candidate(Manager manager, std::string request_id, nlohmann::json message) {
  auto id_it = message.find("id");
  auto line_it = message.find("candidate");
  if (id_it == message.end() || !id_it->is_string()) co_return;
  if (line_it == message.end() || !line_it->is_string() || line_it->get_ref<const std::string&>().empty()) co_return;
  const std::string id = id_it->get<std::string>();
  std::shared_ptr<rtc::PeerConnection> connection;
  {
    std::lock_guard lock(manager->state_lock);
    auto& st = manager->state;
    auto p = st.peers.find(request_id);
    // The offer id must match as well as the guest. A candidate for a newer offer may arrive while
    // the older connection is still registered; it is buffered until answer_offer collects it.
    if (p != st.peers.end() && p->second.offer_id && *p->second.offer_id == id) {
      connection = p->second.connection;
    } else {
      const auto key = std::make_pair(request_id, id);
      auto k = st.pending_candidates.find(key);
      // The key limit stops new entries only; a key already present still takes candidates up to
      // its own limit. Beyond either limit the message is dropped silently.
      if (k == st.pending_candidates.end() && st.pending_candidates.size() < kMaxPendingKeys) {
        k = st.pending_candidates.emplace(key, std::vector<nlohmann::json>{}).first;
      }
      if (k != st.pending_candidates.end() && k->second.size() < kMaxPendingPerKey) k->second.push_back(std::move(message));
      co_return;
    }
  }
  // The shared pointer copied under the lock keeps the connection usable here, even if the peer is
  // removed in the meantime.
  if (connection) co_await add_remote_candidate(std::move(connection), std::move(request_id), std::move(message));
}

void on_local_candidate(CandidateSender& sender, const rtc::LocalCandidate& candidate) {
  sender.channel->push(candidate);
}

nlohmann::json host_candidate_message(const std::string& offer_id, const rtc::LocalCandidate& candidate) {
  return {{"type", "candidate"},
          {"id", offer_id},
          {"candidate", candidate.candidate},
          {"sdpMid", candidate.sdp_mid},
          {"sdpMLineIndex", candidate.sdp_mline_index}};
}

namespace {

// Holds everything the detached sender needs, so that it never refers back to the manager, which
// might be gone by then.
struct SenderCopies {
  SenderCopies(backend::BackendConfig c, std::string s, std::string k, std::string r, std::string o,
               std::chrono::milliseconds w)
      : config(std::move(c)), stream_id(std::move(s)), host_key(std::move(k)), request_id(std::move(r)),
        offer_id(std::move(o)), window(w) {}
  backend::BackendConfig config;
  std::string stream_id;
  std::string host_key;
  std::string request_id;
  std::string offer_id;
  std::chrono::milliseconds window;
};

// Posts one candidate at a time, waiting for each, so they leave in order. It ends when the
// channel gives none or at the first failed post, after which the rest isn't sent.
awaitable<void> send_candidates(std::shared_ptr<SenderCopies> c, std::shared_ptr<CandidateReceiver> receiver) {
  for (;;) {
    auto next = co_await receiver->channel->next();
    if (!next) co_return;
    nlohmann::json body = host_candidate_message(c->offer_id, *next);
    // Fresh copies each round, because the call below moves them away while the originals are
    // needed for the next candidate.
    backend::BackendConfig config = c->config;
    std::string key = c->host_key;
    std::string stream = c->stream_id;
    std::string rid = c->request_id;
    auto posted = co_await backend::send_signal(std::move(config), std::move(key), std::move(stream), std::move(rid),
                                                std::move(body));
    if (!posted) {
      log::debug(kTarget, "conexão direta: candidato não enviado a {}: {}", c->request_id, posted.error().display());
      co_return;
    }
  }
}

awaitable<void> deadline_of(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> candidate_sender(std::shared_ptr<SenderCopies> copies, std::shared_ptr<CandidateReceiver> receiver) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = send_candidates(copies, receiver);
  auto limit = deadline_of(copies->window);
  // When one side finishes, the other is cancelled. The window therefore limits the whole sending
  // and doesn't restart with each candidate.
  co_await (std::move(loop) || std::move(limit));
}

}  // namespace

void spawn_candidate_sender(asio::any_io_executor ex, DirectConnections& manager, std::string request_id,
                            std::string offer_id, std::unique_ptr<CandidateReceiver> receiver) {
  // The manager is read only here, before the coroutine is started, so the reference needs to be
  // valid just for this call.
  auto copies = std::make_shared<SenderCopies>(manager.backend_config, manager.stream_id, manager.host_key,
                                               std::move(request_id), std::move(offer_id), manager.candidate_window);
  std::shared_ptr<CandidateReceiver> shared = std::move(receiver);
  asio::co_spawn(ex, candidate_sender(std::move(copies), std::move(shared)), asio::detached);
}

}  // namespace dc::p2p
