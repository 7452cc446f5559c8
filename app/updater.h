// Update check at start-up: the update framework's feed and the backend's minimum version.
#pragma once

#include "app/backend/config.h"
#include "app/platform/update_framework.h"
#include "base/runtime.h"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dc::updater {

inline constexpr const char* kBuiltinVersion = "0.2.1";

struct UpdateStatus {
  enum class Kind { Checking, Downloading, ReadyToInstall, UpToDate, Blocked };
  UpdateStatus() = default;
  explicit UpdateStatus(Kind k, std::uint8_t p = 0, std::string t = {}) : kind(k), percent(p), text(std::move(t)) {}
  Kind kind = Kind::Checking;
  std::uint8_t percent = 0;  // Downloading
  std::string text;          // Blocked
  bool operator==(const UpdateStatus&) const = default;
  bool is_final() const { return kind == Kind::ReadyToInstall || kind == Kind::UpToDate || kind == Kind::Blocked; }
};

struct UpdateOutcome {
  enum class Kind { NotInstalled, UpToDate, Downloaded, Failed };
  Kind kind = Kind::Failed;
  std::string failure;
};

// Semantic Versioning 2.0.0.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};
// The version, or the reason the text is not one.
std::variant<Version, std::string> parse_version(std::string_view text);
// Precedence with build metadata as the last tie-break: <0, 0, >0.
int compare(const Version& a, const Version& b);
bool is_below_minimum(std::string_view builtin, std::string_view minimum);

// The progress channel between the blocking work and the run: unbounded, many senders, one receiver.
class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  // Returns false once the receiving side is gone.
  virtual bool send(UpdateStatus status) = 0;
};

UpdateOutcome check_and_download(platform::UpdateFramework& framework, const std::string& feed_url,
                                 const std::shared_ptr<ProgressChannel>& progress);
void relay_progress(const std::shared_ptr<platform::ProgressQueue>& framework_progress,
                    std::shared_ptr<ProgressChannel> progress);

// The minimum version from the backend: none, a trimmed version text, or the failure's text.
struct MinVersion {
  MinVersion() = default;
  MinVersion(std::optional<std::string> m, std::optional<std::string> e) : minimum(std::move(m)), error(std::move(e)) {}
  std::optional<std::string> minimum;
  std::optional<std::string> error;
};
// Starts the request; the task it returns must not refer to the function object, which may be gone
// before the task ends (it is cancelled, not awaited, when the minimum is not needed).
using MinVersionFetch = std::function<awaitable<MinVersion>()>;

struct Deps {
  std::shared_ptr<platform::UpdateFramework> framework;
  MinVersionFetch fetch_min_version;
  asio::thread_pool::executor_type blocking;
};

// Sends the statuses of one run into `out`, ending with exactly one final value.
awaitable<void> run_with(Deps deps, std::string feed_url, Channel<UpdateStatus>& out);

// The backend's minimum version, trimmed; none when absent or blank.
awaitable<MinVersion> fetch_min_version(backend::BackendConfig config);

// The start-up check against `api_base` + "/updates" with this platform's update framework.
awaitable<void> run(backend::BackendConfig config, Channel<UpdateStatus>& out);

}  // namespace dc::updater
