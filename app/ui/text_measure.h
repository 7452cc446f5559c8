// Caption widths measured with the toolkit's default sans-serif font (a QGuiApplication must exist).
#pragma once

#include "app/control/ports.h"

namespace dc::ui {

class QtTextMeasure : public control::TextMeasure {
 public:
  float width(std::string_view text, float size, bool semibold) const override;
};

}  // namespace dc::ui
