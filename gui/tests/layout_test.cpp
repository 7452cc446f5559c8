// Layout rules: fill portions, shrink, padding, spacing, alignment, stacks, floating layers, text.
#include <gtest/gtest.h>

#include <QFontInfo>

#include <cmath>

#include "gui/tests/qt_app.h"
#include "gui/text_shape.h"
#include "gui/ui.h"

namespace dc::gui {
namespace {

// Leaf with a known size, so the numbers a test expects come from the parent's rules alone. It is
// still clamped to the limits it is given, as FillInsideShrinkTakesTheLimit checks with 900 × 900.
Element fixed(float w, float h) { return Space(Length::fixed(w), Length::fixed(h)); }

// Calls the layout function directly, without a Ui, theme or pointer state, and checks the tree of
// bounds it returns.
class LayoutTest : public ::testing::Test {
 protected:
  // Runs before each test because Qt needs its application object before fonts can be used, and
  // the text tests measure real fonts.
  void SetUp() override { testing::qt_app(); }
  // Minimum zero, so nothing is forced to grow. The default maximum is where the bare 400s and
  // 300s expected below come from.
  Layout lay(const Element& e, QSizeF max = {400, 300}) { return layout_element(e, Limits{{0, 0}, max}); }
};

TEST_F(LayoutTest, RowSharesWhatIsLeftByFillPortions) {
  struct Case {
    std::vector<Length> widths;
    std::vector<double> want_x, want_w;
  };
  // In the second case 300 − 10 = 290 is halved to 145, so the second child starts at 155. In the
  // third, 300 − 100 − 2·10 = 180 goes to the fill child. The empty shrink child is 0 wide but
  // still costs a gap, so it sits at 180 + 10 + 100 + 10 = 300.
  const std::vector<Case> cases = {
      // 300 − 60 − 2·10 = 220 left: one third and two thirds.
      {{Length::fixed(60), Length::fill_portion(1), Length::fill_portion(2)}, {0, 70, 153.333}, {60, 73.333, 146.667}},
      {{Length::fill(), Length::fill()}, {0, 155}, {145, 145}},
      {{Length::fill(), Length::fixed(100), Length::shrink()}, {0, 190, 300}, {180, 100, 0}},
  };
  for (const auto& c : cases) {
    Flex r = row().spacing(10).width(Length::fixed(300));
    for (auto w : c.widths) r.push(Space(w, Length::fixed(20)));
    const Layout l = lay(r);
    // Must stop the test on a mismatch, since the loop below indexes the children by the expected
    // count.
    ASSERT_EQ(l.children.size(), c.want_x.size());
    EXPECT_DOUBLE_EQ(l.bounds.width(), 300);
    // The tolerance absorbs the expected thirds being written to three decimals.
    for (std::size_t i = 0; i < c.want_x.size(); ++i) {
      EXPECT_NEAR(l.children[i].bounds.x(), c.want_x[i], 0.01) << "child " << i;
      EXPECT_NEAR(l.children[i].bounds.width(), c.want_w[i], 0.01) << "child " << i;
    }
  }
}

TEST_F(LayoutTest, ShrinkWrapsContentWithPaddingAndSpacing) {
  // The four paddings are top, right, bottom, left. Width follows the wider child, and the second
  // child's y is 4 + 20 + 6 = 30.
  const Layout col = lay(column({fixed(50, 20), fixed(80, 10)}).spacing(6).padding(Padding(4, 8, 2, 3)));
  EXPECT_EQ(col.bounds.size(), QSizeF(3 + 80 + 8, 4 + 20 + 6 + 10 + 2));
  EXPECT_EQ(col.children[0].bounds.topLeft(), QPointF(3, 4));
  EXPECT_EQ(col.children[1].bounds.topLeft(), QPointF(3, 30));

  // Two paddings are vertical then horizontal: 30 + 2·12 = 54 wide and 10 + 2·5 = 20 high.
  const Layout box = lay(container(fixed(30, 10)).padding(Padding(5, 12)));
  EXPECT_EQ(box.bounds.size(), QSizeF(54, 20));
  EXPECT_EQ(box.children[0].bounds.topLeft(), QPointF(12, 5));
}

TEST_F(LayoutTest, ContainerAlignsItsContent) {
  struct Case {
    Align x, y;
    QPointF want;
  };
  // Padding leaves 10..110 on both axes. Centring gives x = 10 + (100 − 20) / 2 = 50 and y = 10 +
  // (100 − 10) / 2 = 55; the end gives 90 and 100. The last case aligns each axis differently, so
  // it fails if one axis follows the other's setting.
  for (const auto& c : {Case{Align::Start, Align::Start, {10, 10}}, Case{Align::Center, Align::Center, {50, 55}},
                        Case{Align::End, Align::End, {90, 100}}, Case{Align::End, Align::Start, {90, 10}}}) {
    const Layout l = lay(container(fixed(20, 10))
                             .width(Length::fixed(120))
                             .height(Length::fixed(120))
                             .padding(10)
                             .align_x(c.x)
                             .align_y(c.y));
    EXPECT_EQ(l.children[0].bounds.topLeft(), c.want);
  }
}

TEST_F(LayoutTest, RowAlignsItemsAcrossAndStretchesCrossFillChildren) {
  // Unbounded height (as inside a vertical scrollable): the row is as tall as its tallest fixed child.
  const Layout l = lay(row({fixed(10, 40), fixed(10, 10), Space(Length::fixed(10), Length::fill())})
                           .align_items(Align::Center),
                       {400, kInfinity});
  EXPECT_EQ(l.bounds.size(), QSizeF(30, 40));
  // Centred in the row's 40: (40 − 10) / 2 = 15.
  EXPECT_EQ(l.children[1].bounds.y(), 15);
  // A child that fills the cross axis takes the row's height.
  EXPECT_EQ(l.children[2].bounds.height(), 40);
  // With a bounded height a row around a filling child fills too, and so does a container around it.
  EXPECT_EQ(lay(row({fixed(10, 40), Space(Length::fixed(10), Length::fill())})).bounds.height(), 300);
  EXPECT_EQ(lay(container(row({Space(Length::fill(), Length::fixed(5))}))).bounds.width(), 400);
  // The button's own padding does not add to the limit: the filling content makes it exactly 400
  // wide.
  EXPECT_EQ(lay(button(Space(Length::fill(), Length::fixed(5)))).bounds.width(), 400);
}

TEST_F(LayoutTest, FillInsideShrinkTakesTheLimit) {
  // A fill child in a column of the window's width gets the whole width; a container around it too.
  const Layout l = lay(column({Space(Length::fill(), Length::fixed(5)), fixed(10, 5)}).width(Length::fill()));
  EXPECT_EQ(l.bounds.width(), 400);
  EXPECT_EQ(l.children[0].bounds.width(), 400);
  // Fixed sizes larger than the limit are clamped.
  EXPECT_EQ(lay(fixed(900, 900)).bounds.size(), QSizeF(400, 300));
}

TEST_F(LayoutTest, StackTakesItsFirstLayersSizeAndFitsTheOthersInIt) {
  // The middle layer fills, so it would be 400 × 300 if it were measured against the outer limits
  // instead of the first layer.
  const Layout l = lay(stack({fixed(50, 30), container().width(Length::fill()).height(Length::fill()), fixed(10, 10)}));
  EXPECT_EQ(l.bounds.size(), QSizeF(50, 30));
  EXPECT_EQ(l.children[1].bounds, QRectF(0, 0, 50, 30));
  // A later layer that does not fill keeps its own size at the top left.
  EXPECT_EQ(l.children[2].bounds, QRectF(0, 0, 10, 10));
}

TEST_F(LayoutTest, FloatingLayerLeavesLayoutUnchanged) {
  const Layout plain = lay(row({fixed(40, 40), fixed(30, 20), fixed(40, 40)}).spacing(5));
  // Scaled by 2.5 the middle box would be 75 wide, yet the last child must stay at 40 + 5 + 30 + 5
  // = 80. Scale and translation belong to drawing and hit testing, not to these bounds.
  const Layout floated =
      lay(row({fixed(40, 40), floating(fixed(30, 20)).scale(2.5f).translate({7, -3}), fixed(40, 40)}).spacing(5));
  ASSERT_EQ(floated.children.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(floated.children[i].bounds, plain.children[i].bounds);
  EXPECT_EQ(floated.bounds, plain.bounds);
}

TEST_F(LayoutTest, ResponsiveBuildsFromTheSizeItGets) {
  QSizeF seen;
  // The callback runs during layout, so the size is already recorded when lay returns. It gets
  // what the padding leaves: 200 − 20 by 100 − 20.
  const Layout l = lay(container(responsive([&](QSizeF s) {
                         seen = s;
                         return Element(fixed(s.width() / 2, 10));
                       })).padding(10),
                       {200, 100});
  EXPECT_EQ(seen, QSizeF(180, 80));
  EXPECT_EQ(l.children[0].bounds, QRectF(10, 10, 180, 80));
  // The built element hangs one level below the responsive node, which itself keeps the whole 180
  // × 80.
  EXPECT_EQ(l.children[0].children[0].bounds.width(), 90);
}

TEST_F(LayoutTest, TextLinesUseTheLineHeightAndWrapAtTheWidth) {
  // Height is size times line height, 20 · 1.3 = 26, whatever the font's own metrics say.
  const Layout one = lay(text("Olá").size(20).line_height(1.3f));
  EXPECT_NEAR(one.bounds.height(), 26, 1e-4);
  const Layout wrapped = lay(text("palavra palavra palavra palavra").size(10).width(Length::fixed(60)));
  EXPECT_EQ(wrapped.bounds.width(), 60);
  // With no line height set, size 10 gives lines of 13. The checks ask for at least two lines and
  // a whole number of them, without fixing where the font wraps.
  EXPECT_GT(wrapped.bounds.height(), 13 * 2 - 1e-3);
  EXPECT_NEAR(std::fmod(wrapped.bounds.height(), 13.0), 0, 1e-3);
  const Layout unwrapped = lay(text("palavra palavra palavra palavra").size(10).wrapping(Wrapping::None));
  EXPECT_NEAR(unwrapped.bounds.height(), 13, 1e-4);
  // Explicit new lines always break.
  EXPECT_NEAR(lay(text("a\nb\nc").size(10).line_height(1.0f)).bounds.height(), 30, 1e-4);
}

TEST_F(LayoutTest, KeptShapesFollowTheTextTheFontAndTheWidth) {
  // The same text asked in turn with another width, size and weight: each answer is the one shaped afresh.
  const std::string s = "palavra palavra palavra";
  // The calls alternate on purpose: a kept shape looked up without its width, size or weight would
  // be returned for the wrong request by a later line.
  const QFont small = make_font(FontFamily::Default, Weight::Normal, 10);
  const float wide = shape_text(s, small, kInfinity).width;
  EXPECT_EQ(shape_text(s, small, kInfinity).lines.size(), 1u);
  EXPECT_EQ(shape_text(s, small, 60).lines.size(), 3u);
  // A width that is not a number counts as no limit.
  EXPECT_EQ(shape_text(s, small, std::nanf("")).lines.size(), 1u);
  // Twice the size is only roughly twice the width, as glyph advances may be rounded at each size.
  EXPECT_NEAR(shape_text(s, make_font(FontFamily::Default, Weight::Normal, 20), kInfinity).width, 2 * wide, wide * 0.1);
  EXPECT_GT(shape_text(s, make_font(FontFamily::Default, Weight::Bold, 10), kInfinity).width, wide);
  EXPECT_EQ(shape_text(s, small, 60).lines.size(), 3u);
  // Exact equality is meant: the same request must give the same width after the others came
  // between.
  EXPECT_EQ(shape_text(s, small, kInfinity).width, wide);
  EXPECT_EQ(shape_text("outra", small, kInfinity).lines[0].text, QString("outra"));
}

TEST_F(LayoutTest, FontFamiliesArePinned) {
  // QFontInfo reports the font really matched, not the one requested, so a substituted family
  // fails here.
  EXPECT_EQ(QFontInfo(make_font(FontFamily::Default, Weight::Normal, 16)).family(), QString(kSansFamily));
  EXPECT_EQ(QFontInfo(make_font(FontFamily::SansSerif, Weight::Semibold, 12)).family(), QString(kSansFamily));
  EXPECT_EQ(QFontInfo(make_font(FontFamily::Monospace, Weight::Normal, 12)).family(), QString(kMonoFamily));
  EXPECT_TRUE(QFontInfo(make_font(FontFamily::Monospace, Weight::Normal, 12)).fixedPitch());
}

TEST_F(LayoutTest, ImagesAndSvgsKeepTheirAspect) {
  const auto img = ImageHandle::from_rgba(40, 20, std::vector<std::uint8_t>(40 * 20 * 4, 255));
  EXPECT_EQ(lay(image(img)).bounds.size(), QSizeF(40, 20));
  // Setting only the width leaves the natural height of 20; the box is not scaled in proportion.
  EXPECT_EQ(lay(image(img).width(Length::fixed(100))).bounds.size(), QSizeF(100, 20));
  EXPECT_EQ(lay(image(img).width(Length::fixed(80)).height(Length::fixed(60))).bounds.size(), QSizeF(80, 60));
  const auto icon = SvgHandle::from_text(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 24 24"><path d="M1 1h2"/></svg>)");
  // The natural size comes from the width and height attributes, not from the 24 × 24 viewBox.
  EXPECT_EQ(icon.natural_size(), QSizeF(16, 16));
  EXPECT_EQ(lay(svg(icon).width(Length::fixed(30)).height(Length::fixed(30))).bounds.size(), QSizeF(30, 30));
  // Unlike an image, an svg with no width set takes the 50 it is offered, while its height stays
  // at the natural 16.
  EXPECT_EQ(lay(row({svg(icon)}).width(Length::fixed(50))).children[0].bounds.size(), QSizeF(50, 16));
}

}  // namespace
}  // namespace dc::gui
