// The contact sheet renders offscreen: every section is drawn (the sheet itself is looked at by eye).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app/tests/contact_sheet.h"

namespace dc::ui {
namespace {

TEST(ContactSheet, RendersEverySection) {
  static int argc = 1;
  static char name[] = "app_views_tests";
  static char* argv[] = {name, nullptr};
  if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
  const QImage img = render_contact_sheet();
  EXPECT_EQ(img.width(), 1480);
  EXPECT_GT(img.height(), 1500);
  // The window background at the corner; the orange accent somewhere in the primary buttons.
  EXPECT_EQ(img.pixelColor(2, 2), QColor(0x14, 0x12, 0x11));
  int accent = 0;
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2) accent += img.pixelColor(x, y) == QColor(0xfb, 0x7b, 0x28);
  EXPECT_GT(accent, 1000);
}

}  // namespace
}  // namespace dc::ui
