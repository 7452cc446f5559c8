/*
 * Connects a backend event stream to the shell: one coroutine on the runtime takes items from the
 * stream's channel and passes them on as messages. The returned object owns the stream handle and
 * shares a flag with that coroutine. Destroying it lowers the flag first, then ends the stream,
 * then waits for the coroutine.
 */
#include "app/ui/event_streams.h"

#include "app/backend/events.h"
#include "base/log.h"

#include <future>

namespace dc::ui {
namespace {

class RunningEventStream : public RunningStream {
 public:
  RunningEventStream(backend::EventStreamHandle handle, std::shared_future<void> reader,
                     std::shared_ptr<std::atomic<bool>> open)
      : handle_(std::move(handle)), reader_(std::move(reader)), open_(std::move(open)) {}
  ~RunningEventStream() override {
    // No item is delivered once this returns.
    open_->store(false);
    handle_.stop();
    // Closing the channel fails a pending receive, which lets the reader return.
    handle_.items()->close();
    // After 5 s only a warning follows; the reader keeps its channel and flag alive through its
    // own shared pointers.
    if (reader_.valid() && reader_.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      dc::log::warn("app::ui", "o leitor do fluxo de eventos não terminou a tempo");
  }

 private:
  backend::EventStreamHandle handle_;
  std::shared_future<void> reader_;
  std::shared_ptr<std::atomic<bool>> open_;
};

awaitable<void> read_items(std::shared_ptr<backend::StreamEventChannel> items,
                           std::function<void(control::Message)> deliver, std::shared_ptr<std::atomic<bool>> open) {
  while (true) {
    auto [ec, event] = co_await items->async_receive(asio::as_tuple(asio::use_awaitable));
    // Checked after the receive too, because an item may already be buffered when the stream is
    // stopped.
    if (ec || !open->load()) co_return;
    auto shared = std::make_shared<const backend::StreamEvent>(std::move(event));
    deliver(control::msg::StreamEventReceived{std::move(shared)});
  }
}

}  // namespace

std::unique_ptr<RunningStream> BackendEventStreams::start(const control::Subscription& s,
                                                          std::function<void(control::Message)> deliver) {
  auto handle = backend::spawn_event_stream(runtime_.executor(), s.api_base, s.host_key, s.stream_id);
  auto open = std::make_shared<std::atomic<bool>>(true);
  auto reader = asio::co_spawn(runtime_.executor(), read_items(handle.items(), std::move(deliver), open),
                               asio::use_future)
                    .share();
  return std::make_unique<RunningEventStream>(std::move(handle), std::move(reader), std::move(open));
}

}  // namespace dc::ui
