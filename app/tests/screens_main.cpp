// Writes a PNG of every screen and state of the fixtures into a folder (scripts/screens).
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <filesystem>

#include "app/tests/screens_fixture.h"

int main(int argc, char** argv) {
  QGuiApplication qt(argc, argv);
  const std::filesystem::path out = argc > 1 ? argv[1] : "build/screens";
  const float scale = argc > 2 ? std::strtof(argv[2], nullptr) : 1.0f;
  std::filesystem::create_directories(out);
  for (const auto& shot : dc::ui::fixture::shots()) {
    auto drawn = dc::ui::fixture::draw(shot.make(), shot.startup_window, dc::ui::fixture::window_size(shot.startup_window));
    QImage img = drawn.ui->render(scale);
    if (shot.startup_window) {
      // The start-up window is transparent: show it over a desktop-like grey.
      QImage under(img.size(), QImage::Format_ARGB32_Premultiplied);
      under.fill(QColor(0x50, 0x55, 0x5c));
      QPainter p(&under);
      p.drawImage(0, 0, img);
      p.end();
      img = under;
    }
    const auto path = out / (shot.name + ".png");
    if (!img.save(QString::fromStdString(path.string()))) {
      std::fprintf(stderr, "não foi possível gravar %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
