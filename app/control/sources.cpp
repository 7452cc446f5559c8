/*
 * Converts the monitors and windows reported by the capture layer into the rows the interface
 * lists, with titles, subtitles, targets and icons. Each half can fail on its own and then adds an
 * error while the other is still filled. Icons pass through a process-wide cache, so one icon
 * keeps the same Image across listings.
 */
#include "app/control/sources.h"

#include "capture/list.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace dc::control {
namespace {

struct IconImages {
  std::mutex mu;
  std::map<const capture::WindowIcon*, std::pair<std::shared_ptr<const capture::WindowIcon>, Image>> images;
};
// Allocated once and never destroyed, so the cache stays usable even while other statics are torn
// down at exit.
IconImages& icon_images() {
  static IconImages* images = new IconImages;
  return *images;
}

}  // namespace

std::optional<Image> window_icon_image(const std::shared_ptr<const capture::WindowIcon>& icon) {
  if (!icon || !icon->rgba) return std::nullopt;
  auto& cache = icon_images();
  // Held through the copy and the insertion, so two threads cannot create different images for the
  // same icon.
  std::lock_guard lock(cache.mu);
  auto it = cache.images.find(icon.get());
  if (it != cache.images.end()) return it->second.second;
  Image image{std::make_shared<const std::vector<std::uint8_t>>(*icon->rgba), icon->width, icon->height,
              next_image_id()};
  // The icon is kept alive with its entry, so its address names it for good.
  cache.images.emplace(icon.get(), std::make_pair(icon, image));
  return image;
}

SourceLists build_source_lists(const capture::Result<std::vector<capture::MonitorSource>>& monitors,
                               const capture::Result<std::vector<capture::WindowSource>>& windows,
                               const IconOf& icon_of) {
  SourceLists out;
  if (monitors) {
    std::vector<capture::MonitorSource> sorted = monitors.value();
    // Puts the primary monitor first and leaves the others in their reported order; the numbering
    // follows this order, so the primary one becomes "Tela 1 · principal".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const capture::MonitorSource& a, const capture::MonitorSource& b) { return a.primary && !b.primary; });
    std::size_t n = 0;
    for (const auto& m : sorted) {
      SourceRow row;
      row.title = "Tela " + std::to_string(++n) + (m.primary ? " · principal" : "");
      row.subtitle = std::to_string(m.width) + "×" + std::to_string(m.height);
      row.target = capture::CaptureTarget::monitor(m.id);
      out.screens.push_back(std::move(row));
    }
  } else {
    out.errors.push_back("Não foi possível listar as telas: " + monitors.error().display());
  }
  if (windows) {
    for (const auto& w : windows.value()) {
      SourceRow row;
      row.title = w.title;
      row.subtitle = w.process_name;
      row.target = capture::CaptureTarget::window(w.hwnd);
      if (icon_of) row.icon = window_icon_image(icon_of(w));
      out.windows.push_back(std::move(row));
      // Pushed together with its row, so windows and window_sources share their indexes.
      out.window_sources.push_back(w);
    }
  } else {
    out.errors.push_back("Não foi possível listar as janelas: " + windows.error().display());
  }
  return out;
}

SourceLists CaptureSourceLister::list() {
  return build_source_lists(capture::list_monitors(), capture::list_windows(),
                            [](const capture::WindowSource& w) { return capture::window_icon(w); });
}

}  // namespace dc::control
