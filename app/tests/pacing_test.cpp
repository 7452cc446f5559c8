/*
 * Checks the way of a captured frame from admission to converted pixels. A pacer admits frames by
 * deadline, and a pace step adds a rate that can change while running plus either counters or the
 * preview's wanted flag. Admitted frames go into a bounded queue that drops the newest when full,
 * and the converters shrink BGRA pictures to a bound and write I420 or NV12. Pacing runs on a fake
 * clock, so its results are exact, while the queue tests wait in real time.
 */
#include "app/preview/preview.h"
#include "app/publisher/convert.h"
#include "app/publisher/frame_queue.h"
#include "app/publisher/pacing.h"

#include <gtest/gtest.h>

#include <thread>

using namespace dc::publisher;
using namespace std::chrono_literals;
using dc::FakeClock;

// Intervals are rounded to the nearest nanosecond: a second divided by 30 is 33,333,333.3 and goes
// down, divided by 60 it is 16,666,666.7 and goes up. A rate of 0 is taken as 1, which avoids a
// division by zero, and there is no deadline before the first frame.
TEST(FramePacer, IntervalRounding) {
  EXPECT_EQ(FramePacer(30).interval(), 33'333'333ns);
  EXPECT_EQ(FramePacer(60).interval(), 16'666'667ns);
  EXPECT_EQ(FramePacer(0).interval(), 1s);
  EXPECT_FALSE(FramePacer(30).next().has_value());
}

TEST(FramePacer, DeadlinesCadenceAndReanchor) {
  FakeClock clock;
  FramePacer p(30);
  const auto iv = p.interval();
  const auto t0 = clock.now();
  EXPECT_TRUE(p.admit(t0));
  EXPECT_EQ(*p.next(), t0 + iv);
  // A refused frame must leave the deadline where it is; otherwise a source faster than the rate
  // could push it ahead for ever.
  EXPECT_FALSE(p.admit(t0 + iv - 1ns));
  EXPECT_EQ(*p.next(), t0 + iv);
  EXPECT_TRUE(p.admit(t0 + iv));  // exactly at the deadline
  auto deadline = *p.next();
  EXPECT_EQ(deadline, t0 + 2 * iv);
  // 1.5 intervals late: cadence kept.
  EXPECT_TRUE(p.admit(deadline + iv + iv / 2));
  EXPECT_EQ(*p.next(), deadline + iv);
  deadline = *p.next();
  // 2.5 intervals late: re-anchored to the arrival.
  const auto late = deadline + 2 * iv + iv / 2;
  EXPECT_TRUE(p.admit(late));
  EXPECT_EQ(*p.next(), late + iv);
}

TEST(FramePacer, TenMillisecondArrivalsAtThirtyFps) {
  FakeClock clock;
  FramePacer p(30);
  int passed = 0;
  // Arrivals at 0, 40, 70 and 100 ms pass, three for every 100 ms, which gives about 90 in 3 s.
  // Counting each deadline from the arrival would pass one frame per 40 ms, about 75.
  for (int i = 0; i < 300; ++i) {  // 3 s
    passed += p.admit(clock.now()) ? 1 : 0;
    clock.advance(10ms);
  }
  EXPECT_GE(passed, 89);
  EXPECT_LE(passed, 91);
}

TEST(PaceStep, PublicationFormCountsAndFollowsRate) {
  FakeClock clock;
  auto cell = make_frame_rate_cell(0);
  EXPECT_EQ(cell->load(), 1u);
  // Writes the 0 straight into the cell, past the lift to 1 that make_frame_rate_cell() applies,
  // so the step itself has to cope with it.
  cell->store(0);
  auto counters = std::make_shared<FrameCounters>();
  auto step = PaceStep::for_publication(cell, counters, clock);
  EXPECT_TRUE(pace(step));
  clock.advance(999ms);
  EXPECT_FALSE(pace(step));  // 0 paces at 1 fps
  clock.advance(1ms);
  EXPECT_TRUE(pace(step));
  EXPECT_FALSE(pace(step));
  cell->store(30);  // a new rate lets the next frame through at once
  EXPECT_TRUE(pace(step));
  EXPECT_EQ(step.rate(), 30u);
  EXPECT_FALSE(pace(step));
  // Six calls to pace() on this step, three of them refused: captured counts frames that arrive,
  // not frames that pass.
  EXPECT_EQ(counters->captured.load(), 6u);
  auto once = PaceStep::for_publication(cell, counters, clock);
  // The three holders are this test, step and once.
  EXPECT_EQ(counters.use_count(), 3);
  EXPECT_TRUE(pace(std::move(once)));
  EXPECT_EQ(counters.use_count(), 2);  // the consuming call released its handle
}

TEST(PaceStep, PreviewFormHonoursWantedFlag) {
  FakeClock clock;
  auto cell = make_frame_rate_cell(10);
  auto slot = std::make_shared<dc::preview::PreviewSlot>();
  auto step = PaceStep::for_preview(cell, slot, clock);
  slot->set_wanted(true);
  EXPECT_TRUE(pace(step));
  const auto first_deadline = *step.pacer().next();
  slot->set_wanted(false);
  // While the preview is not wanted the step returns before it reads the cell, so the rate stays
  // at 10 and the deadline is not moved.
  cell->store(20);
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    EXPECT_FALSE(pace(step));
  }
  EXPECT_EQ(*step.pacer().next(), first_deadline);  // untouched
  EXPECT_EQ(step.rate(), 10u);
  // Set back to 10 so that the frame below is admitted because of its lateness and not because of
  // a new rate.
  cell->store(10);
  slot->set_wanted(true);
  EXPECT_TRUE(pace(step));
  // Five seconds have gone by against an interval of 100 ms, so the old deadline is dropped and
  // the next one counts from now.
  EXPECT_EQ(*step.pacer().next(), clock.now() + 100ms);  // re-anchored
}

TEST(FitResolution, Table) {
  struct Case {
    uint32_t w, h, a, b, ew, eh;
  };
  // The larger bound applies to the longer side, whichever way round the bounds are given. Scaled
  // sides are cut down to even numbers: 1366 × 768 shrinks by 1280 / 1366, the height becomes
  // 719.6 and then 718. Pictures that already fit keep even odd sizes, and a bound or a side of 0
  // leaves the size as it is.
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 1920, 1080}, {1366, 768, 1280, 720, 1280, 718}, {3440, 1440, 1920, 1080, 1920, 802},
      {1080, 1920, 1920, 1080, 1080, 1920}, {5, 4000, 1920, 1080, 2, 1920},    {2560, 1440, 1080, 1920, 1920, 1080},
      {1281, 721, 0, 1080, 1281, 721},      {0, 720, 1920, 1080, 0, 720},      {1279, 719, 1920, 1080, 1279, 719},
      {1281, 721, 1920, 1080, 1281, 721},   {1281, 721, 1280, 720, 1278, 720}, {1440, 2560, 1920, 1080, 1080, 1920},
  };
  for (const auto& c : cases) {
    auto [w, h] = fit_resolution(c.w, c.h, c.a, c.b);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " in " << c.a << "," << c.b;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " in " << c.a << "," << c.b;
  }
}

TEST(FrameQueue, OfferDropsNewestWhenFullAndAfterReceiverGone) {
  FrameCounters counters;
  auto [tx, rx] = make_frame_queue<int>(2);
  offer_frame(1, tx, counters);
  offer_frame(2, tx, counters);
  offer_frame(3, tx, counters);
  // queued counts offers, the dropped ones included: three offers into two places give queued 3
  // and dropped 1.
  EXPECT_EQ(counters.queued.load(), 3u);
  EXPECT_EQ(counters.dropped.load(), 1u);
  int v = 0;
  EXPECT_EQ(rx.recv_for(0ms, v), RecvStatus::Value);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv_for(0ms, v), RecvStatus::Value);
  EXPECT_EQ(v, 2);
  // The queue is empty but tx still lives, so the answer is Timeout and not Closed.
  EXPECT_EQ(rx.recv_for(1ms, v), RecvStatus::Timeout);
  { auto gone = std::move(rx); }
  // With the receiver gone each offer counts as queued and as dropped, which brings the totals to
  // 5 and 3.
  offer_frame(4, tx, counters);
  offer_frame(5, tx, counters);
  EXPECT_EQ(counters.queued.load(), 5u);
  EXPECT_EQ(counters.dropped.load(), 3u);
}

TEST(FrameQueue, PaceAndOffer) {
  FakeClock clock;
  auto counters = std::make_shared<FrameCounters>();
  auto step = PaceStep::for_publication(make_frame_rate_cell(10), counters, clock);
  auto [tx, rx] = make_frame_queue<int>(2);
  // At 10 frames a second the frames at 0 and 100 ms pass and those at 50 and 150 ms do not.
  // Frames held back by the pacer count as captured but neither as queued nor as dropped.
  for (int i = 0; i < 4; ++i) {
    pace_and_offer(step, i, tx, *counters);
    clock.advance(50ms);
  }
  EXPECT_EQ(counters->captured.load(), 4u);
  EXPECT_EQ(counters->queued.load(), 2u);
  EXPECT_EQ(counters->dropped.load(), 0u);
  EXPECT_EQ(rx.size(), 2u);
}

TEST(FrameQueue, ClosedOnlyAfterQueuedValuesAndStopEndsWait) {
  auto [tx, rx] = make_frame_queue<int>(2);
  // The copy is a sender in its own right, so the queue stays open when the first one goes.
  auto second = tx;
  ASSERT_FALSE(tx.try_send(7).has_value());
  { auto drop = std::move(tx); }
  int v = 0;
  EXPECT_EQ(rx.recv_for(0ms, v), RecvStatus::Value);
  EXPECT_EQ(rx.recv_for(1ms, v), RecvStatus::Timeout);  // one sender still there
  // A stop flag ends a long wait while a sender lives on.
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    stop = true;
    // Comes after the flag is set, so the woken receiver finds it true. Without the wake the
    // receiver could sleep on through its one-hour wait.
    second.wake();
  });
  EXPECT_EQ(rx.recv_for(1h, v, &stop), RecvStatus::Stopped);
  setter.join();
  { auto drop = std::move(second); }
  // The last sender is gone and nothing is queued, so the call returns at once in spite of the
  // long timeout.
  EXPECT_EQ(rx.recv_for(1h, v), RecvStatus::Closed);
}

namespace {
// Rows lie stride bytes apart, so a stride above 4 × w leaves zeroed padding at the end of each
// row. The fourth byte of a pixel is 0 as well, so it cannot pass for opaque alpha.
std::vector<uint8_t> bgra(uint32_t w, uint32_t h, uint32_t stride, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(static_cast<size_t>(stride) * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = px.data() + y * stride + x * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  return px;
}
}  // namespace

TEST(Convert, I420RefusesBadFramesAndFits) {
  auto px = bgra(64, 32, 256, 10, 200, 30);
  EXPECT_EQ(bgra_to_i420({px.data(), px.size(), 64, 32, 255}, 0, 0), nullptr);      // stride below 4 × width
  EXPECT_EQ(bgra_to_i420({px.data(), px.size() - 1, 64, 32, 256}, 0, 0), nullptr);  // bytes short
  EXPECT_EQ(bgra_to_i420({px.data(), px.size(), 0, 32, 256}, 0, 0), nullptr);
  auto same = bgra_to_i420({px.data(), px.size(), 64, 32, 256}, 1920, 1080);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->width(), 64);
  auto odd = bgra(33, 17, 33 * 4, 0, 0, 255);
  auto o = bgra_to_i420({odd.data(), odd.size(), 33, 17, 132}, 1920, 1080);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->width(), 33);
  EXPECT_EQ(o->height(), 17);
  // Chroma has half the width rounded up: (33 + 1) / 2 = 17.
  EXPECT_EQ(o->StrideU(), 17);
  // Pure red → BT.601 limited luma 81.
  EXPECT_NEAR(o->DataY()[0], 81, 1);
  auto big = bgra(2560, 1440, 2560 * 4, 50, 60, 70);
  // The bound is given upright for a picture lying on its side, and still limits the longer side
  // to 1920.
  auto s = bgra_to_i420({big.data(), big.size(), 2560, 1440, 2560 * 4}, 1080, 1920);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width(), 1920);
  EXPECT_EQ(s->height(), 1080);
}

// The one-pass conversion gives the same bytes as the way through I420, reuses a released picture's
// memory, and refuses what the two-pass way refused.
TEST(Convert, OnePassNv12MatchesTheWayThroughI420) {
  struct Case {
    uint32_t w, h, stride, bound_a, bound_b;
  } cases[] = {{64, 32, 256, 0, 0}, {34, 17, 34 * 4 + 8, 0, 0}, {2, 1, 8, 1920, 1080}, {1920, 1080, 1920 * 4, 1920, 1080}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> px(static_cast<size_t>(c.stride) * c.h);
    // Fills padding and pixels alike with uneven bytes, so a row read at the wrong offset or a
    // different chroma average would show up in the exact comparison below.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    BgraView view{px.data(), px.size(), c.w, c.h, c.stride};
    auto two = bgra_to_i420(view, c.bound_a, c.bound_b);
    ASSERT_NE(two, nullptr);
    auto expected = i420_to_nv12(*two);
    auto one = bgra_to_nv12(view, c.bound_a, c.bound_b);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->width, c.w);
    EXPECT_EQ(one->height, c.h);
    EXPECT_TRUE(one->data == expected->data);
  }
  // A released picture's memory comes back for the next one of its size.
  auto px = bgra(64, 32, 256, 1, 2, 3);
  // The picture is a temporary that is released at the end of this statement. The pointer is kept
  // for its address alone and must not be read through.
  const uint8_t* first = bgra_to_nv12({px.data(), px.size(), 64, 32, 256}, 0, 0)->data.data();
  auto again = bgra_to_nv12({px.data(), px.size(), 64, 32, 256}, 0, 0);
  EXPECT_EQ(again->data.data(), first);
  // The same for I420 pictures.
  const uint8_t* first_y = bgra_to_i420({px.data(), px.size(), 64, 32, 256}, 0, 0)->DataY();
  EXPECT_EQ(bgra_to_i420({px.data(), px.size(), 64, 32, 256}, 0, 0)->DataY(), first_y);
  // Odd width, bad views: nothing.
  auto odd = bgra(33, 17, 33 * 4, 0, 0, 255);
  // NV12 is refused for an odd width, although the I420 conversion accepts the same 33 × 17
  // picture.
  EXPECT_EQ(bgra_to_nv12({odd.data(), odd.size(), 33, 17, 132}, 0, 0), nullptr);
  EXPECT_EQ(bgra_to_nv12({px.data(), px.size() - 1, 64, 32, 256}, 0, 0), nullptr);
  EXPECT_EQ(bgra_to_nv12({px.data(), px.size(), 64, 32, 255}, 0, 0), nullptr);
  // Shrunk to the bound: the fitted size, close to the way through I420.
  auto big = bgra(2560, 1440, 2560 * 4, 50, 60, 70);
  auto s = bgra_to_nv12({big.data(), big.size(), 2560, 1440, 2560 * 4}, 1080, 1920);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 1920u);
  EXPECT_EQ(s->height, 1080u);
  auto ref = i420_to_nv12(*bgra_to_i420({big.data(), big.size(), 2560, 1440, 2560 * 4}, 1080, 1920));
  ASSERT_EQ(s->data.size(), ref->data.size());
  // Looks at about 759 bytes spread over the 3,110,400 of the picture. A difference of 1 is
  // allowed because this case shrinks the picture, unlike the exact cases above.
  for (size_t i = 0; i < s->data.size(); i += 4099) EXPECT_NEAR(s->data[i], ref->data[i], 1) << i;
}

TEST(Convert, Nv12Layout) {
  auto px = bgra(1280, 720, 1280 * 4, 255, 255, 255);
  auto i420 = bgra_to_i420({px.data(), px.size(), 1280, 720, 1280 * 4}, 0, 0);
  ASSERT_NE(i420, nullptr);
  auto nv12 = i420_to_nv12(*i420);
  ASSERT_NE(nv12, nullptr);
  // One luma byte per pixel and half as many chroma bytes: 921,600 + 460,800. Byte 921,600 is
  // therefore the first chroma byte, which is neutral for white.
  EXPECT_EQ(nv12->data.size(), 1'382'400u);
  EXPECT_NEAR(nv12->data[0], 235, 1);
  EXPECT_NEAR(nv12->data[921'600], 128, 1);
  auto oddh = bgra(4, 3, 16, 0, 0, 0);
  auto small = i420_to_nv12(*bgra_to_i420({oddh.data(), oddh.size(), 4, 3, 16}, 0, 0));
  ASSERT_NE(small, nullptr);
  // An odd height rounds the chroma rows up: three luma rows and two chroma rows of 4 bytes each,
  // 20 in all.
  EXPECT_EQ(small->data.size(), 4u * 3 + 4u * 2);
  auto oddw = bgra(3, 2, 12, 0, 0, 0);
  EXPECT_EQ(i420_to_nv12(*bgra_to_i420({oddw.data(), oddw.size(), 3, 2, 12}, 0, 0)), nullptr);
}
