/*
 * Runs coroutines that can be aborted and implements the lock their operations share. Spawning
 * makes one control block, kept alive by the handle, the abort flag, the completion handler and
 * queued aborts, so it outlives a dropped handle. Aborting sets the atomic flag at once and posts
 * the cancellation to the coroutine's strand. Locking sends a token into a one-place channel and
 * unlocking takes it out, which the guard does when destroyed.
 */
#include "app/publisher/task.h"

#include "base/log.h"

namespace dc::publisher {

struct Task::Control {
  explicit Control(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};

Task Task::spawn(asio::any_io_executor ex, std::string name, const std::function<awaitable<void>(AbortFlag)>& make) {
  Task t;
  t.control_ = std::make_shared<Control>(std::move(ex));
  t.name_ = std::move(name);
  auto control = t.control_;
  // An aliasing pointer: it points at the flag but owns the whole control block.
  AbortFlag flag(control, &control->aborted);
  auto body = make(std::move(flag));
  auto done = [control, name = t.name_](std::exception_ptr ep) {
    control->finished = true;
    // Errors after an abort are not logged, since cancelling a wait normally ends it with an
    // exception.
    if (!ep || control->aborted) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::warn("app::publisher", "tarefa {} terminou com erro: {}", name, e.what());
    } catch (...) {
      log::warn("app::publisher", "tarefa {} terminou com erro", name);
    }
  };
  // Initiated on the strand, so the slot is only ever touched there.
  asio::dispatch(control->strand, [control, body = std::move(body), done = std::move(done)]() mutable {
    asio::co_spawn(control->strand, std::move(body), asio::bind_cancellation_slot(control->signal.slot(), std::move(done)));
  });
  return t;
}

void Task::abort() const {
  if (!control_) return;
  control_->aborted = true;
  asio::post(control_->strand, [c = control_] {
    // Checked on the strand, so a task that finished before this ran gets no signal.
    if (!c->finished) c->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::finished() const { return !control_ || control_->finished.load(); }

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& o) noexcept {
  if (this != &o) {
    // The lock held so far is released before the other one is taken over.
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncLockGuard::unlock() {
  if (m_) m_->unlock();
  m_ = nullptr;
}

awaitable<AsyncLockGuard> AsyncMutex::lock() {
  // The one-place channel holds a token while the lock is taken; a second sender waits for room.
  co_await slot_.async_send(error_code{}, asio::use_awaitable);
  co_return AsyncLockGuard(this);
}

bool AsyncMutex::try_lock() { return slot_.try_send(error_code{}); }

void AsyncMutex::unlock() { slot_.try_receive([](error_code) {}); }

}  // namespace dc::publisher
