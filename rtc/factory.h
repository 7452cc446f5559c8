// The process-wide WebRTC peer-connection factory and its threads.
#pragma once

#include <memory>
#include <utility>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/thread.h"

namespace dc::rtc {

struct FactoryOptions {
  // Offer 127.0.0.1 only (no other interface, no TCP, no STUN/TURN): tests and local runs.
  bool loopback_only = false;
};

class Factory {
 public:
  // Options taken by the first `get()`; later calls change nothing. DC_RTC_LOOPBACK_ONLY=1 in the
  // environment forces `loopback_only`.
  static void set_default_options(FactoryOptions options);
  // The process-wide factory, created on first use.
  static std::shared_ptr<Factory> get();

  ~Factory();
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  webrtc::PeerConnectionFactoryInterface* native() const { return factory_.get(); }
  const FactoryOptions& options() const { return options_; }
  ::rtc::Thread* signaling_thread() const { return signaling_.get(); }
  ::rtc::Thread* worker_thread() const { return network_.get(); }
  ::rtc::Thread* network_thread() const { return network_.get(); }

  // Runs f on the signalling thread and waits for its result (objects with thread affinity are made there).
  template <class F>
  auto on_signaling(F&& f) {
    return signaling_->BlockingCall(std::forward<F>(f));
  }

  // The factory's RTP sender capabilities for video or audio.
  webrtc::RtpCapabilities sender_capabilities(cricket::MediaType kind) const;

 private:
  explicit Factory(FactoryOptions options);

  FactoryOptions options_;
  std::unique_ptr<::rtc::Thread> network_;
  std::unique_ptr<::rtc::Thread> signaling_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace dc::rtc
