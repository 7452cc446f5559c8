// The real collaborators of the update logic: preview slot and captures, the update check, the browser
// sign-in.
#pragma once

#include "app/backend/config.h"
#include "app/control/ports.h"
#include "app/preview/preview.h"
#include "base/runtime.h"

namespace dc::control {

// The application's preview slot over the preview module's slot.
class PreviewSlotPort : public FrameSlot {
 public:
  explicit PreviewSlotPort(preview::SharedSlot slot = std::make_shared<preview::PreviewSlot>()) : slot_(std::move(slot)) {}
  bool wanted() const override { return slot_->wanted(); }
  void set_wanted(bool on) override { slot_->set_wanted(on); }
  void set_turned_on() override { slot_->set_refresh(true); }
  std::optional<SlotFrame> latest(std::uint64_t last) const override;
  void clear() override { preview::clear(*slot_); }
  const preview::SharedSlot& slot() const { return slot_; }

 private:
  preview::SharedSlot slot_;
};

// Preview captures through the preview module (the slot must be a PreviewSlotPort).
class CapturePreviews : public PreviewCaptures {
 public:
  std::variant<std::unique_ptr<PreviewCapture>, std::string> start(capture::CaptureTarget target, std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::shared_ptr<std::atomic<std::uint32_t>> fps,
                                                                     std::shared_ptr<FrameSlot> slot) override;
};

// The start-up update check; statuses are delivered until the final one.
class SystemUpdater : public Updater {
 public:
  SystemUpdater(backend::BackendConfig config, asio::any_io_executor io) : config_(std::move(config)), io_(std::move(io)) {}
  void run(const std::function<void(UpdateStatus)>& emit) override;

 private:
  backend::BackendConfig config_;
  asio::any_io_executor io_;
};

// The browser sign-in over the loopback listener.
class BrowserLogin : public LoginStarter {
 public:
  BrowserLogin(backend::BackendConfig config, asio::any_io_executor io) : config_(std::move(config)), io_(std::move(io)) {}
  std::variant<Started, std::string> begin() override;

 private:
  backend::BackendConfig config_;
  asio::any_io_executor io_;
};

}  // namespace dc::control
