/*
 * Lays the offered qualities out as a grid of buttons, three to a row, and draws the selection as
 * a separate marker beneath them. Keeping the marker apart lets it take positions between cells,
 * while the buttons above it handle the presses. Both layers must agree on the same geometry:
 * cells 34 high with gaps of 6.
 */
#include "app/control/post_step.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using gui::Element;
using gui::Length;

// A share of zero or less becomes a zero-width space, so it takes no part in dividing the row.
Element weighted(int weight) {
  if (weight <= 0) return gui::Space(Length::fixed(0), Length::shrink());
  return gui::Space(Length::fill_portion(weight), Length::shrink());
}

}  // namespace

Element quality_options(const App& app, const std::vector<quality::Quality>& offered, const quality::Quality& chosen,
                        bool interactive) {
  const control::Instant now = app.now();
  gui::Flex grid = gui::column().spacing(6).width(Length::fill());
  for (std::size_t start = 0; start < offered.size(); start += 3) {
    gui::Flex line = gui::row().spacing(6).width(Length::fill());
    for (std::size_t i = start; i < start + 3; ++i) {
      // Empty cells fill up the last row, so with 7 presets the seventh button keeps a third of
      // the width instead of stretching.
      if (i >= offered.size()) {
        line.push(gui::Space(Length::fill(), Length::fixed(34)));
        continue;
      }
      const quality::Quality& preset = offered[i];
      const bool selected = preset == chosen;
      auto label = gui::container(gui::text(preset.key())
                                      .font(gui::FontFamily::Monospace)
                                      .weight(gui::Weight::Normal)
                                      .size(12)
                                      .line_height(1.3f))
                       .center(Length::fill());
      auto b = gui::button(label)
                   .width(Length::fill())
                   .height(Length::fixed(34))
                   .padding(0)
                   .style(style::option_button(option_mix(app, preset, now), selected));
      // The chosen preset sends nothing, so pressing it again has no effect.
      if (!selected && interactive) b.on_press(to_gui(control::msg::SelectQuality{preset}));
      line.push(b);
    }
    grid.push(line);
  }
  const auto cell = control::selected_quality_marker(app, offered, now);
  // Without a marker position the grid is returned alone.
  if (!cell) return grid;
  const MarkerWeights w = marker_weights(cell->column);
  auto marker_row = gui::row({gui::Space(Length::fixed(w.left_px), Length::shrink()), weighted(w.left),
                              gui::container()
                                  .width(Length::fill_portion(w.marker))
                                  .height(Length::fixed(34))
                                  .style(style::selected_option()),
                              weighted(w.right), gui::Space(Length::fixed(w.right_px), Length::shrink())})
                        .width(Length::fill());
  // The bottom layer sizes the stack: it takes the grid's height.
  const float rows = float((offered.size() + 2) / 3);
  // Each row takes 40, its height plus the gap, so row 1 starts at 40. Seven presets give (7 + 2)
  // / 3 = 3 rows and 3 × 40 - 6 = 114, as the last row has no gap after it.
  auto marker = gui::column({gui::Space(Length::fill(), Length::fixed(float(40 * cell->row))), marker_row})
                    .width(Length::fill())
                    .height(Length::fixed(rows * 40 - 6));
  return gui::stack({marker, grid}).width(Length::fill());
}

}  // namespace dc::ui
