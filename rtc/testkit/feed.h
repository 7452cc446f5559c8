// Feeds an encoded video source from libx264 with numbered test pictures, as a hardware encoder would:
// a key frame first and whenever the source reports a key-frame request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "rtc/encoded_source.h"
#include "rtc/testkit/picture_code.h"
#include "rtc/testkit/x264_producer.h"

namespace dc::rtc::testkit {

class EncodedFeed {
 public:
  EncodedFeed(EncodedVideoSource& source, int width, int height, int fps, int bitrate_kbps)
      : source_(source), x264_(width, height, fps, bitrate_kbps) {
    picture_.width = width;
    picture_.height = height;
  }

  // Draws, encodes and pushes the next picture; returns its number.
  uint32_t push_one(bool force_key = false) {
    uint32_t n = next_++;
    draw_i420(picture_, n);
    bool requested = source_.take_key_frame_request();
    if (requested) ++requests_seen_;
    bool key = force_key || requested || n == 0;
    auto start = std::chrono::steady_clock::now();
    auto unit = x264_.encode(picture_.y.data(), picture_.u.data(), picture_.v.data(), key);
    if (unit) {
      if (unit->key) ++keys_sent_;
      source_.push_frame(unit->data, static_cast<uint32_t>(picture_.width), static_cast<uint32_t>(picture_.height), 0,
                         !unit->key);
      captured_at_[n] = start;
    }
    return n;
  }

  uint32_t next() const { return next_; }
  uint64_t requests_seen() const { return requests_seen_; }
  uint64_t keys_sent() const { return keys_sent_; }
  const std::map<uint32_t, std::chrono::steady_clock::time_point>& captured_at() const { return captured_at_; }

 private:
  EncodedVideoSource& source_;
  X264Producer x264_;
  I420Picture picture_;
  uint32_t next_ = 0;
  uint64_t requests_seen_ = 0;
  uint64_t keys_sent_ = 0;
  std::map<uint32_t, std::chrono::steady_clock::time_point> captured_at_;
};

}  // namespace dc::rtc::testkit
