#include "base/runtime.h"

#include <pthread.h>

namespace dc {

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
