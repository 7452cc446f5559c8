#include <deque>
#include <mutex>
#include <utility>

#include "app/views/screens.h"

namespace dc::ui {

gui::ImageHandle image_handle(const control::Image& image) {
  // The last pictures drawn (preview frames, window icons, vignette frames) keep their handles, so a
  // redraw neither copies the pixels again nor makes the painter prepare them again.
  static std::mutex mu;
  static std::deque<std::pair<std::uint64_t, gui::ImageHandle>> recent;
  static std::size_t bytes = 0;
  // Window icons are small; preview frames are large and replaced at the frame rate: bounded by bytes too.
  constexpr std::size_t kKeep = 96, kKeepBytes = std::size_t(40) << 20;
  if (!image.rgba) return {};
  if (image.id == 0) return gui::ImageHandle::from_rgba(int(image.width), int(image.height), *image.rgba);  // no identity
  std::lock_guard lock(mu);
  for (const auto& [id, handle] : recent)
    if (id == image.id) return handle;
  auto handle = gui::ImageHandle::from_rgba(int(image.width), int(image.height), *image.rgba);
  recent.emplace_front(image.id, handle);
  bytes += handle.pixels().size();
  while (recent.size() > 1 && (recent.size() > kKeep || bytes > kKeepBytes)) {
    bytes -= recent.back().second.pixels().size();
    recent.pop_back();
  }
  return handle;
}

}  // namespace dc::ui
