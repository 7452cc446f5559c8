// The bounded frame queue between the capture side and the video thread.
// Senders never wait; the one receiver waits with a time-out and also wakes for a stop flag.
#pragma once

#include "app/publisher/frame_counters.h"
#include "app/publisher/pacing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dc::publisher {

// Shared stop flag of a video thread.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  FrameSender(const FrameSender& o) : s_(o.s_) { attach(); }
  FrameSender(FrameSender&& o) noexcept : s_(std::move(o.s_)) {}
  FrameSender& operator=(FrameSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~FrameSender() { detach(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Puts the value in without waiting; gives it back when the queue is full or the receiver is gone.
  std::optional<T> try_send(T value) {
    if (!s_) return std::optional<T>(std::move(value));
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive || s_->items.size() >= s_->capacity) return std::optional<T>(std::move(value));
      s_->items.push_back(std::move(value));
    }
    s_->cv.notify_all();
    return std::nullopt;
  }

  // Wakes a waiting receiver so that it looks at its stop flag.
  void wake() {
    if (s_) s_->cv.notify_all();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

enum class RecvStatus { Value, Timeout, Closed, Stopped };

template <class T>
class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& o) noexcept {
    release();
    s_ = std::move(o.s_);
    return *this;
  }
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver() { release(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Waits at most `timeout` for a value. Values already queued are taken even after the last sender went;
  // Closed means empty with no sender left. A set stop flag ends the wait at once.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, T& out, const std::atomic<bool>* stop = nullptr) {
    if (!s_) return RecvStatus::Closed;
    std::unique_lock lock(s_->mu);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wake now and then as well, so a stop set without a wake is seen soon.
    constexpr auto slice = std::chrono::milliseconds(50);
    for (;;) {
      if (!s_->items.empty()) {
        out = std::move(s_->items.front());
        s_->items.pop_front();
        return RecvStatus::Value;
      }
      if (s_->senders == 0) return RecvStatus::Closed;
      if (stop && stop->load()) return RecvStatus::Stopped;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return RecvStatus::Timeout;
      s_->cv.wait_until(lock, std::min(deadline, now + slice));
    }
  }

  size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  void release() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<FrameSender<T>, FrameReceiver<T>> make_frame_queue(size_t capacity = 2) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {FrameSender<T>(s), FrameReceiver<T>(s)};
}

// Offers a frame to the queue without waiting; a frame that does not fit is released and counted.
template <class T>
void offer_frame(T frame, FrameSender<T>& sender, FrameCounters& counters) {
  counters.queued.fetch_add(1, std::memory_order_relaxed);
  if (auto back = sender.try_send(std::move(frame))) {
    back.reset();
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// Paces a frame and offers it when admitted (the test pattern's sink); a refused frame only counts as captured.
template <class T>
void pace_and_offer(PaceStep& step, T frame, FrameSender<T>& sender, FrameCounters& counters) {
  if (pace(step)) offer_frame(std::move(frame), sender, counters);
}

}  // namespace dc::publisher
