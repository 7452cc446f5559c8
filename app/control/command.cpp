/*
 * Builds command trees, prints them as text and lists their leaves. The builders drop empty
 * commands and unwrap single ones, so a caller can pass optional parts without checking them.
 * describe and collect walk the same variant recursively through batches and chains, one producing
 * an outline and the other pointers into the tree.
 */
#include "app/control/command.h"

namespace dc::control {
namespace {

// Merges several lambdas into one visitor. Where no generic lambda is used, a new variant
// alternative without its own case fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::vector<Command> without_none(std::vector<Command> items) {
  std::vector<Command> out;
  for (auto& c : items)
    if (!c.none()) out.push_back(std::move(c));
  return out;
}

// An empty string marks the first item; this works because describe returns text for every kind of
// command, "none" included.
std::string join(const std::vector<Command>& items) {
  std::string out;
  for (const auto& c : items) {
    if (!out.empty()) out += ", ";
    out += describe(c);
  }
  return out;
}

// Walks depth first in item order, and a null list means that kind is not wanted. For
// batch(task:a, chain(exit, task:b)) the tasks are a, b and the actions are exit.
void collect(const Command& c, std::vector<const Task*>* tasks, std::vector<const Action*>* actions) {
  std::visit(Overloaded{
                 [](const std::monostate&) {},
                 [&](const Task& t) {
                   if (tasks) tasks->push_back(&t);
                 },
                 [&](const Action& a) {
                   if (actions) actions->push_back(&a);
                 },
                 [&](const Batch& b) {
                   for (const auto& i : b.items) collect(i, tasks, actions);
                 },
                 [&](const Chain& ch) {
                   for (const auto& i : ch.items) collect(i, tasks, actions);
                 },
             },
             c.value);
}

}  // namespace

// A single survivor is returned bare: a none and a task x give "task:x", not "batch(task:x)". With
// no survivors the result is none, which an enclosing batch or chain drops in turn. Nested batches
// are kept as they are.
Command Command::batch(std::vector<Command> items) {
  items = without_none(std::move(items));
  if (items.empty()) return {};
  if (items.size() == 1) return std::move(items.front());
  return Batch{std::move(items)};
}

// Order is kept when none items are dropped, so the next real item follows directly on the one
// before the gap.
Command Command::chain(std::vector<Command> items) {
  items = without_none(std::move(items));
  if (items.empty()) return {};
  if (items.size() == 1) return std::move(items.front());
  return Chain{std::move(items)};
}

// Wraps a function that knows nothing of the TaskContext; an empty result sends no message at all.
Command Command::task(std::string label, std::function<std::optional<Message>()> fn, bool at_exit) {
  return Task{std::move(label),
              [fn = std::move(fn)](TaskContext& ctx) {
                if (auto m = fn()) ctx.send(std::move(*m));
              },
              at_exit};
}

std::string describe(const Command& c) {
  return std::visit(
      Overloaded{
          [](const std::monostate&) -> std::string { return "none"; },
          [](const Task& t) -> std::string { return "task:" + t.label; },
          [](const Batch& b) -> std::string { return "batch(" + join(b.items) + ")"; },
          [](const Chain& ch) -> std::string { return "chain(" + join(ch.items) + ")"; },
          [](const Action& a) -> std::string {
            return std::visit(Overloaded{
                                  [](const action::WriteClipboard& w) -> std::string { return "clipboard:" + w.text; },
                                  [](const action::Exit&) -> std::string { return "exit"; },
                                  [](const action::CloseWindow& w) -> std::string {
                                    return "close_window:" + std::to_string(w.window);
                                  },
                                  [](const action::QueryMaximized& w) -> std::string {
                                    return "query_maximized:" + std::to_string(w.window);
                                  },
                                  [](const action::QueryScale& w) -> std::string {
                                    return "query_scale:" + std::to_string(w.window);
                                  },
                                  [](const action::OpenWindow& w) -> std::string {
                                    return "open_window:" + std::to_string(w.window);
                                  },
                                  [](const action::RequestAttention& w) -> std::string {
                                    return "attention:" + std::to_string(w.window);
                                  },
                              },
                              a);
          },
      },
      c.value);
}

// The pointers refer into c, so they are valid while c is alive and unchanged. Passing a temporary
// leaves them dangling.
std::vector<const Task*> tasks_of(const Command& c) {
  std::vector<const Task*> out;
  collect(c, &out, nullptr);
  return out;
}

std::vector<const Action*> actions_of(const Command& c) {
  std::vector<const Action*> out;
  collect(c, nullptr, &out);
  return out;
}

}  // namespace dc::control
