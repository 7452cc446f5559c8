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
  constexpr std::size_t kKeep = 96;
  std::lock_guard lock(mu);
  for (const auto& [id, handle] : recent)
    if (id == image.id) return handle;
  if (!image.rgba) return {};
  auto handle = gui::ImageHandle::from_rgba(int(image.width), int(image.height), *image.rgba);
  recent.emplace_front(image.id, handle);
  if (recent.size() > kKeep) recent.pop_back();
  return handle;
}

}  // namespace dc::ui
