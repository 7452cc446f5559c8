/*
 * Gives a caption's width as the sum of glyph advances in the application's font, built anew on
 * each call.
 */
#include "app/ui/text_measure.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QString>

namespace dc::ui {

float QtTextMeasure::width(std::string_view text, float size, bool semibold) const {
  QFont font = QGuiApplication::font();
  // Rounded to whole pixels: 13.5 is measured as 14.
  font.setPixelSize(static_cast<int>(size + 0.5f));
  font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
  QFontMetricsF metrics(font);
  return static_cast<float>(
      metrics.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))));
}

}  // namespace dc::ui
