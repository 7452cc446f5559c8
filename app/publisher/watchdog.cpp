// The source watchdog: a producer that ended by itself is started again on the same source, and the
// broadcast is paused with the reason `Source` when that fails or keeps happening.
#include "app/publisher/live.h"
#include "base/log.h"

#include <algorithm>

namespace dc::publisher {

namespace {

constexpr const char* kTarget = "app::publisher";

bool ended(PublicationState& pub) {
  std::lock_guard lock(pub.captures_lock);
  return producer_ended(pub.captures.producer);
}

// Steps 7–9: the restart under `operation_lock`; false when the pause must follow.
awaitable<bool> restart(Shared pub) {
  PublishStatus failed;
  {
    auto guard = co_await pub->operation_lock.lock();
    if (!ended(*pub)) co_return true;
    const auto [target, audio] = Publication(pub).source();
    failed = co_await switch_source_locked(pub, target, audio);
  }
  if (!failed) {
    log::info(kTarget, "a captura de vídeo acabou sozinha; reiniciada na mesma fonte");
    co_return true;
  }
  const std::string text = failed->display();
  log::info(kTarget, "a captura de vídeo acabou e não recomeçou: {}", text);
  co_return false;
}

}  // namespace

bool RecentEnds::note(Clock::time_point now) {
  std::erase_if(ends_, [&](Clock::time_point at) { return now > at && now - at >= window_; });
  if (ends_.size() >= limit_) return false;
  ends_.push_back(now);
  return true;
}

awaitable<void> watch_source(std::weak_ptr<PublicationState> weak, AbortFlag aborted, WatchdogOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  RecentEnds ends(options.window, options.limit);
  // Due times fixed from the start; overdue ticks follow one another until the schedule is caught up.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // 1.
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    due += options.period;
    if (aborted->load()) co_return;
    // 2.
    auto pub = weak.lock();
    if (!pub) co_return;
    // 3.
    if (!ended(*pub)) continue;
    // 4.–6. The end is recorded before the lock is taken.
    bool restarted = false;
    if (!ends.note(std::chrono::steady_clock::now())) {
      log::warn(kTarget, "a captura de vídeo acabou {} vezes em {}s; pausando", options.limit, options.window.count());
    } else {
      // 7.–9.
      restarted = co_await restart(pub);
    }
    if (restarted) continue;
    // 10.
    auto failed = co_await set_paused(pub, PauseReason::Source);
    if (failed) log::warn(kTarget, "não foi possível pausar depois de a fonte acabar: {}", failed->display());
  }
}

}  // namespace dc::publisher
