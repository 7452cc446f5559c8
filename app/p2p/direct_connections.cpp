#include "app/p2p/direct_connections.h"

namespace dc::p2p {

void DirectConnections::set_send_cap(uint64_t bitrate) {
  std::lock_guard lock(state_lock);
  state.send_cap = bitrate;
}

void DirectConnections::set_pause(const std::string& paused) {
  std::lock_guard lock(state_lock);
  state.paused = paused;
}

std::vector<std::string> DirectConnections::connected_guests() { return {}; }

publisher::BandwidthHint DirectConnections::bandwidth_hint() { return {}; }

std::optional<uint32_t> DirectConnections::bitrate_ratio() const {
  if (!someone_on_server.load()) return std::nullopt;
  return static_cast<uint32_t>(server_ratio_permille);
}

void DirectConnections::push_encoded_frame(const std::vector<uint8_t>& unit, bool keyframe, uint32_t width,
                                           uint32_t height) {
  std::lock_guard lock(state_lock);
  state.frame_width = width;
  state.frame_height = height;
}

}  // namespace dc::p2p
