// Host side of a test session: answers an aiortc viewer's offer with our tracks (blocking helpers).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "rtc/factory.h"
#include "rtc/peer_connection.h"
#include "rtc/testkit/viewer_process.h"

namespace dc::rtc::testkit {

// Runs a callback-style operation and waits for its value.
template <class T>
T wait_result(const std::function<void(std::function<void(T)>)>& start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  return future.get();
}

struct ServedViewer {
  std::shared_ptr<PeerConnection> pc;
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> video_sender;
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> audio_sender;
};

// Reads the viewer's offer, answers it with the given tracks (either may be null), video codec `codec`
// ("H264" or "VP8") first and alone, and sends the answer. Fails the calling test on any error.
ServedViewer serve_viewer(ViewerProcess& viewer, const std::shared_ptr<Factory>& factory,
                          ::rtc::scoped_refptr<webrtc::VideoTrackInterface> video,
                          ::rtc::scoped_refptr<webrtc::AudioTrackInterface> audio, const std::string& codec,
                          std::optional<int> max_bitrate_bps = std::nullopt);

// Waits until the connection is Connected (true) or the time-out passes (false).
bool wait_connected(PeerConnection& pc, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace dc::rtc::testkit
