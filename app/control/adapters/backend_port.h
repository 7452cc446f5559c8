// The backend calls of the update logic's tasks over the real request chain.
#pragma once

#include "app/backend/config.h"
#include "app/control/ports.h"
#include "base/runtime.h"

#include <chrono>

namespace dc::control {

class HttpBackend : public Backend {
 public:
  // `io` runs the requests; the calls block the calling thread (a task's) until they finish.
  HttpBackend(backend::BackendConfig config, asio::any_io_executor io,
              std::chrono::milliseconds end_limit = std::chrono::seconds(8));

  std::optional<std::string> end_stream(const backend::StreamInfo& stream) override;
  void revoke_session(const std::string& token) override;
  void report_quality(const backend::StreamInfo& stream, const std::string& key) override;
  void open_browser(const std::string& url) override;
  std::variant<backend::StreamInfo, BackendFailure> create_stream(const std::string& token,
                                                                  const std::string& quality_key) override;
  std::variant<backend::HostToken, BackendFailure> renew_token(const backend::StreamInfo& stream) override;
  std::optional<std::string> request_action(const backend::StreamInfo& stream, const std::string& request_id,
                                            const std::string& action) override;
  std::variant<backend::Account, AccountUnauthorized, std::string> fetch_account(const std::string& token) override;
  std::variant<quality::QualityTable, std::string> fetch_qualities() override;

 private:
  backend::BackendConfig config_;
  asio::any_io_executor io_;
  std::chrono::milliseconds end_limit_;
};

}  // namespace dc::control
