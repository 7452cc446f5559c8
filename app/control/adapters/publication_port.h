// The publication and the direct-connection manager behind the update logic's ports.
#pragma once

#include "app/backend/config.h"
#include "app/control/ports.h"
#include "base/runtime.h"

namespace dc::control {

// Starts publications on the runtime and managers for streams that allow direct connections.
class LivePublisher : public Publisher {
 public:
  LivePublisher(backend::BackendConfig config, asio::any_io_executor io) : config_(std::move(config)), io_(std::move(io)) {}
  std::variant<std::shared_ptr<Publication>, std::string> start(const PublishSettings& settings,
                                                                std::optional<StillFrame> still, const std::string& url,
                                                                const std::string& token,
                                                                std::shared_ptr<DirectConnections> direct) override;
  std::shared_ptr<DirectConnections> start_direct(const backend::StreamInfo& stream, const quality::Quality& preset,
                                                  std::uint32_t p2p_min_pct) override;

 private:
  backend::BackendConfig config_;
  asio::any_io_executor io_;
};

// Stops publications started by `LivePublisher`.
class LiveStopper : public PublicationStopper {
 public:
  explicit LiveStopper(asio::any_io_executor io) : io_(std::move(io)) {}
  void stop(const std::shared_ptr<Publication>& publication) override;

 private:
  asio::any_io_executor io_;
};

}  // namespace dc::control
