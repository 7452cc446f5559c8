// Reading a laid-out element tree in tests: every widget with its bounds in window coordinates (scroll
// offsets and floating layers left out), texts and buttons found by their content.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/control/messages.h"
#include "gui/ui.h"

namespace dc::ui::tree {

struct Node {
  const gui::Widget* widget = nullptr;
  QRectF rect;
  int parent = -1;
};

inline void walk(const gui::Element& e, const gui::Layout& l, int parent, std::vector<Node>& out,
                 std::vector<gui::Element>& keep) {
  const gui::Widget* w = &*e;
  const int self = int(out.size());
  out.push_back({w, l.bounds, parent});
  auto one = [&](const gui::Element& c) {
    if (!l.children.empty()) walk(c, l.children[0], self, out, keep);
  };
  if (auto* f = dynamic_cast<const gui::Flex*>(w)) {
    for (std::size_t i = 0; i < f->items.size() && i < l.children.size(); ++i) walk(f->items[i], l.children[i], self, out, keep);
  } else if (auto* s = dynamic_cast<const gui::Stack*>(w)) {
    for (std::size_t i = 0; i < s->layers.size() && i < l.children.size(); ++i) walk(s->layers[i], l.children[i], self, out, keep);
  } else if (auto* c = dynamic_cast<const gui::Container*>(w)) {
    one(c->content);
  } else if (auto* b = dynamic_cast<const gui::Button*>(w)) {
    one(b->content);
  } else if (auto* sc = dynamic_cast<const gui::Scrollable*>(w)) {
    one(sc->content);
  } else if (auto* t = dynamic_cast<const gui::Tooltip*>(w)) {
    one(t->content);
  } else if (auto* fl = dynamic_cast<const gui::Float*>(w)) {
    one(fl->content);
  } else if (auto* se = dynamic_cast<const gui::Sensor*>(w)) {
    one(se->content);
  } else if (auto* m = dynamic_cast<const gui::MouseArea*>(w)) {
    one(m->content);
  } else if (auto* r = dynamic_cast<const gui::Responsive*>(w)) {
    // Built again at the size it was given, as its layout does.
    keep.push_back(r->build(l.bounds.size()));
    const gui::Element built = keep.back();
    gui::Layout bl = gui::layout_element(built, gui::Limits{{0, 0}, l.bounds.size()});
    bl.move_by(l.bounds.topLeft());
    walk(built, bl, self, out, keep);
  }
}

class Tree {
 public:
  Tree(const gui::Element& root, const gui::Layout& layout) { walk(root, layout, -1, nodes_, keep_); }
  const std::vector<Node>& nodes() const { return nodes_; }

  template <class W>
  std::vector<const Node*> all() const {
    std::vector<const Node*> out;
    for (const auto& n : nodes_)
      if (dynamic_cast<const W*>(n.widget)) out.push_back(&n);
    return out;
  }
  // Texts with exactly this content, in tree order.
  std::vector<const Node*> texts(const std::string& content) const {
    std::vector<const Node*> out;
    for (const auto* n : all<gui::Text>())
      if (static_cast<const gui::Text*>(n->widget)->content == content) out.push_back(n);
    return out;
  }
  const gui::Text* text(const std::string& content) const {
    auto t = texts(content);
    return t.empty() ? nullptr : static_cast<const gui::Text*>(t.front()->widget);
  }
  bool has_text(const std::string& content) const { return !texts(content).empty(); }
  // The nearest button holding a text with this content.
  const Node* button(const std::string& label) const {
    auto t = texts(label);
    if (t.empty()) return nullptr;
    for (int i = t.front()->parent; i >= 0; i = nodes_[std::size_t(i)].parent)
      if (dynamic_cast<const gui::Button*>(nodes_[std::size_t(i)].widget)) return &nodes_[std::size_t(i)];
    return nullptr;
  }
  // The control message of that button, none when it is disabled (or missing).
  std::optional<control::Message> message(const std::string& label) const {
    const Node* b = button(label);
    if (!b) return std::nullopt;
    const auto& m = static_cast<const gui::Button*>(b->widget)->message;
    if (!m) return std::nullopt;
    if (auto* cm = std::any_cast<control::Message>(&*m)) return *cm;
    return std::nullopt;
  }
  const Node* parent(const Node* n) const { return n->parent < 0 ? nullptr : &nodes_[std::size_t(n->parent)]; }

 private:
  std::vector<Node> nodes_;
  std::vector<gui::Element> keep_;  // contents built for responsive widgets
};

}  // namespace dc::ui::tree
