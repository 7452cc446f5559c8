// The step that runs after every message: derives the view state (switches, markers, highlights, the screen
// cross-fade, request cards, viewer rows, caption buttons) from the model state. Never fails, returns nothing.
#pragma once

#include "app/control/state.h"

#include <optional>
#include <vector>

namespace dc::control {

void post_step(App& app);

// The wanted preset and encoder flags: the change panel's while Live, else the application's.
const quality::Quality& wanted_quality(const App& app);
bool wanted_hardware(const App& app);

// Where the quality marker is now (column, row), or none when the displayed preset is not offered.
std::optional<App::Cell> selected_quality_marker(const App& app, const std::vector<quality::Quality>& offered,
                                                 Instant now);

// The list transition's end after it began, for n rows (at least 1).
Duration list_transition_length(std::size_t rows);
// Rows of the list of the shown kind.
std::size_t shown_rows(const App& app);

CaptionButton caption_button_new(const TextMeasure* text, std::string caption, bool accent, bool visible,
                                 bool enabled, Instant now);
void caption_button_update(CaptionButton& b, const TextMeasure* text, const std::string& caption, bool accent,
                           bool visible, bool enabled, Instant now);

// The room's guests that are not being removed, in the snapshot's order.
std::vector<Guest> visible_guests(const LiveBroadcast& live);
bool is_known_guest(const std::set<std::string>& ids, const std::string& identity);

inline constexpr Duration kCardLeave = milliseconds(520);
inline constexpr Duration kRowLeave = milliseconds(480);
inline constexpr Duration kScreenFade = milliseconds(440);
inline constexpr Duration kCaptionGlide = milliseconds(220);

}  // namespace dc::control
