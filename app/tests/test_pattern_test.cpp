/*
 * Drives the pattern generator on instants chosen by the test, so many seconds of animation are
 * checked without waiting. The usual path is next_tick for the due instant, then tick, which hands
 * back a frame or nothing. The frames are compared by pixel position, by size or byte for byte
 * with images drawn separately from the same helpers. The last test uses the system clock instead,
 * because it measures when the schedule begins.
 */
#include "app/test_pattern/test_pattern.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace dc::test_pattern;
using namespace std::chrono_literals;
using tp = dc::Clock::time_point;

namespace {
const tp kStart = tp{} + 1h;
// Stays below kStart: the two are initialised in the order they are defined, and this one copies
// the other.
const dc::FakeClock kClock{kStart};

// Runs the tick loop on explicit instants; returns the frames with the tick instant they came at.
std::vector<std::pair<tp, PatternFrame>> run_for(Generator& g, std::chrono::nanoseconds span) {
  std::vector<std::pair<tp, PatternFrame>> out;
  tp now = kStart;
  // The check precedes the tick, so the last tick may land on or just past the span.
  while (now - kStart < span) {
    now = g.next_tick(now);
    if (auto f = g.tick(now)) out.emplace_back(now, std::move(*f));
  }
  return out;
}

// Both frames must have the same size. A result p is a pixel index, so in a 1920-wide frame x is p
// % 1920 and y is p / 1920: 1244236 is column 76 of row 648.
std::vector<size_t> differing_pixels(const PatternFrame& a, const PatternFrame& b) {
  std::vector<size_t> d;
  for (size_t i = 0; i < a.data.size(); i += 4)
    if (std::memcmp(&a.data[i], &b.data[i], 4) != 0) d.push_back(i / 4);
  return d;
}
}  // namespace

TEST(TestPatternRng, Xorshift) {
  Rng r(42);
  uint64_t x = 42;
  x ^= x << 13, x ^= x >> 7, x ^= x << 17;
  // The output is bits 16 to 47 of the state after the step, while the state keeps all 64.
  EXPECT_EQ(r.next(), static_cast<uint32_t>(x >> 16));
  EXPECT_EQ(r.state(), x);
}

TEST(TestPattern, StillDesktopBlinksOnlyTheCursor) {
  for (uint8_t mode : {uint8_t{0}, uint8_t{9}}) {
    Generator g(mode, kClock);
    PatternFrame first = g.first_frame();
    EXPECT_EQ(first.width, 1920u);
    EXPECT_EQ(first.data.size(), 1920u * 1080 * 4);
    EXPECT_EQ(first.timestamp_us, 0);
    // Desktop pieces where the drawing puts them.
    EXPECT_EQ(g.image().rgb_at(5, 5), 0x285A78u);
    EXPECT_EQ(g.image().rgb_at(65, 52), 0x1E78C8u);
    EXPECT_EQ(g.image().rgb_at(30, 1035), 0x1E1E1Eu);
    EXPECT_EQ(g.image().rgb_at(12 + 56 * 7, 1040), 0xDCA05Au);
    // Changes fall due at 530, 1060, 1590 and 2120 ms; a fifth would come at 2650 ms, beyond the
    // span.
    auto frames = run_for(g, 2200ms);
    ASSERT_EQ(frames.size(), 4u);
    const PatternFrame* prev = &first;
    tp prev_t = kStart;
    for (auto& [t, f] : frames) {
      EXPECT_GE(t - prev_t, 530ms);
      EXPECT_LT(t - prev_t, 530ms + 17ms);
      auto diff = differing_pixels(*prev, f);
      // 32 pixels are the whole cursor: 2 columns by 16 rows.
      ASSERT_EQ(diff.size(), 32u);
      for (size_t p : diff) {
        EXPECT_GE(p % 1920, 76u);
        EXPECT_LE(p % 1920, 77u);
        EXPECT_GE(p / 1920, 648u);
        EXPECT_LE(p / 1920, 663u);
      }
      prev = &f;
      prev_t = t;
    }
  }
}

TEST(TestPattern, TypingMovesTheCursor) {
  Generator g(1, kClock);
  auto frames = run_for(g, 1s);
  EXPECT_GE(frames.size(), 9u);
  EXPECT_LE(frames.size(), 12u);
  EXPECT_GT(g.cursor_x(), 76 + 9 * 7);
}

TEST(TestPattern, ScrollingPageFolds) {
  Generator g(2, kClock);
  Rng rng(0x9E3779B97F4A7C15ull);
  Image scratch(1920, 1080);
  // The scratch windows are never looked at. Drawing them advances rng as far as the page needs to
  // come out with the same random content as the generator's.
  draw_window(scratch, rng, 60, 50, 900, 700, 0x1E78C8);
  draw_window(scratch, rng, 1000, 120, 860, 820, 0x3C3C3C);
  Image page = make_tall_page(rng);
  auto row_of_page = [&](uint64_t k) { return page.px.data() + k * 1920 * 4; };
  tp now = kStart;
  for (uint64_t n = 1; n <= 900; ++n) {
    now = g.next_tick(now);
    auto f = g.tick(now);
    ASSERT_TRUE(f.has_value());
    // The offset moves 4 rows a tick and folds at 3240: tick 810 gives 3240, the lowest position,
    // and tick 900 gives 3600, which folds to 2880.
    uint64_t k = (4 * n) % 6480;
    if (k > 3240) k = 6480 - k;
    if (n == 1 || n == 100 || n == 810 || n == 900) {
      EXPECT_EQ(std::memcmp(f->data.data(), row_of_page(k), 1920ull * 1080 * 4), 0) << n;
    }
  }
  EXPECT_EQ((4 * 810) % 6480, 3240);
}

TEST(TestPattern, PanningPhotographs) {
  Generator g(4, kClock);
  auto photos = make_photos();
  auto f = g.tick(kStart + 1500ms);
  ASSERT_TRUE(f.has_value());
  // The photographs are 2160 pixels wide and the frame 1920, so a row is compared from column 178
  // on.
  for (uint32_t y : {0u, 539u, 1079u})
    EXPECT_EQ(std::memcmp(f->data.data() + y * 1920ull * 4, photos[0].px.data() + (y * 2160ull + 178) * 4, 1920 * 4), 0);
  f = g.tick(kStart + 2000ms);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(std::memcmp(f->data.data() + 7 * 1920ull * 4, photos[1].px.data() + 7 * 2160ull * 4, 1920 * 4), 0);
  // Rules out identical photographs, with which the row check above could not tell a new picture
  // from a pan back to column 0.
  EXPECT_NE(std::memcmp(photos[0].px.data(), photos[1].px.data(), 2160 * 4), 0);
}

TEST(TestPattern, ChangingSizes) {
  Generator g(5, kClock);
  auto first = g.first_frame();
  EXPECT_EQ(first.width, 1920u);
  EXPECT_EQ(first.height, 1080u);
  auto frames = run_for(g, 18500ms);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (auto& [t, f] : frames) {
    EXPECT_EQ(f.data.size(), 4ull * f.width * f.height);
    // Integer division picks the size: at 7 s it is index 2, and from 18 s index 6 wraps to 0,
    // which is why the expected cycle ends on its first size.
    const auto expect = kSizes[static_cast<size_t>((t - kStart) / 3s) % 6];
    EXPECT_EQ(std::pair(f.width, f.height), expect);
    if (seen.empty() || seen.back() != expect) seen.push_back(expect);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> cycle = {kSizes[0], kSizes[1], kSizes[2], kSizes[3],
                                                            kSizes[4], kSizes[5], kSizes[0]};
  EXPECT_EQ(seen, cycle);
}

TEST(TestPattern, DeadlineRestartsAfterLateTick) {
  Generator g(0, kClock);
  EXPECT_EQ(g.next_tick(kStart), kStart + kTick);
  EXPECT_EQ(g.next_tick(kStart + 5s), kStart + 5s);  // too late: no burst
  // The late instant became the new base, so the following tick is one period after it.
  EXPECT_EQ(g.next_tick(kStart + 5s), kStart + 5s + kTick);
}

TEST(TestPattern, ScheduleStartsAfterTheImagesAreDrawn) {
  // Mode 4 draws four photographs first; the start instant is read once they are done.
  const auto before = std::chrono::steady_clock::now();
  Generator g(4, dc::Clock::system());
  const auto after = std::chrono::steady_clock::now();
  // Had the start been read before the drawing, it would lie near the beginning of the measured
  // interval and not in its second half.
  EXPECT_GT(g.start() - before, (after - before) / 2);
  EXPECT_LE(g.start(), after);
  EXPECT_EQ(g.first_frame().timestamp_us, 0);
  // The first tick is due one period after the drawing, not already late.
  const auto first_tick = g.next_tick(g.start());
  EXPECT_GE(first_tick, g.start() + kTick);
  EXPECT_LE(first_tick, after + kTick);
}
