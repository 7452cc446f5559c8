#include "base/runtime.h"

#include <pthread.h>

namespace dc {

namespace {
// Blocking jobs end within their own time-outs (the longest, an HTTP exchange, within about 15 s).
constexpr auto kInboundLimit = std::chrono::seconds(30);
}  // namespace

void set_thread_name(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads)
    : io_(static_cast<int>(async_threads)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  work_.emplace(io_.get_executor());
  if (async_threads == 0) async_threads = 1;
  for (unsigned i = 0; i < async_threads; ++i) {
    threads_.emplace_back([this, i] {
      set_thread_name("async-" + std::to_string(i));
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // A blocking job or a callback of another thread may still send its result here.
  asio::use_service<detail::InboundCompletions>(io_).wait_idle(kInboundLimit);
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& Runtime::global() {
  static Runtime rt(2, 4);
  return rt;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace dc
