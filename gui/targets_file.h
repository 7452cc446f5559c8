// Test hook: with DC_GUI_TARGETS set to a folder, every window writes what can be pressed in it (labels,
// enabled state and rectangles in window coordinates) to "<folder>/window-<native id>.json" whenever that
// changes, and removes the file when the window goes. Tests that drive the real program with input
// events read it to know where to click.
#pragma once

#include <QSize>
#include <QWindow>

#include <optional>
#include <string>
#include <vector>

#include "gui/ui.h"

namespace dc::gui {

// The folder named by DC_GUI_TARGETS, read once; none when it is unset or empty.
const std::optional<std::string>& targets_folder();

// The document for one window: title, native id, size and every press target with its texts.
std::string targets_document(const std::string& title, unsigned long long native_id, QSize size,
                             const std::vector<Target>& targets);

// Writes the window's document when DC_GUI_TARGETS is set and it changed (call after Ui::update).
void report_targets(QWindow& window, const Ui& ui);

}  // namespace dc::gui
