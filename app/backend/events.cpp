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
    shared_->cancel = true;
    shared_->channel.close();
    shared_->channel.cancel();
    // The transfer notices the cancel within a second; join it off the asynchronous executor.
    asio::post(Runtime::global().blocking_executor(), [t = std::move(thread_)]() mutable {
      if (t.joinable()) t.join();
    });
  }

  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  awaitable<Item> next() {
    auto [ec, item] = co_await shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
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
    explicit Shared(asio::any_io_executor ex) : channel(ex, 0) {}
    std::atomic<bool> cancel{false};
    Channel<Item> channel;
  };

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
    std::function<bool(const HttpHead&)> on_head = [&](const HttpHead& head) {
      if (head.status >= 200 && head.status <= 299) return push(shared, Item{Item::Kind::Head});
      is_refused = true;
      refused.head = head;
      return true;
    };
    std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
      if (is_refused) {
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

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

awaitable<void> timer_wait(std::chrono::milliseconds d) { co_await sleep_for(d); }

// What ends one connection.
enum class Next { Backoff, Retry401, Finish };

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

  // False when the subscription has dropped the channel.
  auto deliver = [&](StreamEvent event) -> awaitable<bool> {
    auto [ec] = co_await out->async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  };
  auto trouble = [&](const BackendError& e) { return StreamEvent{StreamEvent::ConnectionTrouble{e.display()}}; };

  for (;;) {
    Next next = Next::Backoff;
    {
      StreamConnection conn(ex, config.stream_client, events_request(config, token, stream_id));
      auto first = co_await conn.next();
      switch (first.kind) {
        case StreamConnection::Item::Kind::Refused: {
          auto refused = check_status(std::move(first.refused));
          if (refused) break;  // not a refusal
          BackendError error = std::move(refused).error();
          auto status = error.http_status();
          if (status == 401 || status == 404) {
            if (!co_await deliver(StreamEvent{StreamEvent::StreamUnknown{error.display()}})) co_return;
            next = Next::Retry401;
          } else {
            if (!co_await deliver(trouble(error))) co_return;
          }
          break;
        }
        case StreamConnection::Item::Kind::Failed:
          if (!co_await deliver(trouble(network_error(config, first.failure.error)))) co_return;
          break;
        case StreamConnection::Item::Kind::End:
        case StreamConnection::Item::Kind::Data:
          break;  // not sent before a head
        case StreamConnection::Item::Kind::Head: {
          SseParser parser(options.line_limit);
          bool reading = true;
          while (reading) {
            auto item = co_await conn.next();
            if (item.kind == StreamConnection::Item::Kind::End) break;  // closed by the backend: no item
            if (item.kind != StreamConnection::Item::Kind::Data) {
              const auto& e = item.failure.error;
              std::string message = e.kind == TransportError::Kind::Timeout ? "sem resposta do backend" : e.description;
              if (!co_await deliver(trouble(BackendError::network(config.api_base, message)))) co_return;
              break;
            }
            auto pairs = parser.feed(item.bytes);
            for (auto& pair : pairs) {
              if (pair.event == "requests") {
                auto list = RequestList::deserialize(pair.data);
                if (!list) {
                  if (!co_await deliver(trouble(BackendError::invalid_response(list.error())))) co_return;
                  reading = false;
                  break;
                }
                delay = options.first_delay;
                if (!co_await deliver(StreamEvent{StreamEvent::Requests{std::move(list->requests)}})) co_return;
              } else if (pair.event == "signal") {
                auto signal = Signal::deserialize(pair.data);
                if (!signal) {
                  log::warn(kTarget, "sinalização inválida do backend: {}", signal.error());
                  continue;
                }
                if (!co_await deliver(StreamEvent{StreamEvent::Signal{std::move(*signal)}})) co_return;
              } else if (pair.event == "ended") {
                auto ended = Ended::deserialize(pair.data);
                std::optional<std::string> reason;
                if (ended && ended->reason && !ended->reason->empty()) reason = ended->reason;
                co_await deliver(StreamEvent{StreamEvent::Ended{std::move(reason)}});
                co_return;
              }
            }
            if (reading && parser.overflowed()) {
              if (!co_await deliver(trouble(BackendError::network(config.api_base, "linha do fluxo de eventos longa demais"))))
                co_return;
              break;
            }
          }
          break;
        }
      }
    }
    if (next == Next::Retry401) {
      co_await wait(options.unknown_retry);
      continue;
    }
    co_await wait(delay);
    delay = std::min(delay * 2, options.max_delay);
  }
}

}  // namespace dc::backend
