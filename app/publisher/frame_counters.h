// Per-publication frame counters shared between the capture side, the video thread and the status readers.
#pragma once

#include <atomic>
#include <cstdint>

namespace dc::publisher {

struct FrameCounters {
  std::atomic<uint64_t> captured{0};
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> held_back{0};
  std::atomic<uint64_t> encode_errors{0};
  std::atomic<uint64_t> audio_offered{0};
  std::atomic<uint64_t> audio_lost{0};
  std::atomic<uint32_t> held_back_rate_x10{0};
  std::atomic<uint32_t> mean_qp_x10{0};
  std::atomic<uint32_t> fps_x10{0};
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
};

// Rounds a non-negative figure to the nearest integer, clamped to the u32 range.
inline uint32_t clamp_u32_round(double v) {
  if (!(v > 0)) return 0;
  double r = v + 0.5;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

}  // namespace dc::publisher
