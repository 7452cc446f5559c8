/*
 * Supplies the shared pieces of the views: styled text, boxes and buttons, and plain functions for
 * shortening text, initials, viewer counts and list motion. Nothing here holds state; builders
 * return new elements whose looks come from the style functions and whose presses carry the
 * caller's message. Larger pieces use smaller ones, as notice does with tinted_box and toggle_row
 * with dot. Animation is driven from outside: the caller passes the current progress or time on
 * each build.
 */
#include "app/views/helpers.h"

#include <QString>

#include <algorithm>
#include <cmath>

#include "app/views/style.h"

namespace dc::ui {
namespace {

using gui::Length;
using gui::Padding;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }

bool counts_as_initial(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // The first letter after ASCII is U+00AA, so everything from 0x80 to 0xA9 can be refused without
  // asking Qt.
  if (c <= 0xA9) return false;
  return QChar::isLetterOrNumber(c);
}

}  // namespace

gui::Text muted_text(std::string text) { return gui::text(std::move(text)).size(13).line_height(1.3f).color(hex(0x8f8780)); }

gui::Text caption_text(std::string text) {
  return gui::text(std::move(text))
      .font(gui::FontFamily::SansSerif)
      .weight(gui::Weight::Semibold)
      .size(12)
      .line_height(1.3f)
      .color(hex(0x8f8780));
}

gui::Container section_label(std::string text) {
  return gui::container(gui::text(std::move(text))
                            .font(gui::FontFamily::Monospace)
                            .weight(gui::Weight::Normal)
                            .size(12)
                            .line_height(1.3f)
                            .color(hex(0x8f8780)))
      .padding(Padding(5, 10))
      .style(style::label_chip());
}

gui::Container tinted_message(std::string text, Color tone) {
  return tinted_box(gui::text(std::move(text)).size(13).line_height(1.3f).color(hex(0xf2efec)), tone);
}

gui::Container tinted_box(Element content, Color tone) {
  return gui::container(std::move(content)).padding(12).style(style::tinted_box(tone));
}

gui::Container dot(Color colour, float size) {
  return gui::container().width(Length::fixed(size)).height(Length::fixed(size)).style(style::dot(colour, size));
}

gui::Container divider() {
  return gui::container().width(Length::fill()).height(Length::fixed(1)).style(style::divider_fill());
}

gui::Container avatar(std::string_view name, float size, float font_size) {
  return gui::container(gui::text(initials(name))
                            .font(gui::FontFamily::SansSerif)
                            .weight(gui::Weight::Semibold)
                            .size(font_size)
                            .line_height(1.3f)
                            .color(hex(0xfea668)))
      .width(Length::fixed(size))
      .height(Length::fixed(size))
      .align_x(gui::Align::Center)
      .align_y(gui::Align::Center)
      .style(style::avatar_disc(size));
}

gui::Svg icon(gui::SvgHandle handle, float size, Color idle, Color hovered) {
  return gui::svg(std::move(handle))
      .width(Length::fixed(size))
      .height(Length::fixed(size))
      .opacity(1)
      .style(style::icon_tint(idle, hovered));
}

gui::Button pill_button(std::string label, Message message, bool primary) {
  return gui::button(gui::text(std::move(label))
                         .font(gui::FontFamily::SansSerif)
                         .weight(gui::Weight::Semibold)
                         .size(12)
                         .line_height(1.3f))
      .padding(Padding(7, 16))
      .on_press(std::move(message))
      .style(style::pill_button(primary));
}

gui::Button accented(gui::Button button) {
  button.style(style::tone_button(hex(0xfb7b28)));
  return button;
}

gui::Container notice(std::string text, Message dismiss) {
  auto close = gui::button(gui::text("×").size(16).line_height(1.0f))
                   .padding(Padding(0, 4))
                   .style(style::dismiss_button())
                   .on_press(std::move(dismiss));
  // The text fills the remaining width, which keeps the close button at the right edge.
  auto line = gui::row({gui::text(std::move(text)).size(13).line_height(1.3f).color(hex(0xf2efec)).width(Length::fill()),
                        close})
                  .spacing(8);
  return tinted_box(line, hex(0xf0414a));
}

gui::Button toggle_row(std::string label, std::optional<Message> message, float progress) {
  const float p = std::clamp(progress, 0.0f, 1.0f);
  // Read before the message is moved into the button at the end. A missing message means disabled:
  // duller colours and no press.
  const bool enabled = message.has_value();
  auto knob = dot(enabled ? hex(0xf2efec) : hex(0xa39b94), 16);
  // The knob's travel is 14: the track's 34 less 2 of padding on each side and the knob's 16. An
  // invisible spacer of 14 × p pushes it right, so p = 0.5 places it 7 in.
  auto track_content = gui::row({gui::Space(Length::fixed(14 * p), Length::shrink()), knob});
  const Color base = hex(0x3a3431);
  // Per-channel distances from the off colour to the on colour. For an enabled switch at p = 1,
  // red goes from 58/255 by 0.756863 to 251/255, and the three channels together give fb7b28.
  const float d[3] = {enabled ? 0.756863f : 0.258627f, enabled ? 0.278431f : 0.0519608f,
                      enabled ? -0.0352941f : -0.084902f};
  const Color track_colour{base.r + p * d[0], base.g + p * d[1], base.b + p * d[2], 1};
  auto track = gui::container(track_content)
                   .width(Length::fixed(34))
                   .height(Length::fixed(20))
                   .padding(2)
                   .style(style::rounded_fill(track_colour));
  auto line = gui::row({track, gui::text(std::move(label)).size(13).line_height(1.3f)})
                  .spacing(12)
                  .align_items(gui::Align::Center);
  return gui::button(line)
      .width(Length::fill())
      .padding(0)
      .style(style::bare_button())
      .on_press_maybe(std::move(message));
}

gui::Float reveal(Element content, float progress, float offset) {
  const float p = std::clamp(progress, 0.0f, 1.0f);
  // The fade is a sheet laid over the content, opaque at p = 0 and clear at p = 1. It looks like a
  // fade only where the background behind has this same colour.
  auto cover = gui::container().width(Length::fill()).height(Length::fill()).style(style::fill(hex(0x0f0e0d, 1 - p)));
  return gui::floating(gui::stack({std::move(content), cover})).translate(QPointF(offset, 0));
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  // Character starts are the bytes that are not UTF-8 continuation bytes.
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  if (count <= max_chars) return std::string(text);
  // Needed because `max_chars - 1` below would wrap round at zero, and the whole text would come
  // back with an ellipsis added.
  if (max_chars == 0) return {};
  std::size_t seen = 0, cut = 0;
  for (; cut < text.size(); ++cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) {
      // Leaves room for the ellipsis within the limit: "abcdef" with a limit of 4 stops at the
      // fourth character start and gives "abc…". Cutting at a start byte never splits a character.
      if (seen == max_chars - 1) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string initials(std::string_view name) {
  const QString q = QString::fromUtf8(name.data(), qsizetype(name.size()));
  // Whole code points are needed here, since a character beyond U+FFFF takes two QString units and
  // half of one can't be classified.
  const QList<uint> points = q.toUcs4();
  QString out;
  int found = 0;
  bool in_word = false, word_done = false;
  for (uint cp : points) {
    const char32_t c = char32_t(cp);
    if (QChar::isSpace(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      word_done = false;
    }
    // Leading punctuation is passed over without using up the word, so "maria (ana) silva" gives
    // "MA". A word with no letter or digit adds nothing.
    if (word_done || !counts_as_initial(c)) continue;
    word_done = true;
    // Upper-casing a string rather than a single character allows growth: "ß" becomes "SS", so the
    // result can exceed two characters although found rises by one.
    out += QString::fromUcs4(&c, 1).toUpper();
    if (++found == 2) break;
  }
  if (found == 0) return "?";
  return out.toStdString();
}

std::string window_label(std::string_view title, std::string_view subtitle) {
  static constexpr std::string_view host = "applicationframehost.exe";
  // The size test must come first, since std::equal is given no end for host. Only the subtitle is
  // lowered, as host is already in lower case. Windows runs many apps inside this one process, so
  // its name would not tell them apart and the title is used.
  const bool is_host = subtitle.size() == host.size() &&
                       std::equal(subtitle.begin(), subtitle.end(), host.begin(), [](char a, char b) {
                         auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
                         return lower(a) == b;
                       });
  return std::string(is_host ? title : subtitle);
}

std::size_t visible_viewer_count(const std::vector<std::string>* identities, const std::set<std::string>& removing) {
  if (!identities) return 0;
  std::size_t n = 0;
  for (const auto& id : *identities) {
    // 6 is the length of "guest-": "guest-42" is left out when removing holds "42". Identities
    // without the prefix are counted whatever removing holds.
    const bool removed = id.starts_with("guest-") && removing.count(id.substr(6)) > 0;
    n += !removed;
  }
  return n;
}

EntryMotion list_entry_motion(std::optional<std::chrono::steady_clock::time_point> started,
                              std::chrono::steady_clock::time_point now, std::size_t index) {
  // With no start time the entry is at rest: fully shown and not shifted.
  if (!started) return {1, 0};
  const double t = std::chrono::duration<double>(now - *started).count();
  // The first 90 ms fade the list out: the first value falls from 1 to 0 in 80 ms and then holds.
  // A start time still ahead clamps to 1.
  if (t < 0.090) {
    const double f = std::clamp(t / 0.080, 0.0, 1.0);
    return {float(1 - f * f), 0};
  }
  // Entries then return one after another, each 25 ms behind the one before, rising to 1 over 180
  // ms while the shift shrinks from 4 to 0 over 220 ms. For index 2 at t = 0.23, r = 0.09, giving
  // 0.75 and about 0.83. The jump to a shift of 4 happens while the first value is 0, so it isn't
  // seen.
  const double r = std::max(0.0, t - 0.090 - double(index) * 0.025);
  const double w = r / 0.18 <= 1 ? 1 - r / 0.18 : 0;
  const double q = r / 0.22 <= 1 ? 1 - r / 0.22 : 0;
  return {float(1 - w * w), float(4 * q * q * q)};
}

}  // namespace dc::ui
