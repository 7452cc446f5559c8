/*
 * Connects the update logic's ports to the preview, updater and sign-in modules, translating
 * results into port types and passing most failures back as plain strings. Captures feed the slot
 * unwrapped from a PreviewSlotPort. The update check and the sign-in run as coroutines on the
 * given executor while the calling thread waits, so neither wait may take a thread that the
 * executor needs to make progress. A sign-in and its abort handle share one strand, which puts
 * starting and cancelling in a fixed order.
 */
#include "app/control/adapters/system_ports.h"

#include "app/auth.h"
#include "app/preview/preview_frame.h"
#include "app/updater.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <future>

namespace dc::control {
namespace {

// Ties the capture's lifetime to the port object: destroying the PreviewCapture destroys the
// VideoCapture inside it.
class RunningPreview : public PreviewCapture {
 public:
  explicit RunningPreview(capture::VideoCapture c) : capture_(std::move(c)) {}

 private:
  capture::VideoCapture capture_;
};

UpdateStatus status_of(const updater::UpdateStatus& s) {
  using K = updater::UpdateStatus::Kind;
  // Percent is carried over for Downloading and text for Blocked; the other kinds drop both. For
  // example, Downloading at 40 becomes Progress with 40 and an empty text.
  switch (s.kind) {
    case K::Checking: return UpdateStatus{UpdateStatus::Kind::Checking, 0, {}};
    case K::Downloading: return UpdateStatus{UpdateStatus::Kind::Progress, s.percent, {}};
    case K::ReadyToInstall: return UpdateStatus{UpdateStatus::Kind::ReadyToInstall, 0, {}};
    case K::UpToDate: return UpdateStatus{UpdateStatus::Kind::UpToDate, 0, {}};
    case K::Blocked: return UpdateStatus{UpdateStatus::Kind::Failed, 0, s.text};
  }
  return UpdateStatus{};
}

// Aborting emits the cancellation on the sign-in's strand, where the sign-in was started.
class LoginAbort : public AbortHandle {
 public:
  explicit LoginAbort(asio::any_io_executor io) : strand_(asio::make_strand(io)) {}
  void abort() override {
    // The exchange lets just the first call post an emit; later calls return here.
    if (aborted_.exchange(true)) return;
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }
  bool aborted() const override { return aborted_.load(); }
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
  asio::strand<asio::any_io_executor> strand_;

 private:
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::optional<SlotFrame> PreviewSlotPort::latest(std::uint64_t last) const {
  auto f = preview::latest_frame(*slot_, last);
  if (!f) return std::nullopt;
  return SlotFrame{f->pixels, f->generation, f->width, f->height};
}

std::variant<std::unique_ptr<PreviewCapture>, std::string> CapturePreviews::start(
    capture::CaptureTarget target, std::uint32_t width, std::uint32_t height,
    std::shared_ptr<std::atomic<std::uint32_t>> fps, std::shared_ptr<FrameSlot> slot) {
  // The cast gives null for a null slot as well as for another FrameSlot type, so both end in the
  // error string below.
  auto* port = dynamic_cast<PreviewSlotPort*>(slot.get());
  if (!port) return std::string("prévia sem quadro compartilhado");
  auto started = preview::start_capture(target, width, height, std::move(fps), port->slot());
  if (auto* error = std::get_if<std::string>(&started)) return *error;
  return std::unique_ptr<PreviewCapture>(
      std::make_unique<RunningPreview>(std::get<capture::VideoCapture>(std::move(started))));
}

void SystemUpdater::run(const std::function<void(UpdateStatus)>& emit) {
  auto channel = std::make_shared<Channel<updater::UpdateStatus>>(io_, 16);
  // The completion handler holds the channel, which keeps it alive for as long as the coroutine
  // that was given a reference to it.
  asio::co_spawn(io_, updater::run(config_, *channel), [channel](std::exception_ptr) {});
  block_on(io_, [&]() -> awaitable<void> {
    while (true) {
      // as_tuple hands a channel error back as a value, so a closed channel ends the loop instead
      // of throwing.
      auto [ec, s] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      emit(status_of(s));
      if (s.is_final()) co_return;
    }
  }());
}

std::variant<LoginStarter::Started, std::string> BrowserLogin::begin() {
  auto pending = auth::begin_login(config_);
  if (auto* ec = std::get_if<std::error_code>(&pending)) return ec->message();
  auto login = std::make_shared<auth::PendingLogin>(std::get<auth::PendingLogin>(std::move(pending)));
  auto abort = std::make_shared<LoginAbort>(io_);
  Started s;
  s.url = login->url;
  s.abort = abort;
  auto config = config_;
  s.complete = [config, login, abort]() -> std::variant<backend::Session, std::string> {
    auto done = std::make_shared<std::promise<std::variant<backend::Session, std::string>>>();
    auto result = done->get_future();
    // The aborted check and the start run in one strand handler. An abort before the check is seen
    // by it; one after it queues its emit behind this handler, when the slot is already connected.
    asio::post(abort->strand_, [config, login, abort, done] {
      if (abort->aborted()) return done->set_value(std::string("o login foi interrompido"));
      // Moves the pending login out, so complete can do its work for one call per begin.
      asio::co_spawn(abort->strand_, auth::complete_login(config, std::move(*login)),
                     asio::bind_cancellation_slot(
                         abort->signal_->slot(), [done](std::exception_ptr ep, std::variant<backend::Session, std::string> r) {
                           if (ep) done->set_value(std::string("o login foi interrompido"));
                           else done->set_value(std::move(r));
                         }));
    });
    return result.get();
  };
  return s;
}

}  // namespace dc::control
