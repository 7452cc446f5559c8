#include <deque>
#include <mutex>
#include <utility>

#include "app/views/screens.h"

namespace dc::ui {

gui::ImageHandle image_handle(const control::Image& image) {
  // The last pictures drawn (preview frames, window icons, vignette frames) keep their handles, so a
  // redraw does not make the painter prepare them again. Handles share the pixels of the image.
  static std::mutex mu;
  static std::deque<std::pair<std::uint64_t, gui::ImageHandle>> recent;
  // Window icons are small. Of the large pictures (preview frames, replaced at the frame rate) only the newest
  // is kept: an older one would hold a frame buffer its producer wants back.
  constexpr std::size_t kKeep = 96, kLarge = std::size_t(1) << 20;
  if (!image.rgba) return {};
  const auto handle_of = [&image] {
    return gui::ImageHandle::from_shared_rgba(int(image.width), int(image.height), image.rgba, image.opaque);
  };
  if (image.id == 0) return handle_of();  // no identity
  std::lock_guard lock(mu);
  for (const auto& [id, handle] : recent)
    if (id == image.id) return handle;
  auto handle = handle_of();
  if (handle.pixels().size() >= kLarge)
    std::erase_if(recent, [&](const auto& entry) { return entry.second.pixels().size() >= kLarge; });
  recent.emplace_front(image.id, handle);
  if (recent.size() > kKeep) recent.pop_back();
  return handle;
}

}  // namespace dc::ui
