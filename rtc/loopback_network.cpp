#include "rtc/loopback_network.h"

#include <netinet/in.h>

#include "rtc_base/thread.h"

namespace dc::rtc {

void LoopbackNetworkManager::StartUpdating() {
  ++start_count_;
  if (start_count_ == 1) {
    sent_first_update_ = false;
    ::rtc::Thread::Current()->PostTask([this] { update(); });
  } else if (sent_first_update_) {
    ::rtc::Thread::Current()->PostTask([this] { SignalNetworksChanged(); });
  }
}

void LoopbackNetworkManager::StopUpdating() { --start_count_; }

void LoopbackNetworkManager::update() {
  // The task runs later, and StopUpdating may have undone the start by then.
  if (start_count_ == 0) return;
  ::rtc::IPAddress ip(INADDR_LOOPBACK);
  // Reported as an ordinary adapter: loopback adapters are ignored by the port allocator.
  auto net = std::make_unique<::rtc::Network>("lo", "lo", ::rtc::TruncateIP(ip, 8), 8, ::rtc::ADAPTER_TYPE_UNKNOWN);
  net->AddIP(ip);
  std::vector<std::unique_ptr<::rtc::Network>> list;
  list.push_back(std::move(net));
  bool changed = false;
  MergeNetworkList(std::move(list), &changed);
  // After a restart the merged list may be unchanged, yet the new listener still needs its first
  // signal.
  if (changed || !sent_first_update_) {
    SignalNetworksChanged();
    sent_first_update_ = true;
  }
}

}  // namespace dc::rtc
