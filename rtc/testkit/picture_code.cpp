/*
 * Draws synthetic frames whose number can be read back from the pixels after lossy coding. Both
 * formats share code_value for the top 16 rows and fill the rest with gradients that shift with
 * the number, so the encoder has motion to work on.
 */
#include "rtc/testkit/picture_code.h"

#include <cstddef>
using std::size_t;

namespace dc::rtc::testkit {
namespace {
constexpr int kBits = 24;
constexpr int kBlock = 16;

// Value of the code row at column x, or -1 outside it.
int code_value(uint32_t number, int x) {
  // Bit 0 is leftmost. Columns 0-15 give i = 0, columns 384-399 give i = 24 (parity), and from 400
  // on there is no code, so a picture needs 400 columns to carry all of it.
  int i = x / kBlock;
  if (i > kBits) return -1;
  int bit;
  if (i < kBits) {
    bit = (number >> i) & 1;
  } else {
    // Number 7 has three ones, so the parity block is white and makes four. Bits above the 24th
    // are left out here as they are in the row.
    bit = __builtin_popcount(number & ((1u << kBits) - 1)) & 1;  // parity: even count of ones
  }
  return bit ? 255 : 0;
}
}  // namespace

void draw_i420(I420Picture& p, uint32_t number) {
  // Chroma planes are half size, rounded up so that an odd last column or row is still covered.
  int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  p.y.resize(static_cast<size_t>(p.width) * p.height);
  p.u.assign(static_cast<size_t>(cw) * ch, 128);
  p.v.assign(static_cast<size_t>(cw) * ch, 128);
  for (int row = 0; row < p.height; ++row) {
    for (int x = 0; x < p.width; ++x) {
      int v = -1;
      if (row < kBlock) v = code_value(number, x);
      // Gives 60 to 187, clear of the 0 and 255 used by the code blocks.
      if (v < 0) v = 60 + ((x + row + static_cast<int>(number) * 4) & 127);
      p.y[static_cast<size_t>(row) * p.width + x] = static_cast<uint8_t>(v);
    }
  }
  // A little colour that moves, so that every frame differs.
  for (int row = 0; row < ch; ++row) {
    for (int x = 0; x < cw; ++x) p.u[static_cast<size_t>(row) * cw + x] = static_cast<uint8_t>(96 + ((x + number) & 63));
  }
}

void draw_bgra(std::vector<uint8_t>& px, int width, int height, uint32_t number) {
  px.resize(static_cast<size_t>(width) * height * 4);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(row) * width + x) * 4];
      int v = -1;
      if (row < kBlock) v = code_value(number, x);
      if (v >= 0) {
        p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
      } else {
        p[0] = static_cast<uint8_t>(80 + ((x + number * 3) & 63));
        p[1] = static_cast<uint8_t>(60 + ((row + x) & 127));
        p[2] = static_cast<uint8_t>(90 + ((row + number * 2) & 63));
      }
      p[3] = 255;
    }
  }
}

}  // namespace dc::rtc::testkit
