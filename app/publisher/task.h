// Background tasks of a publication that can be aborted, and the asynchronous lock its operations share.
#pragma once

#include "base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace dc::publisher {

using AbortFlag = std::shared_ptr<const std::atomic<bool>>;

// A spawned coroutine on its own strand. Aborting sets its flag and cancels the wait it is in (when that
// wait supports cancellation); it never waits for the task to end. Dropping the handle leaves the task running.
class Task {
 public:
  // Spawns `make(aborted)` on a new strand of `ex`.
  static Task spawn(asio::any_io_executor ex, std::string name,
                    const std::function<awaitable<void>(AbortFlag)>& make);

  Task() = default;
  void abort() const;
  bool finished() const;
  const std::string& name() const { return name_; }

 private:
  struct Control;
  std::shared_ptr<Control> control_;
  std::string name_;
};

class AsyncMutex;

// Holds an AsyncMutex until it goes away.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex* m) : m_(m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept;
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }
  void unlock();

 private:
  AsyncMutex* m_ = nullptr;
};

// A lock of the asynchronous runtime: waiters suspend instead of blocking a thread; fair in arrival order.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
  awaitable<AsyncLockGuard> lock();
  // The lock when it is free now.
  bool try_lock();
  void unlock();

 private:
  asio::experimental::concurrent_channel<void(error_code)> slot_;
};

}  // namespace dc::publisher
