// One offscreen QGuiApplication for the tests of a binary.
#pragma once

#include <QGuiApplication>

#include <cstdlib>

namespace dc::gui::testing {

inline QGuiApplication& qt_app() {
  static int argc = 1;
  static char name[] = "gui_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

}  // namespace dc::gui::testing
