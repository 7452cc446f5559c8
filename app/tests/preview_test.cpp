/*
 * Checks how a preview slot takes in pictures and hands them to a reader. A store in BGRA, I420 or
 * NV12 ends up as RGBA under a new generation number, and a reader passes the last generation it
 * saw to get something newer or nothing. The converting stores are ignored until the slot is
 * marked as wanted, so these tests call set_wanted first and also check the ignored case.
 */
#include "app/preview/preview.h"
#include "app/publisher/convert.h"

#include <gtest/gtest.h>

using namespace dc::preview;

namespace {
std::vector<uint8_t> rgba(uint32_t w, uint32_t h, uint8_t v) { return std::vector<uint8_t>(4ull * w * h, v); }
}  // namespace

TEST(PreviewSlot, GenerationsAndClearing) {
  PreviewSlot slot;
  EXPECT_FALSE(latest_frame(slot, 0).has_value());
  // put turns a pending refresh request off, which the next check after it reads.
  slot.set_refresh(true);
  put(slot, 2, 2, rgba(2, 2, 1));
  EXPECT_FALSE(slot.refresh());
  auto f = latest_frame(slot, 0);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->generation, 1u);
  EXPECT_FALSE(latest_frame(slot, f->generation).has_value());
  // Two stores between reads: only the second is seen; a held frame never changes.
  put(slot, 2, 2, rgba(2, 2, 2));
  put(slot, 4, 1, rgba(4, 1, 3));
  auto g = latest_frame(slot, f->generation);
  ASSERT_TRUE(g.has_value());
  // Generations count stores, not reads: the unread second store took 2, so the reader goes from 1
  // to 3.
  EXPECT_EQ(g->generation, 3u);
  EXPECT_EQ(g->width, 4u);
  EXPECT_EQ((*g->pixels)[0], 3);
  EXPECT_EQ((*f->pixels)[0], 1);
  clear(slot);
  // Clearing takes a generation too, yet there is no frame to return, even to a reader that starts
  // from 0.
  EXPECT_EQ(slot.generation(), 4u);
  EXPECT_FALSE(latest_frame(slot, g->generation).has_value());
  EXPECT_FALSE(latest_frame(slot, 0).has_value());
}

// Buffers of dropped frames are reused for later ones: a frame a reader still holds never changes, and a
// reused buffer is overwritten whole.
TEST(PreviewSlot, HeldFramesStayAsTheyWereWhileBuffersAreReused) {
  PreviewSlot slot;
  slot.set_wanted(true);
  auto bgra = [](uint8_t v) {
    std::vector<uint8_t> px(4 * 3 * 2);
    // Each byte of the 24 differs from its neighbours, so a swapped channel or shifted pixel shows
    // in the comparison.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(v + i);
    return px;
  };
  auto store = [&](uint8_t v) {
    const auto px = bgra(v);
    store_bgra_pixels(slot, px.data(), px.size(), 3, 2, 12);
  };
  auto expected = [&](uint8_t v) {
    const auto px = bgra(v);
    std::vector<uint8_t> out(px.size());
    for (size_t i = 0; i < px.size(); i += 4) out[i] = px[i + 2], out[i + 1] = px[i + 1], out[i + 2] = px[i], out[i + 3] = 255;
    return out;
  };
  store(1);
  const auto held = latest_frame(slot, 0);
  ASSERT_TRUE(held.has_value());
  uint64_t seen = held->generation;
  for (uint8_t v = 2; v < 12; ++v) {
    store(uint8_t(v * 20));
    auto f = latest_frame(slot, seen);
    ASSERT_TRUE(f.has_value());
    seen = f->generation;
    EXPECT_EQ(*f->pixels, expected(uint8_t(v * 20))) << int(v);
    // Drops the current frame halfway through, so the later stores also cover a slot that has just
    // been emptied.
    if (v == 6) clear(slot);
  }
  EXPECT_EQ(*held->pixels, expected(1));
}

TEST(PreviewSlot, BgraStoreSwapsChannelsAndChecksLayout) {
  PreviewSlot slot;
  // Two rows of two pixels with a stride of 12: 8 bytes of pixels, 4 bytes of 0xEE padding, then 8
  // bytes for the last row, 20 in all. The padding must not reach the output.
  std::vector<uint8_t> px = {10, 20, 30, 0, 40, 50, 60, 7, 0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8};
  store_bgra_pixels(slot, px.data(), px.size(), 2, 2, 12);
  EXPECT_EQ(slot.generation(), 0u);  // not wanted
  slot.set_wanted(true);
  store_bgra_pixels(slot, px.data(), px.size(), 2, 2, 7);  // stride below 4 × width
  store_bgra_pixels(slot, px.data(), 12 + 7, 2, 2, 12);     // one byte short
  store_bgra_pixels(slot, px.data(), px.size(), 0, 2, 12);
  EXPECT_EQ(slot.generation(), 0u);
  store_bgra_pixels(slot, px.data(), 12 + 8, 2, 2, 12);  // last row needs only 4 × width
  auto f = latest_frame(slot, 0);
  ASSERT_TRUE(f.has_value());
  // Red and blue change places and the source's fourth byte (0, 7, 4, 8) is replaced by 255.
  const std::vector<uint8_t> want = {30, 20, 10, 255, 60, 50, 40, 255, 3, 2, 1, 255, 7, 6, 5, 255};
  EXPECT_EQ(*f->pixels, want);
}

TEST(PreviewSlot, YuvStores) {
  PreviewSlot slot;
  std::vector<uint8_t> white(4 * 64 * 36, 255);
  auto i420 = dc::publisher::bgra_to_i420({white.data(), white.size(), 64, 36, 256}, 0, 0);
  auto nv12 = dc::publisher::i420_to_nv12(*i420);
  store_i420(slot, *i420);
  store_nv12(slot, nv12->data.data(), nv12->data.size(), 64, 36);
  EXPECT_EQ(slot.generation(), 0u);
  slot.set_wanted(true);
  // One byte less than the 64 × 36 × 3 / 2 = 3456 that NV12 needs, so nothing is stored.
  store_nv12(slot, nv12->data.data(), nv12->data.size() - 1, 64, 36);
  EXPECT_EQ(slot.generation(), 0u);
  store_nv12(slot, nv12->data.data(), nv12->data.size(), 64, 36);
  auto a = latest_frame(slot, 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->pixels->size(), 4u * 64 * 36);
  // The trip through YUV rounds, so white may come back slightly off; alpha is set, not converted,
  // and is compared exactly.
  EXPECT_NEAR((*a->pixels)[0], 255, 2);
  EXPECT_EQ((*a->pixels)[3], 255);
  store_i420(slot, *i420);
  auto b = latest_frame(slot, a->generation);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->width, 64u);
  // Index 9214 is the blue byte of the last pixel, so the conversion must have reached the end of
  // the picture.
  EXPECT_NEAR((*b->pixels)[4 * 64 * 36 - 2], 255, 2);
}
