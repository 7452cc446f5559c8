// Widget helpers: the pure functions on the given cases and the switch, notice and reveal widgets.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app/views/helpers.h"
#include "app/views/style.h"
#include "gui/ui.h"

namespace dc::ui {
namespace {

using namespace std::chrono_literals;

// Made on the first call and left allocated until the process ends. Qt keeps references to argc
// and argv, so they are static and outlive this call.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "app_views_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = new QGuiApplication(argc, argv);
  return *a;
}

TEST(Helpers, Truncate) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // The limit counts characters, not UTF-8 bytes: "éééé" is 8 bytes long but fits a limit of 4. A
  // text that is too long keeps max - 1 characters and spends the last on the ellipsis, so at a
  // limit of 1 only the ellipsis is left.
  const Case cases[] = {
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd…"},
      {"", 3, ""},
      {"éééé", 4, "éééé"},
      {"ééééé", 4, "ééé…"},
      {"a😀b😀c", 4, "a😀b…"},
      {"😀😀", 1, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(Helpers, Initials) {
  // Takes the first letter or digit of up to two words, in upper case. Symbols are passed over,
  // inside a word too, so "©opyright x" gives "OX"; "?" stands for no usable character.
  // Upper-casing can lengthen the text, as ß becomes SS, or leave it alone, as with ª.
  const std::pair<std::string, std::string> cases[] = {
      {"ana maria souza", "AM"}, {"-- bob", "B"},      {"", "?"},           {"  !! ?? ", "?"},
      {"12 macacos", "1M"},      {"ß", "SS"},          {"élise  ñoño", "ÉÑ"}, {"x", "X"},
      {"(ana) (bia)", "AB"},     {"©opyright x", "OX"}, {"© x", "X"}, {"ªb", "ª"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(initials(in), want) << in;
}

TEST(Helpers, WindowLabel) {
  EXPECT_EQ(window_label("Calculadora", "ApplicationFrameHost.EXE"), "Calculadora");
  EXPECT_EQ(window_label("Calculadora", "applicationframehost.exe"), "Calculadora");
  EXPECT_EQ(window_label("Editor", "code.exe"), "code.exe");
  EXPECT_EQ(window_label("X", "notapplicationframehost.exe"), "notapplicationframehost.exe");
  struct Row {
    std::string title, subtitle;
  };
  EXPECT_EQ(window_label(Row{"T", "firefox"}), "firefox");
}

TEST(Helpers, VisibleViewerCount) {
  EXPECT_EQ(visible_viewer_count(nullptr, {"a"}), 0u);
  const std::vector<std::string> ids = {"guest-r1", "guest-r2", "host-cam", "r1", "guest-"};
  EXPECT_EQ(visible_viewer_count(&ids, {}), 5u);
  EXPECT_EQ(visible_viewer_count(&ids, {"r1"}), 4u);
  // A viewer is left out when its id is "guest-" followed by a listed id. guest-r1, guest-r2 and,
  // through the empty id, the bare "guest-" drop out; host-cam and the plain r1 stay, which makes
  // 5 - 3 = 2.
  EXPECT_EQ(visible_viewer_count(&ids, {"r1", "r2", "cam", ""}), 2u);
}

TEST(Helpers, ListEntryMotion) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  auto at = [&](double s, std::size_t i) {
    return list_entry_motion(t0, t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)), i);
  };
  EXPECT_EQ(list_entry_motion(std::nullopt, t0, 3).opacity, 1);
  EXPECT_EQ(list_entry_motion(std::nullopt, t0, 3).offset, 0);
  EXPECT_NEAR(at(0.0, 0).opacity, 1, 1e-6);
  EXPECT_NEAR(at(0.04, 0).opacity, 0.75, 1e-6);
  EXPECT_NEAR(at(0.085, 0).opacity, 0, 1e-6);
  EXPECT_EQ(at(0.05, 0).offset, 0);
  // Index 3 stays hidden and 4 px off through 164 ms. Its opacity then reaches 1 by 345 ms while
  // the offset still runs until 385 ms, so at 380 ms the row is opaque but not yet at rest.
  for (double s : {0.09, 0.12, 0.164}) {
    EXPECT_NEAR(at(s, 3).opacity, 0, 1e-6) << s;
    EXPECT_NEAR(at(s, 3).offset, 4, 1e-6) << s;
  }
  EXPECT_LT(at(0.3, 3).opacity, 1);
  EXPECT_NEAR(at(0.345, 3).opacity, 1, 1e-5);
  EXPECT_GT(at(0.38, 3).offset, 0);
  EXPECT_NEAR(at(0.385, 3).offset, 0, 1e-5);
  EXPECT_EQ(at(2.0, 3).opacity, 1);
  EXPECT_EQ(at(2.0, 3).offset, 0);
}

// Renders an element on the main theme; returns the UI for probing.
gui::Ui& render(gui::Element e, QSizeF size) {
  // One static UI serves every caller, so the references returned here are all to the same object.
  // A later render() replaces the shown element; read the layout and pixels before calling it
  // again.
  static gui::Ui ui(main_theme());
  app();
  ui.update(std::move(e), size);
  return ui;
}

TEST(Helpers, ToggleRowKnobAndColours) {
  app();
  // At progress 0.5 the knob sits 7 px from the left padding: 2 + 7 = 9.
  const auto layout = gui::layout_element(toggle_row("Som", std::string("t"), 0.5f), gui::Limits{{0, 0}, {300, 100}});
  const auto& track = layout.children[0].children[0];
  EXPECT_EQ(track.bounds.size(), QSizeF(34, 20));
  EXPECT_NEAR(track.children[0].children[1].bounds.x() - track.bounds.x(), 9, 1e-4);
  EXPECT_EQ(layout.bounds.width(), 300);  // width fill

  auto& ui = render(gui::column({toggle_row("Som", std::string("on"), 1.0f), toggle_row("Som", std::nullopt, 1.0f)}), {200, 60});
  // For the probes below, x = 4 is on the track to the left of the knob and x = 24 on the knob; y
  // = 10 is in the first row and y = 30 in the second.
  const QImage img = ui.render();
  // The enabled track reaches #fb7b28; without a message it stops at about #7c411b and the knob is dimmer.
  EXPECT_EQ(img.pixelColor(4, 10), QColor(0xfb, 0x7b, 0x28));
  EXPECT_EQ(img.pixelColor(4, 30), QColor(0x7c, 0x41, 0x1b));
  EXPECT_EQ(img.pixelColor(24, 10), QColor(0xf2, 0xef, 0xec));
  EXPECT_EQ(img.pixelColor(24, 30), QColor(0xa3, 0x9b, 0x94));
  // Only the enabled switch emits.
  ui.pressed({100, 10});
  // A click is a press and a release at the same point, and released() returns the messages it
  // caused. x = 100 is past the 34 px track, so the rest of the row works as part of the switch.
  EXPECT_EQ(ui.released({100, 10}).size(), 1u);
  ui.pressed({100, 30});
  EXPECT_TRUE(ui.released({100, 30}).empty());
}

TEST(Helpers, RevealCoversAndUncovers) {
  auto content = gui::container().width(gui::Length::fixed(40)).height(gui::Length::fixed(40)).style(style::fill(gui::Color::hex(0xffffff)));
  EXPECT_EQ(render(reveal(content, 1, 0), {40, 40}).render().pixelColor(20, 20), QColor(255, 255, 255));
  EXPECT_EQ(render(reveal(content, 0, 0), {40, 40}).render().pixelColor(20, 20), QColor(0x0f, 0x0e, 0x0d));
  EXPECT_EQ(render(reveal(content, 7, 0), {40, 40}).render().pixelColor(20, 20), QColor(255, 255, 255));
  // Moved right by 10: the window background shows at the left, layout unchanged.
  auto& ui = render(reveal(content, 1, 10), {40, 40});
  EXPECT_EQ(ui.layout().bounds, QRectF(0, 0, 40, 40));
  EXPECT_EQ(ui.render().pixelColor(5, 20), QColor(0x14, 0x12, 0x11));
}

TEST(Helpers, NoticeEmitsItsDismissal) {
  auto& ui = render(notice("Falhou", std::string("dismiss")), {300, 80});
  const auto& l = ui.layout();
  // Padding 12 inside the tinted box; the close button is the last thing on the row.
  const auto& close = l.children[0].children[1];
  EXPECT_NEAR(l.children[0].bounds.x(), 12, 1e-4);
  ui.pressed(close.bounds.center());
  const auto out = ui.released(close.bounds.center());
  ASSERT_EQ(out.size(), 1u);
  // any_cast needs the exact stored type, which is why the test passes a std::string and not a
  // literal.
  EXPECT_EQ(std::any_cast<std::string>(out[0]), "dismiss");
}

TEST(Helpers, AvatarSectionLabelAndIconSizes) {
  app();
  const auto av = gui::layout_element(avatar("ana maria", 32, 12), gui::Limits{{0, 0}, {300, 300}});
  EXPECT_EQ(av.bounds.size(), QSizeF(32, 32));
  EXPECT_NEAR(av.children[0].bounds.center().x(), 16, 0.5);
  const auto label = gui::layout_element(section_label("720p30"), gui::Limits{{0, 0}, {300, 300}});
  // One line of 12 px text at a line height of 1.3 is 15.6 px; 5 px of padding above and below
  // make 25.6.
  EXPECT_NEAR(label.bounds.height(), 12 * 1.3 + 10, 1e-4);
  EXPECT_EQ(label.children[0].bounds.topLeft(), QPointF(10, 5));
  EXPECT_EQ(gui::layout_element(divider(), gui::Limits{{0, 0}, {300, 300}}).bounds.size(), QSizeF(300, 1));
  EXPECT_EQ(gui::layout_element(dot(gui::Color::hex(0), 8), gui::Limits{{0, 0}, {300, 300}}).bounds.size(), QSizeF(8, 8));
}

}  // namespace
}  // namespace dc::ui
