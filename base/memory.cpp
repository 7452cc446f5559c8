/*
 * Trims the glibc heap on request, or from a detached coroutine on the runtime that sleeps and
 * trims in turn; without glibc a trim does nothing.
 */
#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dc::memory {

void release_free() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

awaitable<void> release_loop(Runtime* runtime, std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await sleep_for(period);
    // The next sleep starts only after the trim ends, so trims of one loop never overlap.
    co_await runtime->run_blocking([] { release_free(); });
  }
}

}  // namespace

void release_free_every(Runtime& runtime, std::chrono::steady_clock::duration period) {
  asio::co_spawn(runtime.executor(), release_loop(&runtime, period), asio::detached);
}

}  // namespace dc::memory
