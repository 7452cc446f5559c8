// Test double of the update framework: every answer is scripted.
#pragma once

#include "app/platform/update_framework.h"

#include <atomic>
#include <stdexcept>

namespace dc::testing {

// Says how each step of the fake answers. An empty error lets its step succeed, so a default
// script opens, checks and finds no update.
struct FakeUpdateScript {
  bool not_installed = false;
  std::optional<std::string> open_error;
  std::optional<std::string> second_open_error;  // the manager opened for the download
  std::optional<std::string> check_error;
  std::optional<std::string> release;  // version of the release on the feed; none: nothing newer
  std::vector<std::int16_t> progress;
  std::optional<std::string> download_error;
  std::optional<std::string> apply_error;
  bool throw_on_check = false;  // the blocking work dies
  bool throw_on_download = false;  // it dies while the progress relay runs
};

// Shared by the framework, its managers and the test, so it can be read after the first two are
// gone. The starting values of silent and restart_args show whether apply_on_exit ran: a call with
// silent=false and no arguments changes both.
struct FakeUpdateRecord {
  std::atomic<int> opens{0};
  std::vector<std::string> feeds;
  bool applied = false;
  bool silent = true;
  bool restart = false;
  std::vector<std::string> restart_args{"?"};
};

class FakeUpdateFramework final : public platform::UpdateFramework {
 public:
  FakeUpdateFramework(FakeUpdateScript script, std::shared_ptr<FakeUpdateRecord> rec)
      : script_(std::move(script)), rec_(std::move(rec)) {}

  std::variant<std::unique_ptr<platform::UpdateManager>, platform::NotInstalled, platform::FrameworkError> open(
      const std::string& feed) override {
    // Counts the opens of this object, while rec_->opens counts those of all objects sharing the
    // record. Not being installed wins over the errors; open_error hits the first open only,
    // second_open_error the second only, and a third succeeds.
    int n = ++opens_;
    ++rec_->opens;
    rec_->feeds.push_back(feed);
    if (script_.not_installed) return platform::NotInstalled{"sem instalação de teste"};
    if (n == 1 && script_.open_error) return platform::FrameworkError{*script_.open_error};
    if (n == 2 && script_.second_open_error) return platform::FrameworkError{*script_.second_open_error};
    return std::make_unique<Manager>(script_, rec_);
  }

 private:
  class Manager final : public platform::UpdateManager {
   public:
    Manager(const FakeUpdateScript& s, std::shared_ptr<FakeUpdateRecord> r) : s_(s), r_(std::move(r)) {}
    std::variant<platform::NoUpdate, platform::UpdateRelease, platform::FrameworkError> check_for_updates() override {
      // Tested first, so the exception wins over a scripted error or release.
      if (s_.throw_on_check) throw std::runtime_error("pânico no verificador");
      if (s_.check_error) return platform::FrameworkError{*s_.check_error};
      if (!s_.release) return platform::NoUpdate{};
      return platform::UpdateRelease{*s_.release, nullptr};
    }
    std::optional<std::string> download(const platform::UpdateRelease&, platform::ProgressSender progress) override {
      // The progress values go out before the outcome, so a download scripted with 10 and 50 that
      // then fails or throws still reports both.
      for (auto v : s_.progress) progress.send(v);
      if (s_.throw_on_download) throw std::runtime_error("pânico no download");
      return s_.download_error;
    }
    std::optional<std::string> apply_on_exit(const platform::UpdateRelease&, bool silent, bool restart,
                                             const std::vector<std::string>& args) override {
      // A scripted error leaves applied false, yet the arguments of the call are recorded either
      // way.
      r_->applied = !s_.apply_error;
      r_->silent = silent;
      r_->restart = restart;
      r_->restart_args = args;
      return s_.apply_error;
    }

   private:
    FakeUpdateScript s_;
    std::shared_ptr<FakeUpdateRecord> r_;
  };

  FakeUpdateScript script_;
  std::shared_ptr<FakeUpdateRecord> rec_;
  int opens_ = 0;
};

}  // namespace dc::testing
