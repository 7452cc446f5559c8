// Runs the GUI application on the calling (main) thread until it ends.
#pragma once

#include "app/expected.h"

#include <string>

namespace dc::ui {

struct RunError {
  enum class Kind { Executor, Window, Graphics };
  Kind kind;
  std::string message;
  // Debugging form, for instance: Graphics("…").
  std::string debug() const;
};

// Sends the toolkit's own messages into the logger, under "qt.<category>" targets.
void route_toolkit_messages();

// Sets up the toolkit (text size 16, antialiasing) and runs the application.
// DESK_CAST_UI_EXIT_AFTER_MS (tests) closes it after that many milliseconds.
Expected<void, RunError> run();

}  // namespace dc::ui
