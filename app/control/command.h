// What an update asks the shell to do, as data: nothing, a task, a batch, a chain or a window action.
#pragma once

#include "app/control/messages.h"
#include "app/control/types.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dc::control {

// Given to a running task by the shell; callable from the task's thread.
class TaskContext {
 public:
  virtual ~TaskContext() = default;
  // Delivers one message to the main thread (in order); dropped once the application exits.
  virtual void send(Message m) = 0;
  // True once the shell exits.
  virtual bool cancelled() const = 0;
};

// A unit of work the shell runs on its blocking pool. `label` names it for logs and tests.
struct Task {
  std::string label;
  std::function<void(TaskContext&)> run;
  // Teardown work (dropping a capture): still run when the shell exits before it started.
  bool at_exit = false;
};

// Window settings for opening a window.
struct WindowSettings {
  float width = 0, height = 0;
  float min_width = 0, min_height = 0;
  std::optional<float> x, y;  // absent: centred
  bool maximized = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  std::string title = "Lumora Stream";
  std::optional<Image> icon;  // 128 × 128 RGBA; none: no icon
};

namespace action {
struct WriteClipboard { std::string text; };
struct Exit {};
struct CloseWindow { WindowId window = 0; };
struct QueryMaximized { WindowId window = 0; std::function<Message(bool)> then; };
struct QueryScale { WindowId window = 0; std::function<Message(double)> then; };
// Opens a window under an id chosen beforehand; `then` (optional) becomes a message once it exists.
struct OpenWindow { WindowId window = 0; WindowSettings settings; std::function<std::optional<Message>()> then; };
struct RequestAttention { WindowId window = 0; };
}  // namespace action

using Action = std::variant<action::WriteClipboard, action::Exit, action::CloseWindow, action::QueryMaximized,
                            action::QueryScale, action::OpenWindow, action::RequestAttention>;

struct Command;
// Run together.
struct Batch { std::vector<Command> items; };
// Each item starts once the previous one has finished.
struct Chain { std::vector<Command> items; };

struct Command {
  std::variant<std::monostate, Task, Batch, Chain, Action> value;

  Command() = default;
  Command(Task t) : value(std::move(t)) {}      // NOLINT(runtime/explicit)
  Command(Action a) : value(std::move(a)) {}    // NOLINT(runtime/explicit)
  Command(Batch b) : value(std::move(b)) {}     // NOLINT(runtime/explicit)
  Command(Chain c) : value(std::move(c)) {}     // NOLINT(runtime/explicit)

  bool none() const { return std::holds_alternative<std::monostate>(value); }

  // A batch of the commands that are not none; one command is returned as it is.
  static Command batch(std::vector<Command> items);
  // A chain of the commands that are not none.
  static Command chain(std::vector<Command> items);
  static Command exit() { return Action{action::Exit{}}; }
  static Command clipboard(std::string text) { return Action{action::WriteClipboard{std::move(text)}}; }
  // A task on the blocking pool whose result (if any) becomes a message.
  static Command task(std::string label, std::function<std::optional<Message>()> fn, bool at_exit = false);
};

// A readable outline: "task:list_sources", "exit", "clipboard:<text>", "batch(...)", "chain(a, b)"…
std::string describe(const Command& c);
// Every task and action in the order they appear.
std::vector<const Task*> tasks_of(const Command& c);
std::vector<const Action*> actions_of(const Command& c);

}  // namespace dc::control
