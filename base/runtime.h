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
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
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

// Runs f on executor `pool` and resumes the caller on its own executor; exceptions propagate.
template <class Ex, class F>
auto run_blocking_on(Ex pool, F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named initiations: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
  if constexpr (std::is_void_v<R>) {
    auto initiate = [pool](auto handler, F fn) {
      asio::post(pool, [h = std::move(handler), fn = std::move(fn)]() mutable {
        std::exception_ptr ep;
        try {
          fn();
        } catch (...) {
          ep = std::current_exception();
        }
        auto ex = asio::get_associated_executor(h);
        asio::dispatch(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
      });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
  } else {
    auto initiate = [pool](auto handler, F fn) {
      asio::post(pool, [h = std::move(handler), fn = std::move(fn)]() mutable {
        std::exception_ptr ep;
        std::optional<R> value;
        try {
          value.emplace(fn());
        } catch (...) {
          ep = std::current_exception();
        }
        auto ex = asio::get_associated_executor(h);
        asio::dispatch(ex, [h = std::move(h), ep, value = std::move(value)]() mutable {
          std::move(h)(ep, std::move(value));
        });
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

  // Stops the executor and joins every thread; pending coroutines are destroyed.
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
