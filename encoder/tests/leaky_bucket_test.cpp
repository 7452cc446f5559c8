#include "encoder/leaky_bucket.h"

#include <gtest/gtest.h>

namespace dc::encoder {
namespace {

using namespace std::chrono_literals;

TEST(LeakyBucket, RefusesUntilTheWindowHasDrained) {
  FakeClock clock;
  LeakyBucket b(1'000'000, 1s);
  EXPECT_TRUE(b.admit(clock.now(), false));  // new bucket, first drain changes nothing
  EXPECT_EQ(b.add(clock.now(), 200'000), 0.0);
  EXPECT_DOUBLE_EQ(b.level, 1'600'000.0);
  clock.advance(500ms);
  EXPECT_FALSE(b.admit(clock.now(), false));  // 1.1 Mbit left
  clock.advance(99ms);
  EXPECT_FALSE(b.admit(clock.now(), false));
  clock.advance(1ms);
  EXPECT_TRUE(b.admit(clock.now(), false));  // 0.6 s: exactly one window's worth left
  EXPECT_NEAR(b.level, 1'000'000.0, 1e-6);
}

TEST(LeakyBucket, ForceAdmitsButStillDrains) {
  FakeClock clock;
  LeakyBucket b(1'000'000, 1s);
  b.add(clock.now(), 1'000'000);  // 8 Mbit
  clock.advance(1s);
  EXPECT_TRUE(b.admit(clock.now(), true));
  EXPECT_DOUBLE_EQ(b.level, 7'000'000.0);
}

TEST(LeakyBucket, DrainRules) {
  FakeClock clock;
  LeakyBucket b(1'000'000, 1s);
  b.add(clock.now(), 1000);
  EXPECT_DOUBLE_EQ(b.add(clock.now(), 0), 8000.0);  // same instant drains nothing
  auto earlier = clock.now() - 1s;
  EXPECT_DOUBLE_EQ(b.add(earlier, 0), 8000.0);  // time going back counts as no time
  clock.advance(1h);
  EXPECT_EQ(b.add(clock.now(), 0), 0.0);  // never below zero
  EXPECT_EQ(b.level, 0.0);
  // A new rate drains from the next call on; bits already in are not rescaled.
  b.add(clock.now(), 1000);
  b.rate = 4000;
  clock.advance(1s);
  EXPECT_DOUBLE_EQ(b.add(clock.now(), 0), 4000.0);
}

}  // namespace
}  // namespace dc::encoder
