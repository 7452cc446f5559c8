/*
 * Hands out process-wide ids and maps encoder choices and quality presets onto publication
 * settings.
 */
#include "app/control/types.h"

#include "app/control/ports.h"
#include "app/control/state.h"

#include <atomic>

namespace dc::control {

WindowId next_window_id() {
  // `fetch_add` returns the value before the increment, so the first id is 1 and concurrent
  // callers get different ids.
  static std::atomic<WindowId> next{1};
  return next.fetch_add(1);
}

std::uint64_t next_image_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::uint64_t next_vignette_generation() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

const char* pause_reason_text(PauseReason r) { return r == PauseReason::Host ? "host" : "source"; }

VideoPath video_path_for(bool codec_vp8, bool use_gpu) {
  // VP8 is tested first, so `use_gpu` has no effect with it.
  if (codec_vp8) return VideoPath::Vp8Software;
  return use_gpu ? VideoPath::H264Gpu : VideoPath::H264Software;
}

// Target, audio, video path, pause state and test pattern stay untouched.
void apply_preset(PublishSettings& s, const quality::Quality& q) {
  s.width = q.width;
  s.height = q.height;
  s.fps = q.fps;
  s.max_bitrate = q.max_bitrate;
  s.server_bitrate = q.server_bitrate;
  s.min_qp = q.min_qp;
  s.max_qp = q.max_qp;
}

}  // namespace dc::control
