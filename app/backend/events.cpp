/*
 * Keeps a subscription to the backend's event stream going and turns what arrives into typed
 * events on a consumer's channel. StreamConnection runs the blocking transfer on a thread and
 * passes its pieces through an unbuffered channel; stream_events parses and delivers them and
 * reconnects after a growing delay; spawn_event_stream starts it as a task that stop() can end.
 * Both data channels make the sender wait when full, so a slow consumer holds back the transfer
 * instead of filling memory.
 */
#include "app/backend/events.h"

#include "app/backend/config.h"
#include "app/backend/error.h"
#include "app/backend/http_client.h"
#include "app/backend/requests.h"
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace dc::backend {
namespace {

constexpr std::string_view kTarget = "app::backend";
// Body of a refused stream request kept for its message.
constexpr std::size_t kRefusalBodyLimit = 64 * 1024;

// One open exchange of the event stream. The blocking transfer runs on its own thread and hands
// over each piece only when the task asks for the next one.
class StreamConnection {
 public:
  // The kind decides which field counts: bytes for Data, refused for Refused, failure for Failed.
  // Head and End carry nothing more.
  struct Item {
    enum class Kind { Head, Refused, Data, End, Failed };
    Item() = default;
    explicit Item(Kind k) : kind(k) {}
    Kind kind = Kind::End;
    std::string bytes;
    Reply refused;
    HttpClient::StreamFailure failure;
  };

  StreamConnection(asio::any_io_executor ex, std::shared_ptr<HttpClient> client, HttpRequest request)
      : shared_(std::make_shared<Shared>(ex)) {
    thread_ = std::thread([shared = shared_, client = std::move(client), request = std::move(request)] {
      set_thread_name("event-stream");
      run(*shared, *client, request);
    });
  }

  ~StreamConnection() {
    // The flag is set before the channel closes, so a thread released from a waiting send finds it
    // set and leaves without pushing more.
    shared_->cancel = true;
    shared_->channel.close();
    shared_->channel.cancel();
    // The transfer notices the cancel within a second; join it off the asynchronous executor. A pool
    // that shuts down drops the task unrun: the thread is then joined as the task is destroyed.
    auto joiner = std::make_shared<Joiner>(std::move(thread_));
    asio::post(Runtime::global().blocking_executor(), [joiner] { joiner->join(); });
  }

  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  awaitable<Item> next() {
    auto [ec, item] = co_await shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    // An abort of the waiting task is thrown so that the task unwinds; other channel errors become
    // a Failed item, like those of the transfer.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      Item failed;
      failed.kind = Item::Kind::Failed;
      failed.failure.error = TransportError{TransportError::Kind::Other, ec.message()};
      failed.failure.after_head = true;
      co_return failed;
    }
    co_return std::move(item);
  }

 private:
  struct Shared {
    // With capacity 0 a send completes only when a receiver takes the item.
    explicit Shared(asio::any_io_executor ex) : channel(ex, 0) {}
    std::atomic<bool> cancel{false};
    Channel<Item> channel;
  };

  // Runs on the transfer thread and blocks it until next() takes the item. False means that the
  // connection was cancelled or its channel closed.
  static bool push(Shared& shared, Item item) {
    if (shared.cancel) return false;
    try {
      shared.channel.async_send(error_code{}, std::move(item), asio::use_future).get();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  static void run(Shared& shared, HttpClient& client, const HttpRequest& request) {
    Reply refused;
    bool is_refused = false;
    bool refusal_cut = false;
    // A 2xx head is announced at once. Any other status is held back while its body is collected,
    // and goes out as one Refused item after the transfer.
    std::function<bool(const HttpHead&)> on_head = [&](const HttpHead& head) {
      if (head.status >= 200 && head.status <= 299) return push(shared, Item{Item::Kind::Head});
      is_refused = true;
      refused.head = head;
      return true;
    };
    std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
      if (is_refused) {
        // A piece that would pass the limit is dropped whole: 65,000 bytes held plus 1,000 new
        // ones exceed 65,536, so the body stays at 65,000.
        if (refused.body.size() + piece.size() > kRefusalBodyLimit) {
          refusal_cut = true;
          return false;
        }
        refused.body.append(piece);
        return true;
      }
      Item item{Item::Kind::Data};
      item.bytes.assign(piece);
      return push(shared, std::move(item));
    };
    auto result = client.stream(request, on_head, on_data, &shared.cancel);
    if (shared.cancel) return;
    if (is_refused) {
      if (!result) refused.body_error = result.error().error;
      // Comes second so that the size message replaces whatever error the stopped transfer
      // reported.
      if (refusal_cut) refused.body_error = TransportError{TransportError::Kind::Other, "corpo da resposta grande demais"};
      Item item{Item::Kind::Refused};
      item.refused = std::move(refused);
      push(shared, std::move(item));
    } else if (!result) {
      Item item{Item::Kind::Failed};
      item.failure = std::move(result).error();
      push(shared, std::move(item));
    } else {
      push(shared, Item{Item::Kind::End});
    }
  }

  // Joins once, whether the posted job or the destructor comes first; destroying a std::thread
  // that is still joinable would end the process.
  struct Joiner {
    explicit Joiner(std::thread t) : thread(std::move(t)) {}
    ~Joiner() { join(); }
    void join() {
      if (thread.joinable()) thread.join();
    }
    std::thread thread;
  };

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// False when the subscription has dropped the channel.
awaitable<bool> deliver(StreamEventChannel& out, StreamEvent& event) {
  auto [ec] = co_await out.async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return !ec;
}

StreamEvent trouble(const BackendError& e) { return StreamEvent{StreamEvent::ConnectionTrouble{e.display()}}; }

awaitable<void> timer_wait(std::chrono::milliseconds d) { co_await sleep_for(d); }

// What follows one connection.
enum class Next { Backoff, Retry401 };

}  // namespace

awaitable<void> stream_events(std::string api_base, std::string token, std::string stream_id,
                              std::shared_ptr<StreamEventChannel> out, EventStreamOptions options) {
  ClientOptions stream_options = stream_client_options();
  stream_options.connect_timeout = options.connect_timeout;
  stream_options.read_timeout = options.read_timeout;
  BackendConfig config = BackendConfig::make(api_base, api_client_options(), stream_options);
  std::function<awaitable<void>(std::chrono::milliseconds)> wait = options.wait;
  if (!wait) wait = timer_wait;
  auto delay = options.first_delay;
  auto ex = co_await asio::this_coro::executor;

  // Every item is built in a named variable before it is sent (temporaries inside co_await
  // expressions are not safe with this compiler).
  StreamEvent event;

  for (;;) {
    Next next = Next::Backoff;
    {
      // The inner block destroys the connection before the wait below, so the old transfer is
      // already told to stop while the task sleeps.
      StreamConnection conn(ex, config.stream_client, events_request(config, token, stream_id));
      StreamConnection::Item first = co_await conn.next();
      if (first.kind == StreamConnection::Item::Kind::Refused) {
        auto refused = check_status(std::move(first.refused));
        if (!refused) {
          BackendError error = std::move(refused).error();
          auto status = error.http_status();
          // These two statuses are reported as an unknown stream and retried after the fixed
          // unknown_retry, which leaves the growing delay as it was.
          if (status == 401 || status == 404) {
            event = StreamEvent{StreamEvent::StreamUnknown{error.display()}};
            next = Next::Retry401;
          } else {
            event = trouble(error);
          }
          if (!co_await deliver(*out, event)) co_return;
        }
      } else if (first.kind == StreamConnection::Item::Kind::Failed) {
        event = trouble(network_error(config, first.failure.error));
        if (!co_await deliver(*out, event)) co_return;
      } else if (first.kind == StreamConnection::Item::Kind::Head) {
        // A new parser for each connection keeps half a line from a broken one out of the next.
        SseParser parser(options.line_limit);
        bool reading = true;
        while (reading) {
          StreamConnection::Item item = co_await conn.next();
          if (item.kind == StreamConnection::Item::Kind::End) break;  // closed by the backend: no item
          if (item.kind != StreamConnection::Item::Kind::Data) {
            const auto& e = item.failure.error;
            std::string message = e.kind == TransportError::Kind::Timeout ? "sem resposta do backend" : e.description;
            event = trouble(BackendError::network(config.api_base, message));
            if (!co_await deliver(*out, event)) co_return;
            break;
          }
          std::vector<SsePair> pairs = parser.feed(item.bytes);
          for (auto& pair : pairs) {
            if (pair.event == "requests") {
              auto list = RequestList::deserialize(pair.data);
              // An unreadable list ends this connection and leads to a reconnect, whereas an
              // unreadable signal below is only logged and skipped.
              if (!list) {
                event = trouble(BackendError::invalid_response(list.error()));
                if (!co_await deliver(*out, event)) co_return;
                reading = false;
                break;
              }
              // Only a valid list resets the delay, not a successful connect, so a backend that
              // accepts and then drops connections still meets growing waits.
              delay = options.first_delay;
              event = StreamEvent{StreamEvent::Requests{std::move(list->requests)}};
              if (!co_await deliver(*out, event)) co_return;
            } else if (pair.event == "signal") {
              auto signal = Signal::deserialize(pair.data);
              if (!signal) {
                log::warn(kTarget, "sinalização inválida do backend: {}", signal.error());
                continue;
              }
              event = StreamEvent{StreamEvent::Signal{std::move(*signal)}};
              if (!co_await deliver(*out, event)) co_return;
            } else if (pair.event == "ended") {
              auto ended = Ended::deserialize(pair.data);
              std::optional<std::string> reason;
              if (ended && ended->reason && !ended->reason->empty()) reason = ended->reason;
              event = StreamEvent{StreamEvent::Ended{std::move(reason)}};
              // The result is ignored because the task ends either way. An unreadable payload also
              // ends it, only without a reason.
              co_await deliver(*out, event);
              co_return;
            }
          }
          // Tested after the loop, so events completed before the overlong line are still
          // delivered. The check of reading avoids a second trouble event when a bad list has
          // already ended this connection.
          if (reading && parser.overflowed()) {
            event = trouble(BackendError::network(config.api_base, "linha do fluxo de eventos longa demais"));
            if (!co_await deliver(*out, event)) co_return;
            break;
          }
        }
      }
    }
    if (next == Next::Retry401) {
      co_await wait(options.unknown_retry);
      continue;
    }
    co_await wait(delay);
    // With a first delay of 1 s and a maximum of 30 s the waits would be 1, 2, 4, 8, 16 and then
    // 30 s each time.
    delay = std::min(delay * 2, options.max_delay);
  }
}

void EventStreamHandle::stop() {
  if (stop_) stop_->try_send(error_code{});
}

EventStreamHandle spawn_event_stream(asio::any_io_executor ex, std::string api_base, std::string token,
                                     std::string stream_id, EventStreamOptions options, std::size_t capacity) {
  using namespace asio::experimental::awaitable_operators;
  using StopChannel = asio::experimental::concurrent_channel<void(error_code)>;
  auto items = std::make_shared<StreamEventChannel>(ex, capacity);
  // Room for one message keeps a stop() that comes before the task starts to listen. try_send does
  // not block, and a repeat finds the buffer full and adds nothing.
  auto stop = std::make_shared<StopChannel>(ex, 1);
  auto task = stream_events(std::move(api_base), std::move(token), std::move(stream_id), items, std::move(options));
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame; captures would be lost with the lambda object when this function returns.
  auto run = [](awaitable<void> task, std::shared_ptr<StopChannel> stop) -> awaitable<void> {
    // Whichever side finishes first cancels the other. A stop thus aborts the wait inside
    // stream_events, whose unwinding also destroys an open StreamConnection.
    co_await (std::move(task) || stop->async_receive(asio::use_awaitable));
  };
  std::shared_future<void> done = asio::co_spawn(ex, run(std::move(task), stop), asio::use_future).share();
  return EventStreamHandle(std::move(items), std::move(done), std::move(stop));
}

}  // namespace dc::backend
