// A network manager that offers only the loopback interface 127.0.0.1.
#pragma once

#include "rtc_base/network.h"

namespace dc::rtc {

class LoopbackNetworkManager : public ::rtc::NetworkManagerBase {
 public:
  void StartUpdating() override;
  void StopUpdating() override;

 private:
  void update();
  int start_count_ = 0;
  bool sent_first_update_ = false;
};

}  // namespace dc::rtc
