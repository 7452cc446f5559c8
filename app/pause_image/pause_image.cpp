/*
 * Reduces a BGRA picture to a coarse grid of averaged colours, blurs that grid and stretches it to
 * the requested size. render_pixels runs the steps in order and falls back to a solid image when
 * the view cannot be read. sample_table works out, for one axis at a time, which two grid cells an
 * output pixel mixes and how strongly. Nothing is kept between calls.
 */
#include "app/pause_image/pause_image.h"

#include <algorithm>
#include <cmath>

namespace dc::pause_image {

namespace {
// Cells along the longer side of the picture; the shorter side gets a proportional share.
constexpr uint32_t kCells = 32;

Image solid_image(uint32_t w, uint32_t h) {
  Image img{std::vector<uint8_t>(4ull * w * h), w, h};
  for (size_t i = 0; i < img.bgra.size(); i += 4) std::copy(kPauseColor, kPauseColor + 4, img.bgra.data() + i);
  return img;
}

// Row-major cells of three floats. at() checks no bounds, so callers keep r and c inside the grid.
struct Grid {
  uint32_t rows, cols;
  std::vector<float> v;  // rows × cols × 3 (blue, green, red)
  float* at(uint32_t r, uint32_t c) { return v.data() + (static_cast<size_t>(r) * cols + c) * 3; }
};

// Replaces each cell by the mean of its 3×3 neighbourhood, counting only cells inside the grid: 4
// at a corner, 9 in the middle of a large grid. Dividing by that count keeps the borders from
// darkening. The result goes to a new grid so that blurred cells do not feed into their
// neighbours.
Grid blur(Grid& g) {
  Grid out{g.rows, g.cols, std::vector<float>(g.v.size())};
  for (uint32_t r = 0; r < g.rows; ++r) {
    for (uint32_t c = 0; c < g.cols; ++c) {
      float sum[3] = {0, 0, 0};
      int n = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          // Signed, because 0 - 1 in uint32_t would wrap instead of failing the `< 0` test.
          const int rr = static_cast<int>(r) + dr, cc = static_cast<int>(c) + dc;
          if (rr < 0 || cc < 0 || rr >= static_cast<int>(g.rows) || cc >= static_cast<int>(g.cols)) continue;
          const float* p = g.at(rr, cc);
          for (int k = 0; k < 3; ++k) sum[k] += p[k];
          ++n;
        }
      }
      float* o = out.at(r, c);
      for (int k = 0; k < 3; ++k) o[k] = sum[k] / static_cast<float>(n);
    }
  }
  return out;
}
}  // namespace

std::vector<SampleEntry> sample_table(uint64_t grid_len, uint64_t out_len, uint64_t begin, uint64_t end) {
  std::vector<SampleEntry> t;
  if (grid_len == 0 || out_len == 0) return t;
  t.reserve(end > begin ? end - begin : 0);
  const float gl = static_cast<float>(grid_len), ol = static_cast<float>(out_len);
  for (uint64_t i = begin; i < end; ++i) {
    // Maps the centre of an output pixel to grid coordinates. With 2 cells and 4 outputs, p is
    // -0.25, 0.25, 0.75 and 1.25, clamped to 0, 0.25, 0.75 and 1.
    float p = (static_cast<float>(i) + 0.5f) * gl / ol - 0.5f;
    p = std::clamp(p, 0.0f, gl - 1.0f);
    const uint64_t first = static_cast<uint64_t>(std::floor(p));
    // The last cell pairs with itself, which keeps the index inside the grid.
    const uint64_t second = std::min(first + 1, grid_len - 1);
    const float u = p - static_cast<float>(first);
    // Smoothstep weight, flat at both ends so that cell borders do not show as creases: u = 0.25
    // gives 0.15625.
    t.push_back({first, second, u * u * (3.0f - 2.0f * u)});
  }
  return t;
}

Image render_pixels(const publisher::BgraView& f, uint32_t W, uint32_t H) {
  W = W < 3 ? 2 : W;
  H = H < 3 ? 2 : H;
  const uint32_t w = f.width, h = f.height;
  if (f.data == nullptr || w == 0 || h == 0) return solid_image(W, H);
  // The last row needs only its pixels, not a full stride: 10×3 at stride 48 needs 2 * 48 + 40 =
  // 136 bytes.
  if (static_cast<uint64_t>(f.size) < static_cast<uint64_t>(f.stride) * (h - 1) + 4ull * w ||
      static_cast<uint64_t>(f.stride) < 4ull * w)
    return solid_image(W, H);

  uint32_t rows, cols;
  if (w < h) {
    rows = kCells;
    // Thin pictures would round down to zero cells, hence the minimum of 1. In the other branch
    // 1920×1080 gives 32 columns and 18 rows.
    cols = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(w) * kCells / h));
  } else {
    cols = kCells;
    rows = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(h) * kCells / w));
  }
  // No more cells than pixels, so each cell receives at least one pixel.
  cols = std::min(cols, w);
  rows = std::min(rows, h);

  // Four slots per cell: the blue, green and red sums, then the pixel count.
  std::vector<uint64_t> sums(static_cast<size_t>(rows) * cols * 4, 0);
  std::vector<uint32_t> col_of(w);
  for (uint32_t x = 0; x < w; ++x) col_of[x] = static_cast<uint32_t>(static_cast<uint64_t>(x) * cols / w);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t r = static_cast<uint32_t>(static_cast<uint64_t>(y) * rows / h);
    const uint8_t* s = f.data + static_cast<size_t>(y) * f.stride;
    uint64_t* rowsum = sums.data() + static_cast<size_t>(r) * cols * 4;
    for (uint32_t x = 0; x < w; ++x, s += 4) {
      uint64_t* cell = rowsum + static_cast<size_t>(col_of[x]) * 4;
      cell[0] += s[0];
      cell[1] += s[1];
      cell[2] += s[2];
      cell[3] += 1;
    }
  }
  Grid g{rows, cols, std::vector<float>(static_cast<size_t>(rows) * cols * 3)};
  for (size_t i = 0; i < static_cast<size_t>(rows) * cols; ++i) {
    const uint64_t n = std::max<uint64_t>(sums[i * 4 + 3], 1);
    for (int k = 0; k < 3; ++k) g.v[i * 3 + k] = static_cast<float>(sums[i * 4 + k]) / static_cast<float>(n);
  }
  Grid once = blur(g);
  Grid G = blur(once);

  const auto ct = sample_table(cols, W, 0, W);
  const auto rt = sample_table(rows, H, 0, H);
  // Filling with 255 makes the image opaque; the loop below writes only the three colour bytes.
  Image out{std::vector<uint8_t>(4ull * W * H, 255), W, H};
  for (uint32_t y = 0; y < H; ++y) {
    const auto& re = rt[y];
    uint8_t* d = out.bgra.data() + static_cast<size_t>(y) * W * 4;
    for (uint32_t x = 0; x < W; ++x, d += 4) {
      const auto& ce = ct[x];
      const float* a = G.at(static_cast<uint32_t>(re.first), static_cast<uint32_t>(ce.first));
      const float* b = G.at(static_cast<uint32_t>(re.first), static_cast<uint32_t>(ce.second));
      const float* c = G.at(static_cast<uint32_t>(re.second), static_cast<uint32_t>(ce.first));
      const float* e = G.at(static_cast<uint32_t>(re.second), static_cast<uint32_t>(ce.second));
      for (int k = 0; k < 3; ++k) {
        const float top = a[k] + (b[k] - a[k]) * ce.weight;
        const float bottom = c[k] + (e[k] - c[k]) * ce.weight;
        const float v = top + (bottom - top) * re.weight;
        d[k] = static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

}  // namespace dc::pause_image
