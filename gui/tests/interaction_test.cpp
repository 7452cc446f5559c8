// Pointer input: buttons and their statuses, scaled layers, scrolling, mouse areas, sensors, tooltips.
#include <gtest/gtest.h>

#include "gui/tests/qt_app.h"
#include "gui/ui.h"

namespace dc::gui {
namespace {

ThemeRef test_theme() {
  return std::make_shared<Theme>("t", Palette{Color::hex(0x000000), Color::hex(0xffffff), Color::hex(0xff0000),
                                              Color::hex(0x00ff00), Color::hex(0xffff00), Color::hex(0xff00ff)});
}

std::vector<std::string> as_strings(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(std::any_cast<std::string>(m));
  return out;
}

Element box(float w, float h) { return Space(Length::fixed(w), Length::fixed(h)); }

// A button whose look records the status it was drawn with.
Button probe_button(std::string msg, ButtonStatus* seen) {
  return button(box(40, 40)).padding(0).on_press(std::move(msg)).style([seen](const Theme&, ButtonStatus s) {
    *seen = s;
    return ButtonLook{};
  });
}

class InteractionTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::qt_app(); }
  Ui ui{test_theme()};
  std::vector<std::string> click(QPointF p) {
    ui.pointer_moved(p);
    ui.pressed(p);
    return as_strings(ui.released(p));
  }
};

TEST_F(InteractionTest, ButtonEmitsOnReleaseOverItselfOnly) {
  ui.update(column({button(box(40, 20)).on_press(std::string("a")), button(box(40, 20)).on_press(std::string("b")),
                    button(box(40, 20))}),
            {200, 200});
  // Button content sits inside its default padding: 60 × 30 each.
  EXPECT_EQ(click({5, 5}), std::vector<std::string>{"a"});
  EXPECT_EQ(click({5, 35}), std::vector<std::string>{"b"});
  EXPECT_TRUE(click({5, 65}).empty());  // disabled
  EXPECT_TRUE(click({150, 5}).empty());
  // Pressed on one, released over another: nothing.
  ui.pressed({5, 5});
  EXPECT_TRUE(ui.released({5, 35}).empty());
}

TEST_F(InteractionTest, ButtonStatusFollowsThePointer) {
  ButtonStatus seen = ButtonStatus::Disabled;
  auto build = [&] { ui.update(container(probe_button("x", &seen)).padding(10), {100, 100}); };
  build();
  ui.render();
  EXPECT_EQ(seen, ButtonStatus::Active);
  ui.pointer_moved({20, 20});
  ui.render();
  EXPECT_EQ(seen, ButtonStatus::Hovered);
  ui.pressed({20, 20});
  build();  // the application rebuilds its view after every event
  ui.render();
  EXPECT_EQ(seen, ButtonStatus::Pressed);
  ui.released({20, 20});
  ui.pointer_moved({90, 90});
  ui.render();
  EXPECT_EQ(seen, ButtonStatus::Active);
  ui.update(button(box(10, 10)).style([&](const Theme&, ButtonStatus s) {
    seen = s;
    return ButtonLook{};
  }),
            {100, 100});
  ui.render();
  EXPECT_EQ(seen, ButtonStatus::Disabled);
}

TEST_F(InteractionTest, HitTestingFollowsAScaledAndTranslatedLayer) {
  // The 40 × 40 button sits at (80, 80); scaled 2× about its centre and moved by (10, 0) it covers (70..150, 60..140).
  ui.update(container(floating(button(box(40, 40)).padding(0).on_press(std::string("hit"))).scale(2).translate({10, 0}))
                .center(Length::fill()),
            {200, 200});
  EXPECT_EQ(click({75, 65}), std::vector<std::string>{"hit"});
  EXPECT_EQ(click({145, 135}), std::vector<std::string>{"hit"});
  EXPECT_TRUE(click({65, 100}).empty());
  EXPECT_TRUE(click({155, 100}).empty());
}

TEST_F(InteractionTest, TopmostLayerTakesThePress) {
  // An overlay that captures presses keeps the button under it from being clicked.
  auto under = button(box(100, 100)).padding(0).on_press(std::string("under"));
  ui.update(stack({under, mouse_area(box(100, 50)).capture_presses(true)}), {100, 100});
  EXPECT_TRUE(click({50, 25}).empty());
  EXPECT_EQ(click({50, 75}), std::vector<std::string>{"under"});
}

TEST_F(InteractionTest, MouseAreaReportsEnterExitAndPress) {
  ui.update(row({box(50, 50), mouse_area(box(50, 50))
                                  .on_enter(std::string("enter"))
                                  .on_exit(std::string("exit"))
                                  .on_press(std::string("press"))}),
            {100, 50});
  EXPECT_TRUE(as_strings(ui.pointer_moved({10, 10})).empty());
  EXPECT_EQ(as_strings(ui.pointer_moved({60, 10})), std::vector<std::string>{"enter"});
  EXPECT_TRUE(as_strings(ui.pointer_moved({70, 10})).empty());
  EXPECT_EQ(as_strings(ui.pressed({70, 10})), std::vector<std::string>{"press"});
  EXPECT_EQ(as_strings(ui.pointer_left()), std::vector<std::string>{"exit"});
}

TEST_F(InteractionTest, ScrollableClipsScrollsAndClampsItsOffset) {
  // Ten rows of 30 in a 100-high area: offsets run from 0 to 200.
  Flex rows = column();
  for (int i = 0; i < 10; ++i)
    rows.push(button(box(80, 30)).padding(0).on_press(std::string("row") + std::to_string(i)));
  auto view = [&] {
    return column({scrollable(rows).id("list").height(Length::fixed(100)).scrollbar({0, 0, 0}), box(80, 50)});
  };
  ui.update(view(), {100, 200});
  EXPECT_EQ(click({10, 95}), std::vector<std::string>{"row3"});
  EXPECT_TRUE(click({10, 120}).empty());  // content below the area is clipped away
  ui.wheel({10, 50}, 45);
  ui.update(view(), {100, 200});
  EXPECT_EQ(ui.state().scroll["list"], 45);
  EXPECT_EQ(click({10, 5}), std::vector<std::string>{"row1"});
  ui.wheel({10, 50}, 1000);
  ui.update(view(), {100, 200});
  EXPECT_EQ(ui.state().scroll["list"], 200);
  EXPECT_EQ(click({10, 99}), std::vector<std::string>{"row9"});
  ui.wheel({10, 150}, -1000);  // outside the area: nothing moves
  EXPECT_EQ(ui.state().scroll["list"], 200);
  ui.wheel({10, 50}, -1000);
  EXPECT_EQ(ui.state().scroll["list"], 0);
  // A bar of width 0 draws nothing and cannot be grabbed.
  for (const auto& t : ui.targets()) EXPECT_NE(t.kind, Target::Kind::Scroller);
}

TEST_F(InteractionTest, ScrollerCanBeDragged) {
  Flex rows = column();
  for (int i = 0; i < 4; ++i) rows.push(box(80, 100));
  auto view = [&] { return scrollable(rows).id("s").height(Length::fixed(100)).width(Length::fixed(100)).scrollbar({10, 0, 10}); };
  ui.update(view(), {100, 100});
  // The scroller is 25 high at the top of a 100-high track: moving it 25 down scrolls a third of 300.
  ui.pressed({95, 10});
  ui.pointer_moved({95, 35});
  ui.released({95, 35});
  EXPECT_NEAR(ui.state().scroll["s"], 100, 0.01);
}

TEST_F(InteractionTest, SensorReportsOnlyChangedSizes) {
  auto view = [](float h) {
    return size_sensor(box(30, h), [](QSizeF s) { return Message(s.height()); }).id("list");
  };
  ui.update(view(20), {100, 100});
  auto first = ui.take_sensor_messages();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::any_cast<double>(first[0]), 20);
  ui.update(view(20), {100, 100});
  EXPECT_TRUE(ui.take_sensor_messages().empty());
  ui.update(view(35), {100, 100});
  auto again = ui.take_sensor_messages();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::any_cast<double>(again[0]), 35);
}

TEST_F(InteractionTest, TooltipShowsAboveItsControlWhileHovered) {
  auto tip = container(box(20, 10)).style([](const Theme&) { ContainerLook l; l.background = Color::hex(0x00ff00); return l; });
  ui.update(container(tooltip(box(40, 40), tip, TooltipPosition::Top).gap(2)).padding(Padding(50, 0, 0, 50)), {200, 200});
  QImage before = ui.render();
  EXPECT_EQ(before.pixelColor(70, 44).green(), 0);
  ui.pointer_moved({60, 60});
  QImage shown = ui.render();
  // Centred above the 40-wide control at x 50..90: 20 wide at 60..80, 10 high ending 2 above y 50.
  EXPECT_EQ(shown.pixelColor(70, 44), QColor(0, 255, 0));
  EXPECT_EQ(shown.pixelColor(70, 49), QColor(0, 0, 0));
  EXPECT_EQ(shown.pixelColor(58, 44), QColor(0, 0, 0));
}

}  // namespace
}  // namespace dc::gui
