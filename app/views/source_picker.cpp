/*
 * Builds the panel where the user picks what to transmit: a header with a refresh button, a
 * sliding two-way switch between screens and windows, and a scrollable list ending in a sound row.
 * The panel is rebuilt from the App state and one clock reading, so the switch, rows, marker and
 * height agree within a frame. Nothing here changes the state: presses and the measured list
 * height go out as messages. While a list transition runs, the old rows stay for a short delay
 * before the new ones replace them.
 */
#include <cmath>

#include "app/views/helpers.h"
#include "app/views/icons.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using control::ListTransition;
using control::SourceRow;
using gui::Align;
using gui::Color;
using gui::Element;
using gui::Length;
using gui::Padding;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }
// How long the old rows stay after a switch begins. The choice of rows and the height animation in
// source_picker both count from it, so they change over at the same moment.
constexpr auto kSwitchDelay = std::chrono::milliseconds(90);

// Fades content by laying a cover in the window's background colour over it: opacity 0.25 gives a
// cover of alpha 0.75. This looks like a fade just where the surface behind is 0x141211 too. The
// offset moves the entry vertically.
Element list_entry(Element content, EntryMotion m) {
  const float o = std::clamp(m.opacity, 0.0f, 1.0f);
  auto cover = gui::container().width(Length::fill()).height(Length::fill()).style(style::fill(hex(0x141211, 1 - o)));
  return gui::floating(gui::stack({std::move(content), cover})).translate(QPointF(0, m.offset));
}

Element header(const App& app, bool locked) {
  // While quiet, idle and hovered colours are equal, so the icon does not react to the pointer,
  // and no press message is attached below.
  const bool quiet = app.sources_refreshing || locked;
  const Color idle = quiet ? hex(0xa39b94, 0.4f) : hex(0xa39b94);
  const Color hovered = quiet ? hex(0xa39b94, 0.4f) : hex(0xf2efec);
  auto refresh = gui::button(icon(ICON_REFRESH.get(), 28, idle, hovered))
                     .width(Length::fixed(28))
                     .height(Length::fixed(28))
                     .padding(0)
                     .style(style::quiet_button());
  if (!quiet) refresh.on_press(to_gui(control::msg::RefreshSources{}));
  auto tip = gui::container(gui::text("Atualizar lista").size(12).line_height(1.3f).color(hex(0x141211)))
                 .padding(Padding(6, 10))
                 .style(style::highlight());
  return gui::row({caption_text("O QUE TRANSMITIR"), gui::Space(Length::fill(), Length::shrink()),
                   gui::tooltip(refresh, tip, gui::TooltipPosition::Left)})
      .width(Length::fill())
      .align_items(Align::Center);
}

// A weight of zero becomes a fixed width of 0 instead of a fill portion, so the chip can sit flush
// against either end.
Element weighted_space(int weight) {
  if (weight <= 0) return gui::Space(Length::fixed(0), Length::shrink());
  return gui::Space(Length::fill_portion(weight), Length::shrink());
}

// Position 0 is the screens side and 1 the windows side. The spacers weigh m and 1000 - m around a
// chip of 1000, so the total stays 2000 and the chip keeps half the width. At k = 0.25 the spacers
// are 250 and 750.
Element kind_switch(const App& app, bool locked, control::Instant now) {
  const double k = app.kind_switch.value(now);
  const int m = kind_switch_weight(k);
  auto chip = gui::container().width(Length::fill_portion(1000)).height(Length::fixed(32)).style(style::chip());
  auto slider = gui::row({weighted_space(m), chip, weighted_space(1000 - m)}).width(Length::fill());
  auto label_button = [&](const char* label, int index) {
    // Closeness of the chip to this label: at k = 0.25 the first label gets 0.75 and the second
    // 0.25.
    const float mix = float(1 - std::min(std::abs(k - index), 1.0));
    auto b = gui::button(gui::container(gui::text(label).size(13).line_height(1.3f)).center(Length::fill()))
                 .width(Length::fill())
                 .height(Length::fixed(32))
                 .padding(0)
                 .style(style::segment_button(mix));
    const bool windows = index == 1;
    // Compares with the chosen kind, not with the animated position, so the side already chosen
    // sends nothing even while the chip is still sliding.
    if (!locked && app.show_windows != windows) b.on_press(to_gui(control::msg::SelectSourceKind{windows}));
    return b;
  };
  auto labels = gui::row({label_button("Tela inteira", 0), label_button("Uma janela", 1)}).width(Length::fill());
  return gui::container(gui::stack({slider, labels}).width(Length::fill()))
      .width(Length::fill())
      .padding(3)
      .style(style::inset_panel());
}

// Draws the cell at the start of a row: a number for a screen, the icon for a window that has one,
// otherwise a coloured letter tile. c is the closeness to the highlight, s the pop scale.
Element leading_cell(const SourceRow& row, bool screen, std::size_t i, float c, float s) {
  Element inner;
  if (screen) {
    inner = gui::container(gui::text(std::to_string(i + 1))
                               .font(gui::FontFamily::Monospace)
                               .weight(gui::Weight::Semibold)
                               .size(16 * s)
                               .line_height(1.3f)
                               .color(gui::mix(hex(0xa39b94), hex(0xf2efec), c)))
                .width(Length::fixed(52 * s))
                .height(Length::fixed(34 * s))
                .align_x(Align::Center)
                .align_y(Align::Center)
                .style(style::selection_card(c));
  } else if (row.icon) {
    inner = gui::image(image_handle(*row.icon)).width(Length::fixed(34 * s)).height(Length::fixed(34 * s));
  } else {
    // The colour depends on this label alone, while the letter can fall back to the row's title
    // when the label holds no letter or digit.
    const std::string name = window_label(row);
    inner = gui::container(gui::text(tile_letter(name, row.title))
                               .font(gui::FontFamily::SansSerif)
                               .weight(gui::Weight::Bold)
                               .size(15 * s)
                               .line_height(1.3f)
                               .color(hex(0x141211)))
                .width(Length::fixed(34 * s))
                .height(Length::fixed(34 * s))
                .align_x(Align::Center)
                .align_y(Align::Center)
                .style(style::fill_r9(tile_colour(name)));
  }
  // The slot's size does not depend on s, so the texts beside it stay put while the inner cell
  // pops.
  return gui::container(inner)
      .width(Length::fixed(52))
      .height(Length::fixed(40))
      .align_x(Align::Center)
      .align_y(Align::Center);
}

}  // namespace

Element source_picker(const App& app, bool locked) {
  const control::Instant now = app.now();
  const auto& lt = app.list_transition;
  const bool done = lt.phase == ListTransition::Phase::Done;
  const auto since = now - lt.began;
  // Until the delay has passed, the kind shown before the switch still decides rows, selection and
  // sound row, though app.show_windows may already hold the new kind.
  const bool windows = done || since >= kSwitchDelay ? app.show_windows : lt.windows_before;
  const auto& rows = windows ? app.sources.windows : app.sources.screens;
  const auto& selection = windows ? app.selected_window : app.selected_screen;
  const std::optional<control::Instant> started = done ? std::nullopt : std::optional(lt.began);

  // Highlight position.
  std::optional<double> p;
  const auto& h = app.selection_highlight;
  if (done) {
    if (h.found) {
      // The highlight slides from its start position to its index. From row 0 to row 2 at
      // transition value 0.5, p is 1. Without a start position it stands on the index at once.
      const double i = double(h.index), s = h.start_position.value_or(i);
      p = s + (i - s) * h.transition.value(now);
    }
  } else if (selection) {
    // During a list transition the highlight does not slide: it takes the row that matches the
    // selection, or stays empty if that row is not listed.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].target == selection->target) {
        p = double(i);
        break;
      }
  }

  gui::Flex list = gui::column().spacing(6).width(Length::fill());
  if (rows.empty()) {
    std::string text = app.sources_refreshing ? "Procurando telas e janelas..."
                       : windows              ? "Nenhuma janela encontrada."
                                              : "Nenhuma tela encontrada.";
    list.push(list_entry(muted_text(std::move(text)), list_entry_motion(started, now, 0)));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SourceRow& row = rows[i];
    // 1 on the highlighted row, falling to 0 one row away. At p = 0.25, row 0 gets 0.75 and row 1
    // gets 0.25, so the look passes smoothly between neighbours.
    const float c = p ? float(1 - std::min(std::abs(*p - double(i)), 1.0)) : 0.0f;
    float s = 1;
    if (h.change_index && *h.change_index == i && h.change_at) s = selection_pop(seconds_between(*h.change_at, now));
    auto texts = gui::column({gui::text(truncate(row.title, 32)).size(13).line_height(1.3f).wrapping(gui::Wrapping::None),
                              gui::text(row.subtitle).size(12).line_height(1.3f).color(hex(0x8f8780))})
                     .spacing(2);
    auto content = gui::row({leading_cell(row, !windows, i, c, s), texts}).spacing(10).align_items(Align::Center);
    const bool selected = selection && selection->target == row.target;
    // Stays empty for a locked panel or the selected row. The button style reads the same
    // condition, so such rows show no hover fill.
    std::optional<gui::Message> message;
    if (!locked && !selected)
      message = windows ? to_gui(control::msg::SelectWindow{row}) : to_gui(control::msg::SelectScreen{row});
    auto b = gui::button(content)
                 .width(Length::fill())
                 .height(Length::fixed(56))
                 .padding(8)
                 .style(style::list_row_button(c, message.has_value()))
                 .on_press_maybe(std::move(message));
    list.push(list_entry(b, list_entry_motion(started, now, i)));
  }

  Element rows_element = list;
  if (p && !rows.empty()) {
    // The marker fades with the row nearest to it; p = 1.4 takes the motion of row 1.
    const float a = list_entry_motion(started, now, std::size_t(std::max(0.0, std::round(*p)))).opacity;
    // One step is 62: the row height 56 plus the spacing 6. Row 2 therefore starts at 124, and
    // three rows are 3 * 62 - 6 = 180 high. A change of row height or spacing must be repeated
    // here.
    auto marker = gui::column({gui::Space(Length::fill(), Length::fixed(float(*p * 62))),
                               gui::container()
                                   .width(Length::fill())
                                   .height(Length::fixed(56))
                                   .style(style::accent_frame(std::sqrt(std::max(a, 0.0f))))})
                      .width(Length::fill())
                      .height(Length::fixed(float(rows.size()) * 62 - 6));  // the rows' height: it sizes the stack
    // The marker comes first in the stack, so the rows and their covers lie above it.
    rows_element = gui::stack({marker, list}).width(Length::fill());
  }

  Element sound;
  if (windows) {
    std::optional<gui::Message> m;
    if (!locked) m = to_gui(control::msg::SetSendSound{!app.send_sound});
    sound = toggle_row("Transmitir som", std::move(m), float(app.sound_switch.value(now)));
  } else {
    sound = muted_text("A tela inteira é transmitida sem som.");
  }
  // The sound row takes the motion index after the last row. With no rows the index is 1, as the
  // placeholder text already uses 0.
  auto inner = gui::column({rows_element, list_entry(sound, list_entry_motion(started, now, std::max<std::size_t>(rows.size(), 1)))})
                   .spacing(10)
                   .width(Length::fill());
  // The sensor sits inside the scrollable, around the content, so that it reports the height of
  // the list and not the fixed height set below.
  auto sensor = gui::size_sensor(inner, [](QSizeF size) {
                  return to_gui(control::msg::SourceListMeasured{float(size.height())});
                }).id("source-list");

  Length height = Length::shrink();
  if (!done) {
    // The old height is held as long as the old rows are shown or the phase is still FadingOut.
    if (lt.phase == ListTransition::Phase::FadingOut || since < kSwitchDelay) {
      height = Length::fixed(lt.height_before);
    } else {
      const double t = std::chrono::duration<double>(since - kSwitchDelay).count() / 0.2;
      // Eases out over 0.2 s after the delay: from 200 to 300, t = 0.5 gives 287.5. From t = 1 on,
      // the height follows the content again.
      if (t < 1) height = Length::fixed(float(lt.height_before + (lt.height_after - lt.height_before) * (1 - std::pow(1 - t, 3))));
    }
  }
  auto area = gui::scrollable(sensor).width(Length::fill()).height(height).scrollbar({10, 0, 10});
  return gui::column({header(app, locked), kind_switch(app, locked, now), area}).spacing(10).width(Length::fill());
}

}  // namespace dc::ui
