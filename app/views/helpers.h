// Widget helpers the views share (captions, labels, notices, switches, avatars, icons, tinted boxes)
// and a few pure functions on texts and lists. Each returns a finished widget or value and keeps no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gui/element.h"

namespace dc::ui {

using gui::Color;
using gui::Element;
using gui::Message;

// Texts.
gui::Text muted_text(std::string text);
gui::Text caption_text(std::string text);
gui::Container section_label(std::string text);
gui::Container tinted_message(std::string text, Color tone);

// Boxes and shapes.
gui::Container tinted_box(Element content, Color tone);
gui::Container dot(Color colour, float size);
gui::Container divider();
gui::Container avatar(std::string_view name, float size, float font_size);
gui::Svg icon(gui::SvgHandle handle, float size, Color idle, Color hovered);

// Buttons and controls.
gui::Button pill_button(std::string label, Message message, bool primary);
gui::Button accented(gui::Button button);
// A dismissible notice; `dismiss` is the message its close button emits (the notice slot's dismissal).
gui::Container notice(std::string text, Message dismiss);
// A switch and its label, all one button; without a message it is disabled.
gui::Button toggle_row(std::string label, std::optional<Message> message, float progress);
gui::Float reveal(Element content, float progress, float offset);

// Pure functions.
// The first max_chars − 1 characters and "…" when the text has more than max_chars characters.
std::string truncate(std::string_view text, std::size_t max_chars);
// Up to two upper-cased initials of the words of the name; "?" when there are none.
std::string initials(std::string_view name);
// The label of a window's placeholder tile: its process name, or its title for the app-frame host.
std::string window_label(std::string_view title, std::string_view subtitle);
template <class Row>
std::string window_label(const Row& row) {
  return window_label(row.title, row.subtitle);
}
// Viewers shown: every guest identity except "guest-<id>" with the id being removed; no snapshot gives 0.
std::size_t visible_viewer_count(const std::vector<std::string>* identities, const std::set<std::string>& removing);

struct EntryMotion {
  float opacity;
  float offset;  // vertical, pixels
};
// The entrance of the entry at `index` of a list that changed at `started`.
EntryMotion list_entry_motion(std::optional<std::chrono::steady_clock::time_point> started,
                              std::chrono::steady_clock::time_point now, std::size_t index);

}  // namespace dc::ui
