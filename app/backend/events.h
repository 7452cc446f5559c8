// The event stream of a live broadcast: connects, parses, delivers items and reconnects.
#pragma once

#include "app/backend/records.h"
#include "app/backend/sse.h"
#include "base/runtime.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dc::backend {

struct StreamEvent {
  struct Requests {
    std::vector<JoinRequest> requests;
    bool operator==(const Requests&) const = default;
  };
  struct ConnectionTrouble {
    std::string text;
    bool operator==(const ConnectionTrouble&) const = default;
  };
  struct StreamUnknown {
    std::string text;
    bool operator==(const StreamUnknown&) const = default;
  };
  struct Ended {
    std::optional<std::string> reason;
    bool operator==(const Ended&) const = default;
  };
  struct Signal {
    backend::Signal signal;
    bool operator==(const Signal&) const = default;
  };
  std::variant<Requests, ConnectionTrouble, StreamUnknown, Ended, Signal> item;
  bool operator==(const StreamEvent&) const = default;
};

// The subscription's item channel (it holds 16 items).
using StreamEventChannel = Channel<StreamEvent>;
inline constexpr std::size_t kStreamEventCapacity = 16;

struct EventStreamOptions {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{10000};
  std::chrono::milliseconds unknown_retry{30000};  // after 401 or 404
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{40000};   // for the head and between two pieces of the body
  std::size_t line_limit = SseParser::kDefaultLimit;
  // The pause between attempts; by default a timer on the calling executor.
  std::function<awaitable<void>(std::chrono::milliseconds)> wait;
};

// Runs until an Ended item has been delivered, the channel is closed, or the task is cancelled.
// When the channel is full it waits for room and reads nothing meanwhile.
awaitable<void> stream_events(std::string api_base, std::string token, std::string stream_id,
                              std::shared_ptr<StreamEventChannel> out, EventStreamOptions options = {});

// A running event stream: its item channel and the means to stop it. Dropping the handle stops the task.
class EventStreamHandle {
 public:
  EventStreamHandle(std::shared_ptr<StreamEventChannel> items, std::shared_future<void> done,
                    std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>> stop)
      : items_(std::move(items)), done_(std::move(done)), stop_(std::move(stop)) {}
  EventStreamHandle(EventStreamHandle&&) = default;
  EventStreamHandle& operator=(EventStreamHandle&&) = default;
  ~EventStreamHandle() { stop(); }

  const std::shared_ptr<StreamEventChannel>& items() const { return items_; }
  // Asks the task to stop (from any thread); it closes its connection on the way out.
  void stop();
  // Ready once the task has ended (after delivering Ended, or stopped).
  const std::shared_future<void>& done() const { return done_; }

 private:
  std::shared_ptr<StreamEventChannel> items_;
  std::shared_future<void> done_;
  std::shared_ptr<asio::experimental::concurrent_channel<void(error_code)>> stop_;
};

// Starts stream_events on `ex` with a fresh item channel of `capacity` items.
EventStreamHandle spawn_event_stream(asio::any_io_executor ex, std::string api_base, std::string token,
                                     std::string stream_id, EventStreamOptions options = {},
                                     std::size_t capacity = kStreamEventCapacity);

}  // namespace dc::backend
