#include "gui/text_shape.h"

#include <QTextLayout>

#include <cmath>

namespace dc::gui {

ShapedText shape_text(const std::string& text, const QFont& font, float max_width) {
  ShapedText out;
  const QString all = QString::fromUtf8(text.data(), qsizetype(text.size()));
  const QStringList paragraphs = all.split(QLatin1Char('\n'));
  for (const QString& para : paragraphs) {
    if (para.isEmpty()) {
      out.lines.push_back({para, 0});
      continue;
    }
    // One layout engine for measuring and breaking, so that a measured width never breaks when drawn.
    QTextLayout layout(para, font);
    QTextOption option;
    option.setWrapMode(std::isfinite(max_width) ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::isfinite(max_width) ? std::max(0.0f, max_width) : 1e7);
      QString piece = para.mid(line.textStart(), line.textLength());
      // Trailing spaces of a broken line take no room.
      while (piece.size() > 1 && piece.back().isSpace()) piece.chop(1);
      const float w = float(line.naturalTextWidth());
      out.lines.push_back({piece, w});
      out.width = std::max(out.width, w);
    }
    layout.endLayout();
  }
  if (out.lines.empty()) out.lines.push_back({});
  return out;
}

}  // namespace dc::gui
