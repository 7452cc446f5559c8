/*
 * Publishes what can be pressed in each window as a JSON file, if an environment variable names a
 * folder for it. report_targets() is the entry point: it builds the document from the Ui's current
 * targets, compares it with the last one written for that window and replaces the file when they
 * differ. The remembered documents live in a static map without a lock, so calls must stay on the
 * GUI thread. When a window is destroyed, its entry and file go too.
 */
#include "gui/targets_file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace dc::gui {
namespace {

// Collects texts depth first, in child order. A widget kind without a branch here adds nothing, so
// a new wrapper needs its own branch for its texts to be found.
void texts_in(const Element& e, std::vector<std::string>& out) {
  const Widget* w = &*e;
  if (auto* t = dynamic_cast<const Text*>(w)) {
    if (!t->content.empty()) out.push_back(t->content);
  } else if (auto* f = dynamic_cast<const Flex*>(w)) {
    for (const auto& c : f->items) texts_in(c, out);
  } else if (auto* s = dynamic_cast<const Stack*>(w)) {
    for (const auto& c : s->layers) texts_in(c, out);
  } else if (auto* c = dynamic_cast<const Container*>(w)) {
    texts_in(c->content, out);
  } else if (auto* b = dynamic_cast<const Button*>(w)) {
    texts_in(b->content, out);
  } else if (auto* sc = dynamic_cast<const Scrollable*>(w)) {
    texts_in(sc->content, out);
  } else if (auto* tt = dynamic_cast<const Tooltip*>(w)) {
    texts_in(tt->content, out);
  } else if (auto* fl = dynamic_cast<const Float*>(w)) {
    texts_in(fl->content, out);
  } else if (auto* se = dynamic_cast<const Sensor*>(w)) {
    texts_in(se->content, out);
  } else if (auto* m = dynamic_cast<const MouseArea*>(w)) {
    texts_in(m->content, out);
  }
}

}  // namespace

const std::optional<std::string>& targets_folder() {
  // Read once, on the first call; later changes to the environment have no effect. An empty value
  // counts as unset.
  static const std::optional<std::string> folder = []() -> std::optional<std::string> {
    const char* v = std::getenv("DC_GUI_TARGETS");
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  }();
  return folder;
}

std::string targets_document(const std::string& title, unsigned long long native_id, QSize size,
                             const std::vector<Target>& targets) {
  QJsonArray list;
  for (const auto& t : targets) {
    if (!t.takes_press) continue;
    // Maps to window coordinates and keeps the visible part: a button 100 tall with 30 inside the
    // clip is listed as 30 tall. One wholly outside is dropped below.
    const QRectF r = t.transform.mapRect(t.rect).intersected(t.clip);
    if (r.isEmpty()) continue;
    std::vector<std::string> texts;
    bool enabled = true;
    if (t.kind == Target::Kind::Button) {
      // The unchecked cast relies on kind matching the widget's real type.
      const auto* b = static_cast<const Button*>(t.widget);
      texts_in(b->content, texts);
      // A button without a message has nothing to send, so it is listed as disabled.
      enabled = b->message.has_value();
    } else if (t.kind == Target::Kind::MouseArea) {
      texts_in(static_cast<const MouseArea*>(t.widget)->content, texts);
    }
    QJsonArray labels;
    for (const auto& s : texts) labels.append(QString::fromStdString(s));
    const char* kind = t.kind == Target::Kind::Button ? "button" : t.kind == Target::Kind::MouseArea ? "area" : "scrollbar";
    list.append(QJsonObject{{"kind", kind},
                            {"texts", labels},
                            {"enabled", enabled},
                            {"x", r.x()},
                            {"y", r.y()},
                            {"width", r.width()},
                            {"height", r.height()}});
  }
  // The id is stored as text because JSON readers commonly use doubles, which are exact only up to
  // 2^53.
  QJsonObject doc{{"title", QString::fromStdString(title)},
                  {"native_id", QString::number(native_id)},
                  {"width", size.width()},
                  {"height", size.height()},
                  {"targets", list}};
  return QJsonDocument(doc).toJson(QJsonDocument::Indented).toStdString();
}

namespace {

// Replaces the file whole (write, then rename over it).
bool write_whole(const std::string& path, const std::string& document) {
  // Placed beside the target so that the rename stays within one file system.
  const std::string temp = path + ".tmp";
  QFile file(QString::fromStdString(temp));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const bool written = file.write(document.data(), qint64(document.size())) == qint64(document.size());
  file.close();
  // After a short write the rename is skipped and the previous document stays in place.
  return written && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

void report_targets(QWindow& window, const Ui& ui) {
  if (!targets_folder()) return;
  static std::map<const QWindow*, std::string> written;  // GUI thread only
  const unsigned long long id = window.winId();
  const std::string path = *targets_folder() + "/window-" + std::to_string(id) + ".json";
  auto it = written.find(&window);
  if (it == written.end()) {
    it = written.emplace(&window, std::string()).first;
    // Connected once per window, on its first report. By the time destroyed arrives the window is
    // being torn down, so its address serves only as a map key and the path is captured by value.
    QObject::connect(&window, &QObject::destroyed, [path, key = &window] {
      written.erase(key);
      std::remove(path.c_str());
    });
  }
  std::string doc = targets_document(window.title().toStdString(), id, window.size(), ui.targets());
  // The text is remembered only after a successful write, so a failed one is tried again on the
  // next report. A new window starts with an empty string, which differs from any document.
  if (doc != it->second && write_whole(path, doc)) it->second = std::move(doc);
}

}  // namespace dc::gui
