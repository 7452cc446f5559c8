// Test pictures that carry their frame number in the top row (24 bits and a parity bit as 16x16 blocks,
// white = 1, black = 0), read back by the testbed viewer.
#pragma once

#include <cstdint>
#include <vector>

namespace dc::rtc::testkit {

struct I420Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
};

// A moving pattern with `number` coded in the top row.
void draw_i420(I420Picture& picture, uint32_t number);
// The same as BGRA (4 bytes a pixel, tightly packed).
void draw_bgra(std::vector<uint8_t>& pixels, int width, int height, uint32_t number);

}  // namespace dc::rtc::testkit
