#include "gui/text_shape.h"

#include <QTextLayout>

#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <tuple>
#include <utility>

namespace dc::gui {
namespace {

ShapedText shape_uncached(const std::string& text, const QFont& font, float max_width) {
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

// The window's tree is laid out and drawn afresh at every frame of a live picture, with the same texts;
// shaping them again each time cost more than the rest of the layout. Per thread, least recently used
// dropped first.
class ShapeCache {
 public:
  using Key = std::tuple<std::string, QString, float>;

  const ShapedText& get(const std::string& text, const QFont& font, float max_width) {
    Key key{text, font.key(), std::isfinite(max_width) ? max_width : std::numeric_limits<float>::infinity()};
    if (auto it = map_.find(key); it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
    ShapedText shaped = shape_uncached(text, font, max_width);
    order_.push_front(key);
    auto it = map_.emplace(std::move(key), std::make_pair(std::move(shaped), order_.begin())).first;
    if (map_.size() > kMax) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    return it->second.first;
  }

 private:
  static constexpr std::size_t kMax = 512;
  std::list<Key> order_;
  std::map<Key, std::pair<ShapedText, std::list<Key>::iterator>> map_;
};

}  // namespace

ShapedText shape_text(const std::string& text, const QFont& font, float max_width) {
  thread_local ShapeCache cache;
  return cache.get(text, font, max_width);
}

}  // namespace dc::gui
