/*
 * Feeds packed NV12 frames to a single-threaded libx264 encoder and returns each frame's encoded
 * size; encoder_ stays null when the preset or the open fails, and encode() does not test it, so
 * ok() comes first.
 */
#include "encoder_bench_x264.h"

extern "C" {
#include <x264.h>
}

namespace bench {

PlainX264::PlainX264(int width, int height, int fps, int bitrate) : width_(width), height_(height) {
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return;
  p.i_threads = 1;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_log_level = X264_LOG_NONE;
  p.i_bframe = 0;
  p.i_keyint_max = fps * 60;
  p.rc.i_rc_method = X264_RC_ABR;
  // x264 counts in kbit/s and kbit: 6000000 gives a rate of 6000 and a buffer of 3000, half a
  // second.
  p.rc.i_bitrate = bitrate / 1000;
  p.rc.i_vbv_max_bitrate = bitrate / 1000;
  p.rc.i_vbv_buffer_size = bitrate / 2000;
  x264_param_apply_profile(&p, "baseline");
  encoder_ = x264_encoder_open(&p);
}

PlainX264::~PlainX264() {
  if (encoder_) x264_encoder_close(static_cast<x264_t*>(encoder_));
}

int PlainX264::encode(const uint8_t* nv12, int64_t pts) {
  x264_picture_t pic, out;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.plane[0] = const_cast<uint8_t*>(nv12);
  pic.img.i_stride[0] = width_;
  // Interleaved chroma follows the width_ * height_ luma bytes directly, without padding.
  pic.img.plane[1] = const_cast<uint8_t*>(nv12) + width_ * height_;
  pic.img.i_stride[1] = width_;
  pic.i_pts = pts;
  x264_nal_t* nals;
  int n;
  return x264_encoder_encode(static_cast<x264_t*>(encoder_), &nals, &n, &pic, &out);
}

}  // namespace bench
