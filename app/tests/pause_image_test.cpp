/*
 * Checks the picture shown during a pause, which is a strongly blurred form of the last frame. The
 * source is reduced to a coarse grid and enlarged again with smooth weights from a sample table,
 * so sharp edges turn into wide ramps. Pixels that cannot be used give a solid colour of the
 * requested size instead of an error.
 */
#include "app/pause_image/pause_image.h"

#include <gtest/gtest.h>

using namespace dc::pause_image;
using dc::publisher::BgraView;

namespace {
std::vector<uint8_t> uniform(uint32_t w, uint32_t h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  std::vector<uint8_t> px(4ull * w * h);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = a;
  return px;
}
// Alpha has to be 255 in every pixel, whatever alpha the source had.
bool all_pixels(const Image& img, uint8_t b, uint8_t g, uint8_t r) {
  for (size_t i = 0; i < img.bgra.size(); i += 4)
    if (img.bgra[i] != b || img.bgra[i + 1] != g || img.bgra[i + 2] != r || img.bgra[i + 3] != 255) return false;
  return true;
}
}  // namespace

TEST(PauseImage, SolidColourCases) {
  auto px = uniform(10, 10, 1, 2, 3, 4);
  struct Case {
    BgraView view;
    uint32_t w, h, ew, eh;
  };
  // Views that are null, too short, without width or with a stride below 4 × 10 all give the solid
  // colour. The first row also shows that an output side is at least 2, while the 8 × 3 row shows
  // that odd sizes above that are kept.
  const Case cases[] = {
      {{nullptr, 0, 0, 0, 0}, 1, 0, 2, 2},
      {{px.data(), px.size() - 1, 10, 10, 40}, 640, 360, 640, 360},  // one byte too short
      {{px.data(), px.size(), 0, 10, 40}, 8, 3, 8, 3},
      {{px.data(), px.size(), 10, 10, 39}, 8, 8, 8, 8},
  };
  for (const auto& c : cases) {
    Image img = render_pixels(c.view, c.w, c.h);
    EXPECT_EQ(img.width, c.ew);
    EXPECT_EQ(img.height, c.eh);
    EXPECT_TRUE(all_pixels(img, 0x1A, 0x16, 0x14));
  }
}

TEST(PauseImage, UniformInputStaysUniformAndIgnoresAlpha) {
  // The sizes include sources with fewer pixels than the grid has cells, where a cell without
  // samples of its own would show up as another colour.
  for (auto [w, h] : {std::pair{1u, 1u}, {37u, 5u}, {1920u, 1080u}}) {
    auto a = uniform(w, h, 9, 120, 250, 0);
    auto b = uniform(w, h, 9, 120, 250, 200);
    Image ia = render_pixels({a.data(), a.size(), w, h, w * 4}, 333, 97);
    Image ib = render_pixels({b.data(), b.size(), w, h, w * 4}, 333, 97);
    EXPECT_TRUE(all_pixels(ia, 9, 120, 250)) << w << "x" << h;
    EXPECT_EQ(ia.bgra, ib.bgra);
  }
}

TEST(PauseImage, SharpEdgeBecomesRamp) {
  // Left half black, right half white, 1920 × 1080 → grid 32 × 18, output 1280 × 720.
  std::vector<uint8_t> px(1920ull * 1080 * 4, 0);
  for (uint32_t y = 0; y < 1080; ++y)
    for (uint32_t x = 960; x < 1920; ++x) std::fill_n(px.data() + (y * 1920ull + x) * 4, 3, 255);
  Image img = render_pixels({px.data(), px.size(), 1920, 1080, 1920 * 4}, 1280, 720);
  ASSERT_EQ(img.width, 1280u);
  // The middle row, in blue bytes: it has to rise from 0 to 255 without ever falling back.
  const uint8_t* row = img.bgra.data() + 360ull * 1280 * 4;
  int intermediate = 0;
  for (uint32_t x = 1; x < 1280; ++x) {
    EXPECT_GE(row[x * 4], row[(x - 1) * 4]);
    if (row[x * 4] > 5 && row[x * 4] < 250) ++intermediate;
  }
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[1279 * 4], 255);
  // A cell is 1280 / 32 = 40 columns wide. Blending two neighbouring cells would spread the edge
  // over about 40 columns, so more than 160 needs the grid itself to be smoothed.
  EXPECT_GT(intermediate, 4 * 40);  // spans several 40-column cells
  EXPECT_NEAR(row[640 * 4], 128, 2);
}

TEST(PauseImage, SampleTable) {
  // Index 0 lies at 0.5 × 32 / 1280 − 0.5 = −0.4875, before the first cell centre, so it is held
  // at cell 0 with no weight on the next. Index 1279 lies at 31.4875, and its second cell is held
  // at 31 to stay inside the grid.
  auto t = sample_table(32, 1280, 0, 1280);
  ASSERT_EQ(t.size(), 1280u);
  EXPECT_EQ(t[0].first, 0u);
  EXPECT_EQ(t[0].weight, 0.0f);  // clamped to the first cell
  EXPECT_EQ(t[1279].first, 31u);
  EXPECT_EQ(t[1279].second, 31u);
  // Index 60: p = 60.5 × 32 / 1280 − 0.5 = 1.0125
  EXPECT_EQ(t[60].first, 1u);
  EXPECT_EQ(t[60].second, 2u);
  const float u = 0.0125f;
  // The weight follows a smooth curve and not the plain fraction: 0.0125 becomes about 0.0005, so
  // the tolerance of 0.0001 tells the two apart.
  EXPECT_NEAR(t[60].weight, u * u * (3 - 2 * u), 1e-4);
}
