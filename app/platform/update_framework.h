// The installer and self-update framework, behind a narrow interface. On this platform the program
// never runs from such an installation: the Linux layer reports "not installed".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dc::platform {

// The framework's progress channel: signed 16-bit percentages, many senders, one receiver.
// The channel ends when the last sender is gone.
class ProgressQueue {
 public:
  void push(std::int16_t v);
  // Blocks for the next value; none once every sender is gone and nothing is left.
  std::optional<std::int16_t> pop();
  void add_sender();
  void drop_sender();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::int16_t> values_;
  int senders_ = 0;
};

class ProgressSender {
 public:
  explicit ProgressSender(std::shared_ptr<ProgressQueue> q) : q_(std::move(q)) {
    if (q_) q_->add_sender();
  }
  ProgressSender(const ProgressSender& o) : ProgressSender(o.q_) {}
  ProgressSender(ProgressSender&& o) noexcept : q_(std::move(o.q_)) {}
  ProgressSender& operator=(const ProgressSender&) = delete;
  ~ProgressSender() { reset(); }
  void send(std::int16_t v) const {
    if (q_) q_->push(v);
  }
  void reset() {
    if (q_) q_->drop_sender();
    q_.reset();
  }

 private:
  std::shared_ptr<ProgressQueue> q_;
};

struct UpdateRelease {
  std::string version;
  std::shared_ptr<void> handle;  // the framework's own description of the release
};

struct NoUpdate {};
struct FrameworkError {
  std::string text;
};
struct NotInstalled {
  std::string explanation;
};

class UpdateManager {
 public:
  virtual ~UpdateManager() = default;
  virtual std::variant<NoUpdate, UpdateRelease, FrameworkError> check_for_updates() = 0;
  // Returns once the package is on disk; error text otherwise.
  virtual std::optional<std::string> download(const UpdateRelease& release, ProgressSender progress) = 0;
  // Waits for this process to exit, then applies the release and starts the new version.
  virtual std::optional<std::string> apply_on_exit(const UpdateRelease& release, bool silent, bool restart,
                                                   const std::vector<std::string>& restart_args) = 0;
};

class UpdateFramework {
 public:
  virtual ~UpdateFramework() = default;
  // An update manager on an HTTP source at `feed_url`.
  virtual std::variant<std::unique_ptr<UpdateManager>, NotInstalled, FrameworkError> open(
      const std::string& feed_url) = 0;
};

// This platform's framework: the program is never installed through one.
std::shared_ptr<UpdateFramework> system_update_framework();

}  // namespace dc::platform
