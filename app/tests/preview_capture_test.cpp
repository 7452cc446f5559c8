// The preview capture against a private Xvfb screen.
#include "app/preview/preview_frame.h"
#include "capture/list.h"
#include "capture/tests/fixtures.h"

#include <gtest/gtest.h>

using namespace dc;

TEST(PreviewCapture, StoresFittedScreenFramesAndReportsAStartFailure) {
  // Declared first so that it is destroyed last: the monitor list and both captures need this
  // screen to exist.
  capture::testing::XServer x(1280, 1024, false);
  auto monitors = capture::list_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors.value().empty());
  auto slot = std::make_shared<preview::PreviewSlot>();
  slot->set_wanted(true);
  auto started = preview::start_capture(capture::CaptureTarget::monitor(monitors.value()[0].id), 640, 360,
                                        publisher::make_frame_rate_cell(10), slot);
  ASSERT_TRUE(std::holds_alternative<capture::VideoCapture>(started)) << std::get<std::string>(started);
  // Frames arrive some time after the start returns, so the slot is polled instead of read once.
  ASSERT_TRUE(capture::testing::eventually([&] { return preview::latest_frame(*slot, 0).has_value(); }));
  auto f = preview::latest_frame(*slot, 0);
  // The height limits the scale: 360 / 1024 is smaller than 640 / 1280, and 1280 × 360 / 1024 =
  // 450.
  EXPECT_EQ(f->width, 450u);  // 1280 × 1024 into 640 × 360
  EXPECT_EQ(f->height, 360u);
  std::get<capture::VideoCapture>(started).stop();

  auto failed = preview::start_capture(capture::CaptureTarget::monitor(0xDEADBEEF), 640, 360,
                                       publisher::make_frame_rate_cell(10), slot);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  // The id appears in decimal: 0xDEADBEEF is 3735928559. The failure comes back as the text
  // alternative of the variant.
  EXPECT_EQ(std::get<std::string>(failed), "não encontrado: monitor 3735928559");
}
