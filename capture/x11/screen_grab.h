// Pixels of a monitor's rectangle of the root window, or of a window's contents through its Composite
// pixmap, read into one shared-memory image that is reused from frame to frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture/x11/display.h"

namespace dc::capture::x11 {

// BGRX rows copied with alpha set to 255 (X leaves the padding byte undefined).
void copy_rows_opaque(const uint8_t* src, uint32_t src_stride, uint8_t* dst, uint32_t dst_stride, uint32_t width,
                      uint32_t height);

// One grabbed picture: `height` rows of `stride` bytes, BGRX; valid until the next grab.
struct GrabbedImage {
  uint8_t* data = nullptr;
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Owns its connection; used by one thread at a time. Calls may throw ConnectionLost.
class ScreenGrab {
 public:
  // A grab of the screen (`window` 0) or of one window's contents. nullopt with the reason in `error`.
  static std::optional<ScreenGrab> open(XDisplay display, uint64_t window, std::string* error);
  ScreenGrab(ScreenGrab&& other) noexcept;
  ScreenGrab& operator=(ScreenGrab&&) = delete;
  ~ScreenGrab();

  // The size the next grab will have (`width` × `height` for a monitor, the window's for a window);
  // nothing when the window cannot be read now (unmapped).
  std::optional<std::pair<uint32_t, uint32_t>> next_size(uint32_t width, uint32_t height);
  // The root's rectangle (x, y, width, height) of a monitor; the whole window contents for a window
  // (x and y ignored). Nothing when the pixels cannot be read now (window unmapped, size changing).
  std::optional<GrabbedImage> grab(int x, int y, uint32_t width, uint32_t height);
  // Draws the pointer's image over the last grab; `x`, `y`: the grab's origin on the root.
  void draw_cursor(GrabbedImage& image, int x, int y);
  // The window's pixmap is named again before the next grab (after a resize, map or unmap).
  void window_changed() { pixmap_stale_ = true; }
  // Drops the connection without closing it (after ConnectionLost).
  void abandon();

 private:
  ScreenGrab(XDisplay display, uint64_t window) : display_(std::move(display)), window_(window) {}
  bool ensure_image(uint32_t width, uint32_t height, int depth);
  void release_image();
  void release_pixmap();
  bool name_pixmap();

  XDisplay display_;
  uint64_t window_ = 0;
  bool use_shm_ = false;
  bool xfixes_ = false;
  bool abandoned_ = false;
  // Shared-memory image (or a plain one without MIT-SHM).
  struct Image;
  Image* image_ = nullptr;
  // Window contents.
  unsigned long pixmap_ = 0;
  uint32_t pixmap_width_ = 0, pixmap_height_ = 0;
  int pixmap_depth_ = 0;
  int pixmap_border_ = 0;
  bool pixmap_stale_ = true;
  void* plain_ = nullptr;  // the last XGetImage result without MIT-SHM
};

}  // namespace dc::capture::x11
