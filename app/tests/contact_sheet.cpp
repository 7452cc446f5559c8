/*
 * Lays out samples of the app's button and container styles, icons, images and helper widgets on
 * one tall sheet and renders it to an image. Five section builders each return an element, and
 * render_contact_sheet stacks them, measures the stack and draws it. Styles are functions of the
 * theme, and for buttons and icons of a status too, so hovered or pressed looks come from calling
 * the function with that status, without any pointer input. To show another style, add a row to
 * the matching table.
 */
#include "app/tests/contact_sheet.h"

#include <functional>
#include <string>
#include <vector>

#include "app/views/helpers.h"
#include "app/views/icons.h"
#include "app/views/style.h"
#include "gui/ui.h"

namespace dc::ui {
namespace {

using gui::ButtonLook;
using gui::ButtonStatus;
using gui::Color;
using gui::Element;
using gui::Length;
using gui::Padding;

// The names below follow this order. The heading row walks one array and the button rows the
// other, so a change to one has to be made in both.
constexpr ButtonStatus kStatuses[] = {ButtonStatus::Active, ButtonStatus::Hovered, ButtonStatus::Pressed,
                                      ButtonStatus::Disabled};
constexpr const char* kStatusNames[] = {"ativo", "sobre", "pressionado", "desativado"};

// Returns the text type and not a plain Element so that callers can still chain a width or an
// alignment. The same holds for heading.
gui::Text label(std::string s, float size = 12) {
  return gui::text(std::move(s)).size(size).font(gui::FontFamily::Monospace).color(Color::hex(0x8f8780));
}

gui::Text heading(std::string s) {
  return gui::text(std::move(s)).size(18).weight(gui::Weight::Semibold).color(Color::hex(0xf2efec));
}

// A button drawn with the look its style gives for one status.
Element look_tile(const ButtonLook& look) {
  // A real button would choose its look from its live status. Copying the fields into a plain
  // container freezes the look that was passed in.
  gui::ContainerLook c;
  c.background = look.background;
  c.text = look.text;
  c.border = look.border;
  c.shadow = look.shadow;
  c.snap = look.snap;
  // The fixed width of 120 matches the status names in the heading row, which keeps the columns
  // aligned. The style captures the look by value because it is called later, during layout or
  // drawing, when the argument may be gone.
  return gui::container(gui::text("Botão").size(13))
      .padding(Padding(8, 14))
      .width(Length::fixed(120))
      .align_x(gui::Align::Center)
      .style([c](const gui::Theme&) { return c; });
}

// A lighter tile under a picture so that its transparent parts show.
Element on_checker(Element e) { return gui::container(std::move(e)).padding(4).style(style::fill(Color::hex(0x3a3431))); }

// One row holds the name in 300 units and then four tiles of 120 with gaps of 10, which makes 300
// + 4 × 130 = 820 units, well inside the sheet.
Element button_row(const std::string& name, const gui::ButtonStyle& style) {
  gui::Flex r = gui::row({label(name).width(Length::fixed(300))}).spacing(10).align_items(gui::Align::Center);
  // The style is called here, once for each status, so the tiles hold finished looks.
  for (auto s : kStatuses) r.push(look_tile(style(*main_theme(), s)));
  return r;
}

// Every style is applied to the same 150 by 54 box with the same sample text, so differences
// between tiles come from the style alone. The caption has the width of the box and so does not
// widen its column.
Element container_tile(const std::string& name, const gui::ContainerStyle& style) {
  return gui::column({gui::container(gui::text("Aa").size(13))
                          .width(Length::fixed(150))
                          .height(Length::fixed(54))
                          .align_x(gui::Align::Center)
                          .align_y(gui::Align::Center)
                          .style(style),
                      label(name, 10).width(Length::fixed(150))})
      .spacing(4);
}

// Fills rows from left to right and leaves the last one short. With 38 items and 7 per row there
// are five full rows and one of 3. No items give an empty column. per_row must be above zero, or
// the index would never advance.
Element grid(std::vector<Element> items, std::size_t per_row, float spacing) {
  gui::Flex rows = gui::column().spacing(spacing);
  for (std::size_t i = 0; i < items.size(); i += per_row) {
    gui::Flex r = gui::row().spacing(spacing);
    for (std::size_t j = i; j < std::min(items.size(), i + per_row); ++j) r.push(items[j]);
    rows.push(r);
  }
  return rows;
}

Element buttons_section() {
  // Two end colours for the styles that blend or take a pair; the outline entry's name shows their
  // hex values.
  const Color a = Color::hex(0xf2efec), b = Color::hex(0x2a2623);
  // The names are plain text that repeats the arguments, so they have to be edited together with
  // the calls. Styles that take a progress value appear at 0 and 1, or at a point in between, to
  // show how the look changes.
  const std::vector<std::pair<std::string, gui::ButtonStyle>> styles = {
      {"primary_button", style::primary_button()},
      {"primary_button_small", style::primary_button_small()},
      {"tone_button(#fb7b28)", style::tone_button(Color::hex(0xfb7b28))},
      {"tone_button(#2fb67c)", style::tone_button(Color::hex(0x2fb67c))},
      {"pill_button(primária)", style::pill_button(true)},
      {"pill_button(secundária)", style::pill_button(false)},
      {"morph_button(u0 v1)", style::morph_button(a, b, 0, 1, 1, 1)},
      {"morph_button(u0.5 v1)", style::morph_button(a, b, 0.5f, 1, 1, 1)},
      {"morph_button(u1 v1)", style::morph_button(a, b, 1, 1, 1, 1)},
      {"morph_button(u1 v0)", style::morph_button(a, b, 1, 0, 1, 1)},
      {"secondary_button", style::secondary_button()},
      {"select_card(0)", style::select_card(0)},
      {"select_card(1)", style::select_card(1)},
      {"icon_button", style::icon_button()},
      {"outline_button_large", style::outline_button_large()},
      {"ghost_button", style::ghost_button()},
      {"danger_button", style::danger_button()},
      {"outline_button(#f2efec,#2a2623)", style::outline_button(a, b)},
      {"quiet_button", style::quiet_button()},
      {"list_row_button(0, sim)", style::list_row_button(0, true)},
      {"list_row_button(0.6, sim)", style::list_row_button(0.6f, true)},
      {"option_button(0, não)", style::option_button(0, false)},
      {"option_button(1, sim)", style::option_button(1, true)},
      {"segment_button(0)", style::segment_button(0)},
      {"segment_button(1)", style::segment_button(1)},
      {"bare_button", style::bare_button()},
      {"dismiss_button", style::dismiss_button()},
      {"muted_link_button", style::muted_link_button()},
      {"accent_link_button", style::accent_link_button()},
      {"fading_link_button(0.5)", style::fading_link_button(0.5f)},
  };
  // The blank space is as wide as the name column of the rows below, and the gap of 10 is the
  // same, so each status name stands above its tiles.
  gui::Flex head = gui::row({gui::Space(Length::fixed(300), Length::shrink())}).spacing(10);
  for (const char* n : kStatusNames) head.push(label(n).width(Length::fixed(120)).align_x(gui::Align::Center));
  gui::Flex col = gui::column({heading("Botões"), head}).spacing(8);
  for (const auto& [name, st] : styles) col.push(button_row(name, st));
  return col;
}

Element containers_section() {
  const Color accent = Color::hex(0xfb7b28);
  // As with the buttons, each caption is typed by hand beside its call. Container styles have no
  // status, so one tile is enough unless an argument changes the look, as for selection_card at 0
  // and 1.
  const std::vector<std::pair<std::string, gui::ContainerStyle>> styles = {
      {"window_fill", style::window_fill()},
      {"deep_fill", style::deep_fill()},
      {"divider_fill", style::divider_fill()},
      {"fill(#2fb67c)", style::fill(Color::hex(0x2fb67c))},
      {"scrim(0.6)", style::scrim(0.6f)},
      {"framed_panel", style::framed_panel()},
      {"label_chip", style::label_chip()},
      {"inset_panel", style::inset_panel()},
      {"card", style::card()},
      {"small_card", style::small_card()},
      {"round_card", style::round_card()},
      {"splash_frame", style::splash_frame()},
      {"preview_card", style::preview_card()},
      {"tinted_frame(#fb7b28)", style::tinted_frame(accent)},
      {"filled_frame", style::filled_frame(Color::hex(0x1c1a18), accent)},
      {"tint(#2fb67c)", style::tint(Color::hex(0x2fb67c))},
      {"tinted_box(#f0414a)", style::tinted_box(Color::hex(0xf0414a))},
      {"rounded_fill(#3a3431)", style::rounded_fill(Color::hex(0x3a3431))},
      {"fill_r9(#fea668)", style::fill_r9(Color::hex(0xfea668))},
      {"disc(#2b2522)", style::disc(Color::hex(0x2b2522))},
      {"pill_fill(#fb7b28)", style::pill_fill(accent)},
      {"dot(#fb7b28, 54)", style::dot(accent, 54)},
      {"avatar_disc(54)", style::avatar_disc(54)},
      {"dim_overlay(8)", style::dim_overlay(8)},
      {"scrim_rounded(8)", style::scrim_rounded(8)},
      {"glass_circle", style::glass_circle()},
      {"light_bar", style::light_bar()},
      {"highlight", style::highlight()},
      {"soft_pill", style::soft_pill()},
      {"chip", style::chip()},
      {"selection_card(0)", style::selection_card(0)},
      {"selection_card(1)", style::selection_card(1)},
      {"accent_frame(1)", style::accent_frame(1)},
      {"selected_option", style::selected_option()},
      {"option_outline", style::option_outline()},
      {"accent_fill_r4", style::accent_fill_r4()},
      {"accent_bar", style::accent_bar()},
      {"progress_track", style::progress_track()},
  };
  std::vector<Element> tiles;
  for (const auto& [name, st] : styles) tiles.push_back(container_tile(name, st));
  // Seven tiles of 150 with six gaps of 16 take 1146 units, which fits the sheet's width of 1480
  // less its padding.
  return gui::column({heading("Recipientes"), grid(tiles, 7, 16)}).spacing(10);
}

// Each icon appears three times: idle and hovered at its natural size, then enlarged, where
// details of the shape are easier to judge.
Element icons_section() {
  const std::vector<std::pair<std::string, gui::SvgHandle>> icons = {
      {"ICON_SOUND_OFF", ICON_SOUND_OFF}, {"ICON_SOUND_ON", ICON_SOUND_ON}, {"ICON_REFRESH", ICON_REFRESH},
      {"ICON_OPEN_EXTERNAL", ICON_OPEN_EXTERNAL}, {"ICON_BACK", ICON_BACK}, {"ICON_SETTINGS", ICON_SETTINGS},
      {"ICON_CHECK", ICON_CHECK},
  };
  std::vector<Element> tiles;
  for (const auto& [name, h] : icons) {
    // Sizes come from the drawing itself, so icons with different proportions are not stretched.
    const QSizeF box = h.natural_size();
    auto idle = gui::svg(h).width(Length::fixed(float(box.width()))).height(Length::fixed(float(box.height())))
                    .style(style::icon_tint(Color::hex(0xa39b94), Color::hex(0xf2efec)));
    // The status handed in by the toolkit is ignored and Hovered is passed on instead, because no
    // pointer ever rests on the sheet.
    auto lit = gui::svg(h).width(Length::fixed(float(box.width()))).height(Length::fixed(float(box.height())))
                   .style([](const gui::Theme& t, gui::SvgStatus) {
                     return style::icon_tint(Color::hex(0xa39b94), Color::hex(0xf2efec))(t, gui::SvgStatus::Hovered);
                   });
    // Both tints are the same colour, so the enlarged copy looks alike in either status.
    auto big = gui::svg(h).width(Length::fixed(float(box.width() * 3))).height(Length::fixed(float(box.height() * 3)))
                   .style(style::icon_tint(Color::hex(0xfb7b28), Color::hex(0xfb7b28)));
    tiles.push_back(gui::column({gui::row({on_checker(idle), on_checker(lit)}).spacing(6).align_items(gui::Align::Center),
                                 on_checker(big), label(name, 10)})
                        .spacing(6));
  }
  // accent_text is a text style, so its colour is taken out and wrapped in the look an SVG
  // expects. The sample text beneath uses the style directly, and the two colours should match.
  auto check = gui::svg(ICON_CHECK).width(Length::fixed(34)).height(Length::fixed(34)).style(
      [](const gui::Theme& t, gui::SvgStatus) { return gui::SvgLook{style::accent_text()(t).color}; });
  tiles.push_back(gui::column({on_checker(check), label("accent_text", 10),
                               gui::text("Texto de destaque").size(14).style(style::accent_text())})
                      .spacing(6));
  // The seven icons and the accent tile make eight, exactly one row.
  return gui::column({heading("Ícones"), grid(tiles, 8, 18)}).spacing(10);
}

Element images_section() {
  // The height is the width times aspect, so aspect is height over width. For the labelled 640×464
  // that is 0.725, and a width of 320 gives a height of 232, half the original in both directions.
  const Logo& logo = LOGO;
  return gui::column({heading("Imagens"),
                      gui::row({gui::column({gui::image(STARTUP_GLOW), label("STARTUP_GLOW 280×190", 10)}).spacing(4),
                                gui::column({gui::image(ROUND_GLOW), label("ROUND_GLOW 256×256", 10)}).spacing(4),
                                gui::column({on_checker(gui::image(logo.image).width(Length::fixed(320)).height(
                                                 Length::fixed(320 * logo.aspect))),
                                             label("LOGO 640×464 (metade)", 10)})
                                    .spacing(4),
                                gui::column({on_checker(gui::image(MASCOT_HEAD)),
                                             on_checker(gui::image(MASCOT_HEAD).width(Length::fixed(88)).height(Length::fixed(88))),
                                             label("MASCOT_HEAD 128 / 88", 10)})
                                    .spacing(4)})
                          .spacing(24)})
      .spacing(10);
}

// Shows the helper widgets with fixed arguments. Those that can be pressed need a message, and an
// empty string will do because the sheet is only drawn and no message is ever handled.
Element helpers_section() {
  const Color green = Color::hex(0x2fb67c);
  return gui::column(
             {heading("Auxiliares"),
              gui::row({muted_text("muted_text"), caption_text("CAPTION_TEXT"), section_label("720p30"),
                        tinted_message("tinted_message", green), avatar("Ana Maria", 32, 12), avatar("ß", 28, 11),
                        dot(Color::hex(0xfb7b28), 8), pill_button("Fechar", std::string(), false),
                        pill_button("Tentar de novo", std::string(), true),
                        accented(gui::button(gui::text("Aceitar").size(13)).on_press(std::string())),
                        ui::icon(ICON_SETTINGS, 30, Color::hex(0xa39b94), Color::hex(0xf2efec))})
                  .spacing(14)
                  .align_items(gui::Align::Center),
              gui::row({gui::container(notice("Não foi possível entrar: tempo esgotado", std::string()))
                            .width(Length::fixed(420)),
                        gui::container(gui::column({toggle_row("Transmitir som (0)", std::string(), 0),
                                                    toggle_row("Transmitir som (0.5)", std::string(), 0.5f),
                                                    toggle_row("Transmitir som (1)", std::string(), 1),
                                                    toggle_row("Desativado (1)", std::nullopt, 1)})
                                           .spacing(8))
                            .width(Length::fixed(260)),
                        gui::container(gui::column({divider(), muted_text(truncate("um título longo demais para caber", 20)),
                                                    reveal(muted_text("reveal 0.5"), 0.5f, 6)})
                                           .spacing(8))
                            .width(Length::fixed(260))})
                  .spacing(24)})
      .spacing(10);
}

}  // namespace

// Lays the sheet out twice, first to learn its height and then at exactly that height. The scale
// reaches only the final render, so the arrangement is the same at every scale.
QImage render_contact_sheet(float scale) {
  const Element sheet = gui::container(gui::column({buttons_section(), containers_section(), icons_section(),
                                                    images_section(), helpers_section()})
                                           .spacing(28))
                            .padding(24);
  gui::Ui ui(main_theme());
  // The height of 20000 is just generous room for measuring; the sections together have to stay
  // below it.
  ui.update(sheet, {1480, 20000});
  const QSizeF size = ui.layout().bounds.size();
  // Without this second pass the image would keep the measuring height and be mostly empty below
  // the last section.
  ui.update(sheet, {1480, size.height()});
  return ui.render(scale);
}

}  // namespace dc::ui
