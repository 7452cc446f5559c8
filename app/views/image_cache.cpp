#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "app/views/screens.h"

namespace dc::ui {
namespace {

std::mutex mu;

gui::ImageHandle handle_of(const control::Image& image) {
  return gui::ImageHandle::from_shared_rgba(int(image.width), int(image.height), image.rgba, image.opaque);
}

}  // namespace

gui::ImageHandle image_handle(const control::Image& image) {
  // Pictures that stay (window icons) keep their handles, so a redraw does not make the painter prepare
  // them again; at most kKeep of them and kBytes of pixels, the oldest dropped first. Handles share the
  // pixels of the image.
  static std::deque<std::pair<std::uint64_t, gui::ImageHandle>> recent;
  static std::size_t bytes = 0;
  constexpr std::size_t kKeep = 96, kBytes = std::size_t(16) << 20;
  if (!image.rgba) return {};
  if (image.id == 0) return handle_of(image);  // no identity
  std::lock_guard lock(mu);
  for (const auto& [id, handle] : recent)
    if (id == image.id) return handle;
  auto handle = handle_of(image);
  recent.emplace_front(image.id, handle);
  bytes += handle.pixels().size();
  while (recent.size() > 1 && (recent.size() > kKeep || bytes > kBytes)) {
    bytes -= recent.back().second.pixels().size();
    recent.pop_back();
  }
  return handle;
}

gui::ImageHandle frame_handle(const control::Image& frame, Frames which) {
  // Only the newest frame keeps its handle: an older one would hold a buffer its producer wants back.
  static std::array<std::pair<std::uint64_t, gui::ImageHandle>, std::size_t(Frames::Vignette) + 1> newest;
  if (!frame.rgba) return {};
  if (frame.id == 0) return handle_of(frame);
  std::lock_guard lock(mu);
  auto& [id, handle] = newest[std::size_t(which)];
  if (id != frame.id) {
    handle = handle_of(frame);
    id = frame.id;
  }
  return handle;
}

}  // namespace dc::ui
