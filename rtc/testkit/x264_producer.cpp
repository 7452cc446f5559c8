/*
 * Wraps one libx264 encoder set up for live use: no lookahead delay, one thread, and key frames
 * when the caller forces them. The constructor opens it, each encode call lends it the caller's
 * planes and copies the resulting NAL units out, and the destructor closes it.
 */
#include "rtc/testkit/x264_producer.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

namespace dc::rtc::testkit {

// Holds the x264 types here so that the header needs no x264.h.
struct X264Producer::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t in{};
  int64_t pts = 0;
};

X264Producer::X264Producer(int width, int height, int fps, int bitrate_kbps)
    : impl_(std::make_unique<Impl>()), width_(width), height_(height) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_WARNING;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.i_threads = 1;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key frames only on request
  p.b_repeat_headers = 1;                     // SPS/PPS before every IDR
  p.b_annexb = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = bitrate_kbps;
  p.rc.i_vbv_max_bitrate = bitrate_kbps;
  // Half a second at the full rate: 1500 kbit/s gives a 750 kbit buffer, which limits how large a
  // key frame can grow.
  p.rc.i_vbv_buffer_size = bitrate_kbps / 2;
  // Applied last, so that it restricts the settings made above to what baseline allows.
  x264_param_apply_profile(&p, "baseline");
  impl_->encoder = x264_encoder_open(&p);
  if (!impl_->encoder) throw std::runtime_error("x264_encoder_open falhou");
  // Sets defaults without allocating planes, so there is no picture memory to free.
  x264_picture_init(&impl_->in);
  impl_->in.img.i_csp = X264_CSP_I420;
  impl_->in.img.i_plane = 3;
}

X264Producer::~X264Producer() {
  if (impl_->encoder) x264_encoder_close(impl_->encoder);
}

std::optional<AccessUnit> X264Producer::encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, bool force_key) {
  auto& in = impl_->in;
  // x264 declares its planes non-const but copies the input during the call, so the caller may
  // reuse them afterwards.
  in.img.plane[0] = const_cast<uint8_t*>(y);
  in.img.plane[1] = const_cast<uint8_t*>(u);
  in.img.plane[2] = const_cast<uint8_t*>(v);
  in.img.i_stride[0] = width_;
  // Strides equal the plane widths because the planes are tightly packed: 640 luma gives 320
  // chroma, and odd widths round up as in draw_i420.
  in.img.i_stride[1] = (width_ + 1) / 2;
  in.img.i_stride[2] = (width_ + 1) / 2;
  // Timestamps must rise from picture to picture, so the counter advances even when nothing comes
  // out.
  in.i_pts = impl_->pts++;
  in.i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(impl_->encoder, &nals, &count, &in, &out);
  // Zero means no output for this call and a negative value an error; both give an empty result.
  if (size <= 0) return std::nullopt;
  AccessUnit unit;
  // x264 lays the payloads of one call end to end, so a single copy from the first NAL takes the
  // whole unit.
  unit.data.assign(nals[0].p_payload, nals[0].p_payload + size);
  // Taken from the encoder's output, not from force_key, so it tells what was really coded.
  unit.key = out.b_keyframe != 0;
  return unit;
}

}  // namespace dc::rtc::testkit
