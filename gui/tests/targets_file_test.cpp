// The press targets written for tests that drive the program with real input: each rectangle's centre
// must land on the button it names, wherever layout, scrolling, clipping and floating layers put it.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "gui/targets_file.h"
#include "gui/tests/qt_app.h"
#include "gui/ui.h"

namespace dc::gui {
namespace {

ThemeRef test_theme() {
  return std::make_shared<Theme>("t", Palette{Color::hex(0x000000), Color::hex(0xffffff), Color::hex(0xff0000),
                                              Color::hex(0x00ff00), Color::hex(0xffff00), Color::hex(0xff00ff)});
}

Button labelled(const std::string& label, std::optional<std::string> message) {
  auto b = button(container(text(label)).width(Length::fixed(120)).height(Length::fixed(30)));
  if (message) b.on_press(*message);
  return b;
}

struct Entry {
  std::string label;
  bool enabled;
  QRectF rect;
};

std::vector<Entry> entries(const Ui& ui) {
  const QJsonObject doc =
      QJsonDocument::fromJson(QByteArray::fromStdString(targets_document("Janela", 7, QSize(400, 300), ui.targets())))
          .object();
  EXPECT_EQ(doc["title"].toString(), "Janela");
  EXPECT_EQ(doc["native_id"].toString(), "7");
  std::vector<Entry> out;
  for (const auto& v : doc["targets"].toArray()) {
    const QJsonObject t = v.toObject();
    if (t["kind"].toString() != "button") continue;  // the list's scrollbar
    QStringList texts;
    for (const auto& s : t["texts"].toArray()) texts << s.toString();
    out.push_back({texts.join(" / ").toStdString(), t["enabled"].toBool(),
                   QRectF(t["x"].toDouble(), t["y"].toDouble(), t["width"].toDouble(), t["height"].toDouble())});
  }
  return out;
}

std::optional<std::string> click(Ui& ui, QPointF p) {
  ui.pointer_moved(p);
  ui.pressed(p);
  auto ms = ui.released(p);
  if (ms.empty()) return std::nullopt;
  return std::any_cast<std::string>(ms.front());
}

TEST(TargetsFile, EveryRectangleLandsOnTheButtonItNames) {
  testing::qt_app();
  Ui ui(test_theme());
  auto two_texts = button(row({text("Dois"), text("textos")}).spacing(4)).on_press(std::string("dois"));
  auto list = scrollable(column({labelled("Rolado 1", "r1"), labelled("Rolado 2", "r2"), labelled("Rolado 3", "r3"),
                                 labelled("Rolado 4", "r4")}))
                  .id("lista")
                  .height(Length::fixed(70));
  auto root = [&] {
    return row({column({labelled("Primeiro", "primeiro"), two_texts, labelled("Desligado", std::nullopt), list})
                    .spacing(10),
                floating(labelled("Ampliado", "ampliado")).scale(1.5f).translate(QPointF(20, 40))})
        .spacing(20);
  };
  ui.update(root(), {400, 300});
  ui.wheel({10, 150}, 30);  // over the list: its first and third entries show in part, its last not at all
  ui.update(root(), {400, 300});

  const auto found = entries(ui);
  // Label, enabled, message of a click at the centre; entries scrolled out of view are left out.
  const std::vector<std::tuple<std::string, bool, std::optional<std::string>>> want = {
      {"Primeiro", true, "primeiro"},   {"Dois / textos", true, "dois"},  {"Desligado", false, std::nullopt},
      {"Rolado 1", true, "r1"},         {"Rolado 2", true, "r2"},         {"Rolado 3", true, "r3"},
      {"Ampliado", true, "ampliado"},
  };
  ASSERT_EQ(found.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [label, enabled, message] = want[i];
    SCOPED_TRACE(label);
    EXPECT_EQ(found[i].label, label);
    EXPECT_EQ(found[i].enabled, enabled);
    EXPECT_EQ(click(ui, found[i].rect.center()), message);
    ASSERT_TRUE(QRectF(0, 0, 400, 300).contains(found[i].rect));
  }
  // Entries partly scrolled out are cut to what shows; the scaled one is as large as drawn.
  EXPECT_LT(found[3].rect.height(), 40);
  EXPECT_LT(found[5].rect.height(), 40);
  EXPECT_GT(found[6].rect.width(), 130 * 1.4);
}

}  // namespace
}  // namespace dc::gui
