// Painting: boxes with borders and rounded corners, pixel snapping, images, SVG tint, transparent themes,
// live pictures and what they cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <malloc.h>

#include <QPaintEngine>

#include "gui/paint.h"
#include "gui/tests/qt_app.h"
#include "gui/ui.h"

namespace dc::gui {
namespace {

ThemeRef theme_with(Color background) {
  return std::make_shared<Theme>("t", Palette{background, Color::hex(0xffffff), Color::hex(0xff0000),
                                              Color::hex(0x00ff00), Color::hex(0xffff00), Color::hex(0xff00ff)});
}

QRgb px(const QImage& img, int x, int y) { return img.pixel(x, y); }

class PaintTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::qt_app(); }
};

TEST_F(PaintTest, BorderedRoundedContainer) {
  Ui ui(theme_with(Color::hex(0x000000)));
  auto look = [](const Theme&) {
    ContainerLook l;
    l.background = Color::hex(0xff0000);
    l.border = Border{Color::hex(0x0000ff), 2, 10};
    return l;
  };
  ui.update(container(Space(Length::fixed(100), Length::fixed(60))).padding(0).style(look), {100, 60});
  const QImage img = ui.render();
  EXPECT_EQ(px(img, 50, 30), qRgb(255, 0, 0));  // inside
  EXPECT_EQ(px(img, 0, 30), qRgb(0, 0, 255));   // border, left edge
  EXPECT_EQ(px(img, 1, 30), qRgb(0, 0, 255));
  EXPECT_EQ(px(img, 2, 30), qRgb(255, 0, 0));  // the border is 2 wide, inside the bounds
  EXPECT_EQ(px(img, 50, 59), qRgb(0, 0, 255));
  EXPECT_EQ(px(img, 99, 30), qRgb(0, 0, 255));
  EXPECT_EQ(px(img, 0, 0), qRgb(0, 0, 0));     // rounded corner: background shows
  EXPECT_EQ(px(img, 99, 59), qRgb(0, 0, 0));
  EXPECT_EQ(px(img, 10, 0), qRgb(0, 0, 255));  // where the corner's curve ends
}

TEST_F(PaintTest, SnappingPutsBoxesOnWholePixels) {
  Ui ui(theme_with(Color::hex(0x000000)));
  auto look = [](bool snap) {
    return [snap](const Theme&) {
      ContainerLook l;
      l.background = Color::hex(0xffffff);
      l.snap = snap;
      return l;
    };
  };
  for (bool snap : {true, false}) {
    ui.update(container(container(Space(Length::fixed(10.4f), Length::fixed(10))).style(look(snap))).padding(Padding(0, 0, 0, 5.5f)),
              {30, 10});
    const QImage img = ui.render();
    const QColor edge = img.pixelColor(5, 5);
    if (snap)
      EXPECT_TRUE(edge == QColor(255, 255, 255) || edge == QColor(0, 0, 0)) << edge.name().toStdString();
    else
      EXPECT_TRUE(edge.red() > 0 && edge.red() < 255) << edge.name().toStdString();
  }
}

TEST_F(PaintTest, TransparentThemeLeavesTheWindowClear) {
  Ui ui(theme_with(Color::transparent()));
  ui.update(container(Space(Length::fixed(10), Length::fixed(10))).padding(5), {20, 20});
  const QImage img = ui.render();
  EXPECT_EQ(qAlpha(px(img, 1, 1)), 0);
}

TEST_F(PaintTest, ImageWithOpacityRadiusAndFit) {
  std::vector<std::uint8_t> rgba(20 * 10 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 255, rgba[i + 3] = 255;  // opaque red
  const auto handle = ImageHandle::from_rgba(20, 10, rgba);
  Ui ui(theme_with(Color::hex(0x000000)));
  ui.update(image(handle).width(Length::fixed(40)).height(Length::fixed(40)).opacity(0.5f).border_radius(8), {40, 40});
  const QImage img = ui.render();
  // Contain: 40 × 20 centred; half-transparent red over black; rounded corners stay black.
  EXPECT_NEAR(qRed(px(img, 20, 20)), 128, 2);
  EXPECT_EQ(px(img, 20, 5), qRgb(0, 0, 0));
  EXPECT_EQ(px(img, 0, 10), qRgb(0, 0, 0));

  ui.update(image(handle).width(Length::fixed(40)).height(Length::fixed(40)).content_fit(ContentFit::Fill), {40, 40});
  EXPECT_EQ(px(ui.render(), 20, 2), qRgb(255, 0, 0));
  // Straight alpha is kept: a half-transparent white pixel over black reads half grey.
  const auto half = ImageHandle::from_rgba(1, 1, {255, 255, 255, 128});
  ui.update(image(half).width(Length::fixed(4)).height(Length::fixed(4)).content_fit(ContentFit::Fill), {4, 4});
  EXPECT_NEAR(qRed(px(ui.render(), 2, 2)), 128, 2);
  EXPECT_TRUE(ImageHandle::from_rgba(2, 2, std::vector<std::uint8_t>(15)).empty());
  EXPECT_NE(ImageHandle::from_rgba(1, 1, {0, 0, 0, 0}).id(), ImageHandle::from_rgba(1, 1, {0, 0, 0, 0}).id());
}

TEST_F(PaintTest, SvgIsTintedByItsStyleAndStatus) {
  const auto square = SvgHandle::from_text(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 24 24"><rect x="0" y="0" width="24" height="24" fill="#000"/></svg>)");
  Ui ui(theme_with(Color::hex(0x000000)));
  auto tint = [](const Theme&, SvgStatus s) {
    return SvgLook{s == SvgStatus::Hovered ? Color::hex(0x00ff00) : Color::hex(0x0000ff)};
  };
  ui.update(row({svg(square).width(Length::fixed(20)).height(Length::fixed(20)).style(tint)}), {40, 20});
  EXPECT_EQ(px(ui.render(), 10, 10), qRgb(0, 0, 255));
  ui.pointer_moved({5, 5});
  EXPECT_EQ(px(ui.render(), 10, 10), qRgb(0, 255, 0));
  ui.pointer_moved({30, 5});
  EXPECT_EQ(px(ui.render(2.0f), 20, 20), qRgb(0, 0, 255));  // at scale 2 it is drawn at 40 × 40 device pixels
}

// A kept SVG picture costs about its pixels: the paint engine that drew it, with its buffers, is not kept too.
TEST_F(PaintTest, KeptSvgPicturesHoldLittleMoreThanTheirPixels) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator is not glibc's, whose count this reads";
#endif
  const auto icon = SvgHandle::from_text(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
      R"(<path d="M4 4 L20 12 L4 20 Z" fill="#000" stroke="#000" stroke-width="2" stroke-linejoin="round"/>)"
      R"(<circle cx="12" cy="12" r="5" fill="none" stroke="#000" stroke-width="1.5"/></svg>)");
  constexpr int kPictures = 120, kSide = 24;
  (void)icon.rasterize(kSide, kSide, Color::hex(0x010101));
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kPictures; ++i)
    EXPECT_FALSE(icon.rasterize(kSide, kSide, Color::hex(0x100000 + std::uint32_t(i))).isNull());
  const double per_picture = double(mallinfo2().uordblks - before) / kPictures;
  EXPECT_LT(per_picture, 3.0 * kSide * kSide * 4) << "bytes kept per picture";
}

TEST_F(PaintTest, ClipOnlyScrollableDrawsNothingOutsideItsArea) {
  Ui ui(theme_with(Color::hex(0x000000)));
  auto red = [](const Theme&) {
    ContainerLook l;
    l.background = Color::hex(0xff0000);
    return l;
  };
  auto green = [](const Theme&) {
    ContainerLook l;
    l.background = Color::hex(0x00ff00);
    return l;
  };
  auto view = [&] {
    return column({Space(Length::fixed(10), Length::fixed(20)),
                   scrollable(column({container().width(Length::fixed(50)).height(Length::fixed(100)).style(red),
                                      container().width(Length::fixed(50)).height(Length::fixed(200)).style(green)}))
                       .id("s")
                       .width(Length::fixed(60))
                       .height(Length::fixed(100))
                       .scrollbar({0, 0, 0})});
  };
  ui.update(view(), {60, 200});
  QImage img = ui.render();
  EXPECT_EQ(px(img, 25, 10), qRgb(0, 0, 0));     // above the area
  EXPECT_EQ(px(img, 25, 60), qRgb(255, 0, 0));   // inside
  EXPECT_EQ(px(img, 25, 125), qRgb(0, 0, 0));    // the green part lies below the area: clipped
  EXPECT_EQ(px(img, 55, 60), qRgb(0, 0, 0));     // no scroll bar drawn
  ui.wheel({25, 60}, 90);
  ui.update(view(), {60, 200});
  img = ui.render();
  EXPECT_EQ(px(img, 25, 25), qRgb(255, 0, 0));
  EXPECT_EQ(px(img, 25, 35), qRgb(0, 255, 0));
  EXPECT_EQ(px(img, 25, 125), qRgb(0, 0, 0));
  // With a bar, the scroller shows at the right edge.
  ui.update(column({scrollable(column({container().width(Length::fixed(50)).height(Length::fixed(300)).style(red)}))
                        .width(Length::fixed(60))
                        .height(Length::fixed(100))
                        .scrollbar({4, 3, 4})}),
            {60, 100});
  img = ui.render();
  EXPECT_NE(px(img, 54, 5), qRgb(0, 0, 0));
  EXPECT_EQ(px(img, 58, 5), qRgb(0, 0, 0));
}

TEST_F(PaintTest, TextTakesTheInheritedColour) {
  Ui ui(theme_with(Color::hex(0x000000)));
  auto look = [](const Theme&) { ContainerLook l; l.text = Color::hex(0x00ff00); return l; };
  ui.update(container(text("███").size(20)).style(look), {100, 40});
  const QImage img = ui.render();
  bool green = false;
  for (int x = 0; x < 60; ++x) green |= img.pixelColor(x, 13) == QColor(0, 255, 0);
  EXPECT_TRUE(green);
}


// A box's shadow, whether drawn from its kept picture or ring by ring, looks the same (within rounding),
// wherever the box sits within a pixel, the first time and when the picture is reused.
// A large picture drawn small is first reduced: colours, channel order and straight alpha come out as when
// drawn at full size, opaque or not.
TEST_F(PaintTest, APictureDrawnSmallLooksAsItsColours) {
  // Left half red, right half blue, a green row band in the middle; 400 × 200 drawn into 100 × 50.
  const int w = 400, h = 200;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = pixels->data() + (std::size_t(y) * w + x) * 4;
      const bool band = y >= 80 && y < 120;
      p[0] = !band && x < w / 2 ? 255 : 0;
      p[1] = band ? 255 : 0;
      p[2] = !band && x >= w / 2 ? 255 : 0;
      p[3] = 255;
    }
  struct Case {
    const char* name;
    bool opaque;
    std::uint8_t alpha;
  };
  for (const Case c : {Case{"opaque", true, 255}, Case{"straight, opaque pixels", false, 255},
                       Case{"straight, half transparent", false, 128}}) {
    SCOPED_TRACE(c.name);
    auto copy = std::make_shared<std::vector<std::uint8_t>>(*pixels);
    for (std::size_t i = 3; i < copy->size(); i += 4) (*copy)[i] = c.alpha;
    const auto handle = ImageHandle::from_shared_rgba(w, h, copy, c.opaque);
    ASSERT_FALSE(handle.empty());
    EXPECT_EQ(handle.prepared_for(QSize(100, 50)).size(), QSize(100, 50));
    EXPECT_EQ(handle.prepared_for(QSize(390, 195)).size(), QSize(w, h)) << "a slight shrink is left to the painter";
    Ui ui(theme_with(Color::hex(0x000000)));
    ui.update(image(handle).width(Length::fixed(100)).height(Length::fixed(50)).content_fit(ContentFit::Fill), {100, 50});
    const QImage img = ui.render();
    const int a = c.alpha;
    const auto near = [&](QRgb got, int r, int g, int b) {
      EXPECT_NEAR(qRed(got), r * a / 255, 3);
      EXPECT_NEAR(qGreen(got), g * a / 255, 3);
      EXPECT_NEAR(qBlue(got), b * a / 255, 3);
    };
    near(px(img, 10, 5), 255, 0, 0);
    near(px(img, 90, 45), 0, 0, 255);
    near(px(img, 50, 25), 0, 255, 0);
  }
  // Shared pixels are not copied.
  const auto handle = ImageHandle::from_shared_rgba(w, h, pixels, true);
  EXPECT_EQ(handle.pixels().data(), pixels->data());
  EXPECT_TRUE(ImageHandle::from_shared_rgba(w, h + 1, pixels, true).empty());
}

// A live picture's area is known after layout, and a paint limited to an area leaves the rest as it was.
TEST_F(PaintTest, ALivePictureCanBeRepaintedAlone) {
  std::vector<std::uint8_t> rgba(20 * 10 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 1] = 255, rgba[i + 3] = 255;  // opaque green
  const auto handle = ImageHandle::from_rgba(20, 10, rgba);
  auto look = [](const Theme&) {
    ContainerLook l;
    l.background = Color::hex(0xff0000);
    return l;
  };
  Ui ui(theme_with(Color::hex(0x000000)));
  ui.update(row({container(Space(Length::fixed(40), Length::fixed(20))).style(look),
                 image(handle).width(Length::fixed(40)).height(Length::fixed(20)).live()}),
            {80, 20});
  ASSERT_EQ(ui.live_images().size(), 1u);
  EXPECT_EQ(ui.live_images()[0], QRectF(40, 0, 40, 20));

  QImage img(80, 20, QImage::Format_ARGB32_Premultiplied);
  img.fill(qRgb(0, 0, 255));
  {
    QPainter p(&img);
    ui.paint(p, true, QRectF(40, 0, 40, 20));
  }
  EXPECT_EQ(px(img, 10, 10), qRgb(0, 0, 255)) << "outside the area nothing is painted";
  EXPECT_EQ(px(img, 60, 10), qRgb(0, 255, 0));
  ui.update(row({container(Space(Length::fixed(40), Length::fixed(20))).style(look), image(handle)}), {80, 20});
  EXPECT_TRUE(ui.live_images().empty());
}

// Counts what a painter is asked to draw.
class CountingEngine : public QPaintEngine {
 public:
  int images = 0, others = 0;
  CountingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { ++images; }
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override { ++images; }
  void drawPath(const QPainterPath&) override { ++others; }
  void drawRects(const QRectF*, int) override { ++others; }
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override { ++others; }
  void drawTextItem(const QPointF&, const QTextItem&) override { ++others; }
  Type type() const override { return QPaintEngine::User; }
};

class CountingDevice : public QPaintDevice {
 public:
  CountingDevice(int w, int h) : w_(w), h_(h) {}
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable CountingEngine engine;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return w_;
      case PdmHeight: return h_;
      case PdmDepth: return 32;
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  int w_, h_;
};

// An opaque live picture hides what lies below it: between its rounded corners nothing below is drawn, and the
// window looks as when everything is drawn. A picture placed between pixels is moved onto whole ones.
TEST_F(PaintTest, WhatAnOpaqueLivePictureCoversIsNotDrawnBelowIt) {
  std::vector<std::uint8_t> rgba(64 * 32 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const std::size_t n = i / 4;
    rgba[i] = std::uint8_t(n * 7), rgba[i + 1] = std::uint8_t(n / 64 * 8), rgba[i + 2] = 200, rgba[i + 3] = 255;
  }
  auto card = [](const Theme&) {
    ContainerLook l;
    l.background = Color::hex(0x402010);
    l.border = {Color::hex(0x2f2a27), 1, 6};
    l.shadow = {Color::black(0.45f), QPointF(0, 4), 8};
    return l;
  };
  const auto tree = [&](bool opaque) {
    const auto handle = ImageHandle::from_shared_rgba(64, 32, std::make_shared<std::vector<std::uint8_t>>(rgba), opaque);
    auto picture = image(handle).width(Length::fill()).height(Length::fill()).content_fit(ContentFit::Fill);
    picture.border_radius(5).live();
    return container(container(picture).width(Length::fixed(130)).height(Length::fixed(70)).padding(1).style(card))
        .padding(Padding(20.5f, 0, 0, 15.25f));
  };
  Ui covered(theme_with(Color::hex(0x101010))), plain(theme_with(Color::hex(0x101010)));
  covered.update(tree(true), {200, 120});
  plain.update(tree(false), {200, 120});
  ASSERT_EQ(covered.live_images().size(), 1u);
  const QRectF shown = covered.live_images()[0];
  EXPECT_EQ(QRectF(shown.toAlignedRect()), shown) << "on whole pixels";
  EXPECT_NEAR(shown.left(), 16.25, 0.5);
  EXPECT_NEAR(shown.top(), 21.5, 0.5);

  // The same pixels, in full and when only the picture is repainted over an older window (an opaque picture
  // is blended unpremultiplied: its rounded edges may differ by a level).
  const QImage full = covered.render(), reference = plain.render();
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 200; ++x) {
      const QRgb a = px(full, x, y), b = px(reference, x, y);
      ASSERT_LE(std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))}), 1)
          << x << "," << y;
    }
  QImage again = full.copy();
  {
    QPainter p(&again);
    p.fillRect(shown, Qt::magenta);
    covered.paint(p, true, shown);
  }
  EXPECT_EQ(again, full);

  // Between the corners the picture is all that is drawn; at the corners the rest is drawn as well.
  CountingDevice band(200, 120), whole(200, 120);
  {
    QPainter p(&band);
    covered.paint(p, true, shown.adjusted(0, 6, 0, -6));
  }
  EXPECT_EQ(band.engine.images, 1);
  EXPECT_EQ(band.engine.others, 0);
  {
    QPainter p(&whole);
    plain.paint(p, true, shown.adjusted(0, 6, 0, -6));
  }
  EXPECT_GT(whole.engine.others, 1) << "without the cover the background and the card are drawn";
}

// A tooltip over a live picture stays when the picture alone is repainted, with the pointer elsewhere.
TEST_F(PaintTest, ATooltipOverALivePictureSurvivesItsRepaints) {
  std::vector<std::uint8_t> rgba(40 * 40 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 1] = 255, rgba[i + 3] = 255;
  const auto handle = ImageHandle::from_shared_rgba(40, 40, std::make_shared<std::vector<std::uint8_t>>(rgba), true);
  auto tip_look = [](const Theme&) {
    ContainerLook l;
    l.background = Color::hex(0xff0000);
    return l;
  };
  Ui ui(theme_with(Color::hex(0x000000)));
  ui.update(column({image(handle).width(Length::fixed(100)).height(Length::fixed(60)).content_fit(ContentFit::Fill).live(),
                    tooltip(Space(Length::fixed(100), Length::fixed(20)), Space(Length::fixed(30), Length::fixed(20)),
                            TooltipPosition::Top)
                        .style(tip_look)}),
            {100, 80});
  ui.pointer_moved({50, 70});
  QImage img = ui.render();
  ASSERT_EQ(px(img, 50, 50), qRgb(255, 0, 0)) << "the tooltip lies over the picture";
  {
    QPainter p(&img);
    ui.paint(p, true, ui.live_images()[0]);
  }
  EXPECT_EQ(px(img, 50, 50), qRgb(255, 0, 0));
  EXPECT_EQ(px(img, 10, 10), qRgb(0, 255, 0));
}

// A box painted piece by piece, as partial repaints do, looks as when painted whole: in its flat middle, along its
// edges and at its corners, with fractional edges and a half-transparent border; a piece inside its flat
// middle draws a plain rectangle and no outline.
TEST_F(PaintTest, ABoxPaintedInPiecesLooksAsPaintedWhole) {
  struct Case {
    QRectF box;
    Border border;
  };
  const Case cases[] = {
      {{10, 8, 150, 100}, {Color::hex(0x3050ff), 2, 12}},
      {{10.4, 8.7, 149.3, 100.6}, {Color::hex(0x3050ff, 0.5f), 1.5f, 9}},
      {{20, 20, 40, 30}, {Color::hex(0xffffff), 0, 30}},
  };
  const Color fill = Color::hex(0xc02030, 0.8f);
  auto backdrop = [] {
    QImage img(180, 130, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgb(x, y, 90));
    return img;
  };
  for (const auto& c : cases) {
    QImage whole = backdrop(), pieces = backdrop();
    {
      QPainter p(&whole);
      p.setRenderHint(QPainter::Antialiasing);
      draw_box(p, c.box, fill, c.border, Shadow{}, false);
    }
    {
      QPainter p(&pieces);
      p.setRenderHint(QPainter::Antialiasing);
      for (int y = 0; y < pieces.height(); y += 7)
        for (int x = 0; x < pieces.width(); x += 11) {
          p.save();
          p.setClipRect(QRect(x, y, 11, 7));
          draw_box(p, c.box, fill, c.border, Shadow{}, false);
          p.restore();
        }
    }
    int differing = 0;
    for (int y = 0; y < whole.height(); ++y)
      for (int x = 0; x < whole.width(); ++x) {
        const QRgb a = whole.pixel(x, y), b = pieces.pixel(x, y);
        differing += std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))}) > 1;
      }
    EXPECT_EQ(differing, 0) << "box " << c.box.x() << "," << c.box.y();
  }
  CountingDevice device(180, 130);
  {
    QPainter p(&device);
    p.setClipRect(QRect(40, 50, 60, 4));
    draw_box(p, {10, 8, 150, 100}, fill, {Color::hex(0x3050ff), 2, 12}, Shadow{}, false);
  }
  EXPECT_EQ(device.engine.others, 1);
}

TEST_F(PaintTest, AKeptShadowLooksAsItsRingsDrawnDirectly) {
  struct Case {
    QRectF box;
    float radius;
    Shadow shadow;
    bool snap;
    QTransform transform;
  };
  const Color fill = Color::hex(0x181614);
  const Case cases[] = {
      {{40, 30, 120, 90}, 6, {Color::black(0.45f), QPointF(0, 10), 30}, true, QTransform()},
      {{40.3, 30.6, 119.5, 90.2}, 6, {Color::black(0.45f), QPointF(0, 10), 30}, false, QTransform()},
      {{40, 30, 120, 90}, 0, {Color::black(0.8f), QPointF(3, -4), 7}, true, QTransform::fromTranslate(0.5, 0.25)},
      {{40, 30, 120, 90}, 14, {Color::hex(0x3050ff, 0.6f), QPointF(-6, 0), 12}, false, QTransform::fromTranslate(7, 3)},
      {{20, 15, 60, 45}, 6, {Color::black(0.45f), QPointF(0, 10), 30}, true, QTransform::fromScale(2, 2)},
      {{60, 50, 6, 4}, 3, {Color::black(0.9f), QPointF(0, 2), 9}, false, QTransform()},
  };
  auto backdrop = [] {
    QImage img(220, 180, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgb(x, y, (x * y) & 0xff));
    return img;
  };
  // Pixels whose channels differ by more than eight-bit rounding of the faint rings explains.
  auto differing = [](const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
        n += std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) > 3;
      }
    return n;
  };
  for (const auto& c : cases) {
    QImage direct = backdrop();
    {
      QPainter p(&direct);
      p.setRenderHint(QPainter::Antialiasing);
      p.setTransform(c.transform);
      const QRectF r = c.snap ? snap_to_pixels(p, c.box) : c.box;
      p.setPen(Qt::NoPen);
      draw_shadow_rings(p, r, c.radius, c.shadow);
      p.setBrush(fill.to_qcolor());
      p.drawPath(rounded_rect(r, c.radius));
    }
    for (int round = 0; round < 2; ++round) {
      QImage boxed = backdrop();
      {
        QPainter p(&boxed);
        p.setRenderHint(QPainter::Antialiasing);
        p.setTransform(c.transform);
        draw_box(p, c.box, fill, Border{Color::transparent(), 0, c.radius}, c.shadow, c.snap);
      }
      EXPECT_LE(differing(boxed, direct), 100) << "box " << c.box.x() << "," << c.box.y() << " radius " << c.radius
                                         << " round " << round;
    }
  }
}
}  // namespace
}  // namespace dc::gui
