/*
 * Passes progress values from several senders to a blocking receiver, and supplies a framework
 * whose open() answers "not installed".
 */
#include "app/platform/update_framework.h"

namespace dc::platform {

void ProgressQueue::push(std::int16_t v) {
  {
    std::lock_guard lock(mu_);
    values_.push_back(v);
  }
  cv_.notify_one();
}

std::optional<std::int16_t> ProgressQueue::pop() {
  std::unique_lock lock(mu_);
  // Values left in the queue are still delivered after the last sender goes. The count starts at
  // 0, so a sender must be registered before pop(), or it returns none at once.
  cv_.wait(lock, [&] { return !values_.empty() || senders_ == 0; });
  if (values_.empty()) return std::nullopt;
  auto v = values_.front();
  values_.pop_front();
  return v;
}

void ProgressQueue::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void ProgressQueue::drop_sender() {
  {
    std::lock_guard lock(mu_);
    --senders_;
  }
  // Wakes a waiting pop() so that it notices the end.
  cv_.notify_all();
}

namespace {

class NoInstallation final : public UpdateFramework {
 public:
  std::variant<std::unique_ptr<UpdateManager>, NotInstalled, FrameworkError> open(const std::string&) override {
    return NotInstalled{"nenhuma instalação com atualização automática foi encontrada neste sistema"};
  }
};

}  // namespace

std::shared_ptr<UpdateFramework> system_update_framework() { return std::make_shared<NoInstallation>(); }

}  // namespace dc::platform
