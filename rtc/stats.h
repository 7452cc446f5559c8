// Statistics of a peer connection: one entry per outbound RTP stream and the selected candidate pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace webrtc {
class RTCStatsReport;
}

namespace dc::rtc {

struct OutboundRtpStats {
  std::string id;
  std::string kind;  // "video" or "audio"
  std::string mid;
  std::string rid;
  uint32_t ssrc = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  uint32_t frames_encoded = 0;
  uint32_t key_frames_encoded = 0;
  uint32_t frames_sent = 0;
  uint32_t frame_width = 0;
  uint32_t frame_height = 0;
  double frames_per_second = 0;
  double target_bitrate = 0;
  std::string quality_limitation_reason;  // "none", "cpu", "bandwidth", "other"
  std::string encoder_implementation;
  uint32_t pli_count = 0;
  uint32_t fir_count = 0;
  uint32_t nack_count = 0;
};

struct CandidatePairStats {
  std::string state;
  bool nominated = false;
  double current_round_trip_time = 0;    // seconds
  double available_outgoing_bitrate = 0;  // bit/s
  uint64_t bytes_sent = 0;
};

struct Stats {
  std::vector<OutboundRtpStats> outbound;
  std::optional<CandidatePairStats> selected_pair;
  std::string json;  // the whole report as libwebrtc writes it
};

Stats parse_stats(const webrtc::RTCStatsReport& report);

}  // namespace dc::rtc
