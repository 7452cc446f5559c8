// Asynchronous runtime: a small pool for coroutines and timers, and a separate pool for blocking work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace dc {

namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using awaitable = asio::awaitable<T>;

// Bounded multi-producer channel; senders wait for room when it is full.
// close() discards values still buffered: end a stream with a value of its own.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

// Names the calling thread (at most 15 characters are kept).
void set_thread_name(const std::string& name);

namespace detail {

// Completions on their way to an execution context from other threads. A runtime's shutdown waits for them:
// a completion posted to a context that is gone corrupts the heap.
class InboundCompletions : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit InboundCompletions(asio::execution_context& context) : asio::execution_context::service(context) {}
  void enter() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  // False when some are still on their way after `limit`.
  bool wait_idle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  void shutdown() override {}
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

// Counts one completion on its way to the context of `ex` for as long as it lives.
class InboundTicket {
 public:
  template <class Ex>
  explicit InboundTicket(const Ex& ex)
      : inbound_(&asio::use_service<InboundCompletions>(asio::query(ex, asio::execution::context))) {
    inbound_->enter();
  }
  InboundTicket(InboundTicket&& other) noexcept : inbound_(std::exchange(other.inbound_, nullptr)) {}
  InboundTicket& operator=(InboundTicket&&) = delete;
  ~InboundTicket() {
    if (inbound_) inbound_->leave();
  }

 private:
  InboundCompletions* inbound_;
};

}  // namespace detail

// A completion handler that another thread sends home to its executor. Its context's runtime does not shut
// down while it is on its way; dropped unsent, the handler goes before the ticket.
template <class Handler>
struct Homebound {
  explicit Homebound(Handler h) : ticket(std::in_place, asio::get_associated_executor(h)), handler(std::move(h)) {}
  // Queues the handler with `args` on its executor (once).
  template <class... Args>
  void send(Args... args) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
    ticket.reset();
  }
  std::optional<detail::InboundTicket> ticket;
  Handler handler;
};

// Runs f on executor `pool` and resumes the caller on its own executor; exceptions propagate.
template <class Ex, class F>
auto run_blocking_on(Ex pool, F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named initiations: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
  if constexpr (std::is_void_v<R>) {
    auto initiate = [pool](auto handler, F fn) {
      asio::post(pool, [home = Homebound(std::move(handler)), fn = std::move(fn)]() mutable {
        std::exception_ptr ep;
        try {
          fn();
        } catch (...) {
          ep = std::current_exception();
        }
        home.send(ep);
      });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
  } else {
    auto initiate = [pool](auto handler, F fn) {
      asio::post(pool, [home = Homebound(std::move(handler)), fn = std::move(fn)]() mutable {
        std::exception_ptr ep;
        std::optional<R> value;
        try {
          value.emplace(fn());
        } catch (...) {
          ep = std::current_exception();
        }
        home.send(ep, std::move(value));
      });
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, std::optional<R>)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }
}

class Runtime {
 public:
  Runtime(unsigned async_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Waits (a bounded time) for completions on their way from other threads, then stops the executor and joins
  // every thread; pending coroutines are destroyed.
  void shutdown();

  // Runs f on the blocking pool and resumes the awaiting coroutine on its own executor.
  template <class F>
  auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
    return dc::run_blocking_on(blocking_.get_executor(), std::move(f));
  }

  // The process-wide runtime, created on first use.
  static Runtime& global();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// Waits on the calling coroutine's executor.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs a coroutine on the runtime and blocks the calling (non-runtime) thread for its result.
template <class T>
T block_on(asio::any_io_executor ex, awaitable<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

}  // namespace dc
