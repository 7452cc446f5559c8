/*
 * Drives the runtime from an ordinary test thread: jobs cross to a blocking pool and come back, a
 * bounded channel holds its sender, and shutdown meets unfinished work. A test that needs a
 * coroutine's result blocks on it with block_on(); one that must go on while the coroutine runs
 * spawns it detached. The last two tests destroy the runtime under such a detached coroutine.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunBlockingReturnsToTheAsyncExecutor) {
  // With a single async thread, resuming on the async executor has to mean the same thread id as
  // before the await.
  dc::Runtime rt(1, 2);
  auto ex = rt.executor();
  auto result = dc::block_on(ex, [&]() -> dc::awaitable<std::pair<int, bool>> {
    auto outer = std::this_thread::get_id();
    std::thread::id inner;
    int v = co_await rt.run_blocking([&] {
      inner = std::this_thread::get_id();
      return 41;
    });
    co_return std::pair{v + 1, inner != outer && std::this_thread::get_id() == outer};
  }());
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
}

TEST(Runtime, RunBlockingPropagatesExceptionsAndVoid) {
  dc::Runtime rt(1, 1);
  bool ran = false;
  dc::block_on(rt.executor(), [&]() -> dc::awaitable<void> { co_await rt.run_blocking([&] { ran = true; }); }());
  EXPECT_TRUE(ran);
  // The exception crosses two borders: from the pool's thread into the awaiting coroutine, then
  // through the future to the thread in block_on().
  EXPECT_THROW(dc::block_on(rt.executor(), [&]() -> dc::awaitable<int> {
                 co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("falhou"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, BoundedChannelMakesSendersWait) {
  dc::Runtime rt(2, 1);
  auto ex = rt.executor();
  dc::Channel<int> ch(ex, 2);
  std::atomic<int> sent{0};
  dc::asio::co_spawn(
      ex,
      [&]() -> dc::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          co_await ch.async_send(dc::error_code{}, i, dc::asio::use_awaitable);
          ++sent;
        }
        // The negative value travels behind the five numbers, so the receiver has taken them all
        // when it stops.
        co_await ch.async_send(dc::error_code{}, -1, dc::asio::use_awaitable);
      },
      dc::asio::detached);
  // Time for the sender to fill both places and suspend in its third send; the counter rises only
  // after a send completes, so it stays at 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);  // capacity reached, the sender waits
  auto got = dc::block_on(ex, [&]() -> dc::awaitable<std::vector<int>> {
    std::vector<int> v;
    for (;;) {
      // as_tuple hands a channel error over as a value, so the loop can end on it without an
      // exception.
      auto [ec, x] = co_await ch.async_receive(dc::asio::as_tuple(dc::asio::use_awaitable));
      if (ec || x < 0) break;
      v.push_back(x);
    }
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Runtime, ShutdownJoinsWithPendingTimers) {
  auto rt = std::make_unique<dc::Runtime>(2, 1);
  // The timer lasts far beyond the 2 s allowed below, so the test passes only if shutdown drops
  // the suspended coroutine instead of waiting for it.
  dc::asio::co_spawn(rt->executor(), dc::sleep_for(1h), dc::asio::detached);
  auto t0 = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// The parameters are copied into the coroutine's frame, so they last as long as the detached
// coroutine does.
dc::awaitable<void> await_job(dc::asio::thread_pool::executor_type pool, std::atomic<bool>* started,
                              std::atomic<bool>* finished) {
  co_await dc::run_blocking_on(pool, [started, finished] {
    started->store(true);
    std::this_thread::sleep_for(300ms);
    finished->store(true);
  });
}

// The job runs on another runtime's pool and outlives the awaiting coroutine's runtime: that runtime waits for
// the job's result to reach it before going away (a result sent to a freed context corrupts the heap).
TEST(Runtime, ShutdownWaitsForAJobOfAnotherPool) {
  dc::Runtime other(1, 1);
  auto rt = std::make_unique<dc::Runtime>(1, 1);
  std::atomic<bool> started{false}, finished{false};
  dc::asio::co_spawn(rt->executor(), await_job(other.blocking_executor(), &started, &finished), dc::asio::detached);
  while (!started.load()) std::this_thread::sleep_for(1ms);
  // The job has started but still sleeps, so the destructor must wait. The flag is set before the
  // job's result is sent home, hence it is true once the wait has ended normally.
  rt.reset();
  EXPECT_TRUE(finished.load());
}

}  // namespace
