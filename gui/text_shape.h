// Breaking text into lines for layout and drawing.
#pragma once

#include <QFont>
#include <QString>

#include <string>
#include <vector>

namespace dc::gui {

struct ShapedLine {
  QString text;
  float width = 0;
};

struct ShapedText {
  std::vector<ShapedLine> lines;  // at least one
  float width = 0;                // widest line
};

// Lines of the UTF-8 text in the font; "\n" always breaks; past max_width lines break between
// words (inside a word when one word is wider).
ShapedText shape_text(const std::string& text, const QFont& font, float max_width);

}  // namespace dc::gui
