// Writes the contact sheet: contact_sheet OUTPUT.png [scale]
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

#include "app/tests/contact_sheet.h"

// Renders the contact sheet, offscreen by default, and saves it to the given path; exit status 2
// means a missing argument, 1 a failed save.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: %s SAIDA.png [escala]\n", argv[0]);
    return 2;
  }
  // Must come before the application is built, which reads it; the final 0 keeps a platform
  // already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  const float scale = argc > 2 ? std::strtof(argv[2], nullptr) : 1.0f;
  const QImage img = dc::ui::render_contact_sheet(scale > 0 ? scale : 1.0f);
  if (!img.save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "não foi possível gravar %s\n", argv[1]);
    return 1;
  }
  return 0;
}
