// The still image shown while a broadcast is paused: a heavily blurred, stretched copy of the last frame.
#pragma once

#include "app/publisher/convert.h"

#include <cstdint>
#include <vector>

namespace dc::capture {
struct CapturedFrame;
}

namespace dc::pause_image {

// #14161A, opaque, as B, G, R, A bytes.
inline constexpr uint8_t kPauseColor[4] = {0x1A, 0x16, 0x14, 0xFF};

struct SampleEntry {
  uint64_t first;
  uint64_t second;
  float weight;
};

// One entry per output index in [begin, end).
std::vector<SampleEntry> sample_table(uint64_t grid_len, uint64_t out_len, uint64_t begin, uint64_t end);

struct Image {
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Renders from borrowed pixels; a null or short view gives the solid pause colour.
Image render_pixels(const publisher::BgraView& view, uint32_t width, uint32_t height);

// The pause frame for the last captured frame (memory or GPU); never fails.
capture::CapturedFrame render(const capture::CapturedFrame& last, uint32_t width, uint32_t height);
// The solid pause colour frame.
capture::CapturedFrame solid(uint32_t width, uint32_t height);

}  // namespace dc::pause_image
