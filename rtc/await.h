// Turns a libwebrtc completion callback into an awaitable that resumes on the caller's executor.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/runtime.h"

namespace dc::rtc {

// `start(done)` begins the operation; `done(value)` may run on any thread, exactly once.
template <class T, class Start>
awaitable<T> await_callback(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto h = std::make_shared<Homebound<decltype(handler)>>(std::move(handler));
        start(std::function<void(T)>([h](T value) { h->send(std::move(value)); }));
      },
      asio::use_awaitable);
}

}  // namespace dc::rtc
