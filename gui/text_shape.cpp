#include "gui/text_shape.h"

#include <QFontMetricsF>
#include <QTextLayout>

#include <cmath>

namespace dc::gui {

ShapedText shape_text(const std::string& text, const QFont& font, float max_width) {
  ShapedText out;
  const QString all = QString::fromUtf8(text.data(), qsizetype(text.size()));
  const QStringList paragraphs = all.split(QLatin1Char('\n'));
  for (const QString& para : paragraphs) {
    if (para.isEmpty() || !std::isfinite(max_width)) {
      const float w = para.isEmpty() ? 0.0f : float(QFontMetricsF(font).horizontalAdvance(para));
      out.lines.push_back({para, w});
      out.width = std::max(out.width, w);
      continue;
    }
    QTextLayout layout(para, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max(0.0f, max_width));
      QString piece = para.mid(line.textStart(), line.textLength());
      // Trailing spaces of a broken line take no room.
      while (piece.size() > 1 && piece.back().isSpace()) piece.chop(1);
      const float w = float(QFontMetricsF(font).horizontalAdvance(piece));
      out.lines.push_back({piece, w});
      out.width = std::max(out.width, w);
    }
    layout.endLayout();
  }
  if (out.lines.empty()) out.lines.push_back({});
  return out;
}

}  // namespace dc::gui
