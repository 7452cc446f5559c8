// Signals of direct viewers relayed by the backend's event stream, and the host's answers.
#include "app/p2p/signals.h"

#include <atomic>

#include "app/backend/requests.h"
#include "base/log.h"

namespace dc::p2p {

namespace {

// At most one such line every 10 s, so a misbehaving viewer cannot flood the log.
bool thinned(std::atomic<int64_t>& last, Instant now) {
  // INT64_MIN in `last` stands for no line yet: it skips the window check, where t - prev would
  // overflow. With a last line at second 100, second 109 gives false and second 110 may log. When
  // two threads read the same old value, the exchange lets only one of them win, so one line comes
  // out.
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t prev = last.load();
  if (prev != INT64_MIN && t - prev < 10) return false;
  return last.compare_exchange_strong(prev, t);
}

// The result points into `data`, so it is good only while `data` lives unchanged. On a value that
// is not an object find() gives end(), hence null.
const nlohmann::json* text_key(const nlohmann::json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::string message_type(const nlohmann::json& data) {
  if (!data.is_object()) return {};
  const auto* t = text_key(data, "type");
  return t ? t->get<std::string>() : std::string();
}

// Answers one offer, then starts sending the host's candidates. A guest who cannot be served
// directly is handed to move_to_server instead. `data` is the coroutine's own copy, which keeps
// `sdp` valid across the awaits.
awaitable<void> handle_offer(Manager manager, std::string request_id, nlohmann::json data) {
  const auto* sdp = text_key(data, "sdp");
  if (!sdp) {
    log::warn(kTarget, "conexão direta: oferta sem SDP de {}", request_id);
    co_return;
  }
  if (sdp->get_ref<const std::string&>().size() > kMaxOfferSdp) {
    if (thinned(manager->thinned_lines.huge, manager->now())) {
      log::warn(kTarget, "conexão direta: oferta grande demais de {} ignorada ({} bytes)", request_id,
                sdp->get_ref<const std::string&>().size());
    }
    co_return;
  }
  if (!manager->shared_encoder.load()) {
    ServerMove move{request_id, "sem codificador compartilhado"};
    co_await move_to_server(manager, std::move(move));
    co_return;
  }
  auto trickle_it = data.find("trickle");
  // The type is tested first because get<bool>() throws on a value that is not a boolean.
  const bool trickle = trickle_it != data.end() && trickle_it->is_boolean() && trickle_it->get<bool>();
  std::optional<std::string> id = offer_id(trickle, data);
  std::string offer_sdp = sdp->get<std::string>();
  std::string rid = request_id;
  // answer_offer consumes its copy; `id` itself is needed again for the message and for the
  // candidate sender.
  std::optional<std::string> id_copy = id;
  AnswerResult result = co_await answer_offer(manager, std::move(rid), std::move(offer_sdp), std::move(id_copy));
  if (!result.answer) {
    log::warn(kTarget, "conexão direta com {} falhou: {}", request_id, result.error);
    ServerMove move{request_id, "a oferta não foi aceita"};
    co_await move_to_server(manager, std::move(move));
    co_return;
  }
  nlohmann::json message = {{"type", "answer"}, {"sdp", result.answer->sdp}};
  if (id) message["id"] = *id;
  backend::BackendConfig config = manager->backend_config;
  std::string key = manager->host_key;
  std::string stream = manager->stream_id;
  std::string target = request_id;
  auto posted = co_await backend::send_signal(std::move(config), std::move(key), std::move(stream), std::move(target),
                                              std::move(message));
  if (!posted) {
    log::warn(kTarget, "conexão direta: resposta não enviada a {}: {}", request_id, posted.error().display());
    // Without a delivered answer the connection is of no use. Releasing the receiver tells the
    // channel to drop candidates that still arrive.
    close_guest(*manager, request_id);
    result.answer->local_candidates.reset();
    co_return;
  }
  // Candidates start only after the answer was posted, and only with an id to tag them. Otherwise
  // the receiver ends with `result`.
  if (id && result.answer->local_candidates) {
    auto ex = co_await asio::this_coro::executor;
    spawn_candidate_sender(ex, *manager, request_id, *id, std::move(result.answer->local_candidates));
  }
}

awaitable<void> handle_one(Manager manager, backend::Signal signal) {
  // Checked again here, since the signal may have waited in the queue while the manager closed.
  if (manager->closed.load()) co_return;
  const std::string type = message_type(signal.data);
  if (type == "offer") {
    co_await handle_offer(manager, std::move(signal.request_id), std::move(signal.data));
  } else if (type == "candidate") {
    co_await handle_viewer_candidate(manager, std::move(signal.request_id), std::move(signal.data));
  } else if (type == "bye") {
    close_guest(*manager, signal.request_id);
  }
}

// Offers and candidates count only from a guest approved on the direct path.
bool from_direct_guest(DirectConnections& manager, const std::string& request_id) {
  std::lock_guard lock(manager.state_lock);
  return manager.state.p2p_guests.count(request_id) != 0;
}

}  // namespace

std::optional<std::string> offer_id(bool trickle, const nlohmann::json& offer) {
  if (!trickle || !offer.is_object()) return std::nullopt;
  const auto* id = text_key(offer, "id");
  if (!id) return std::nullopt;
  return id->get<std::string>();
}

// The first signal of a guest creates the queue entry, and its call then drains the queue; calls
// arriving meanwhile only append and return. An existing entry therefore means that a drainer is
// at work, which keeps one guest's signals in order while different guests proceed side by side.
awaitable<void> handle_signal(Manager manager, backend::Signal signal) {
  if (manager->closed.load()) co_return;
  const std::string type = message_type(signal.data);
  if (type != "offer" && type != "candidate" && type != "bye") co_return;
  // A "bye" passes without approval, so a guest already gone from p2p_guests can still be closed.
  if (type != "bye" && !from_direct_guest(*manager, signal.request_id)) {
    if (thinned(manager->thinned_lines.stranger, manager->now())) {
      log::debug(kTarget, "conexão direta: sinal de {} ignorado (não é convidado aprovado na conexão direta)",
                 signal.request_id);
    }
    co_return;
  }
  const std::string request_id = signal.request_id;
  {
    std::lock_guard lock(manager->signal_lock);
    auto [it, fresh] = manager->signal_queues.try_emplace(request_id);
    // The signal being handled has already left the queue and does not count: with 128 waiting,
    // the next one is dropped. A fresh entry is empty and cannot end here, so no entry stays
    // behind without a drainer.
    if (it->second.size() >= kMaxQueuedSignals) {
      if (thinned(manager->thinned_lines.flood, manager->now())) {
        log::debug(kTarget, "conexão direta: sinais demais de {}; descartado", request_id);
      }
      co_return;
    }
    it->second.push_back(std::move(signal));
    // A task of that guest is running: it takes this one when it is done with the earlier ones.
    if (!fresh) co_return;
  }
  for (;;) {
    backend::Signal next;
    {
      std::lock_guard lock(manager->signal_lock);
      auto it = manager->signal_queues.find(request_id);
      if (it == manager->signal_queues.end() || it->second.empty()) {
        // Emptiness test and erase share one lock. Were it released between them, a signal could
        // be appended to a queue nobody drains any more.
        if (it != manager->signal_queues.end()) manager->signal_queues.erase(it);
        co_return;
      }
      next = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
    // The lock is free again during the await. An exception leaving this loop would keep the entry
    // in place, and later signals of the guest would queue up unhandled.
    try {
      co_await handle_one(manager, std::move(next));
    } catch (const std::exception& e) {
      log::warn(kTarget, "conexão direta: falha ao tratar sinal de {}: {}", request_id, e.what());
    }
  }
}

}  // namespace dc::p2p
