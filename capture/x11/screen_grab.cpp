/*
 * Reads pixels from the root, or from a redirected window's pixmap, and blends the pointer into
 * the result. The destination image is kept between grabs and rebuilt when the size or depth
 * changes; when shared memory is unavailable, each grab fetches a plain image instead. A window's
 * pixmap is named lazily: a change marks it stale, and next_size or grab names it again before
 * using its size. After a lost connection, abandon must come before destruction so that only local
 * memory is released.
 */
#include "base/log.h"  // before the X11 headers, whose macros clash with its names
#include "capture/x11/screen_grab.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

namespace dc::capture::x11 {

namespace {

constexpr const char* kTarget = "capture::x11";

// Sets the fourth byte of each pixel to 255, since the source leaves it undefined. A width of 35
// takes two vector rounds of 16 pixels and three single ones.
void copy_row_opaque(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 16 <= width; x += 16) {
    const auto* s = reinterpret_cast<const __m128i*>(src + size_t(x) * 4);
    auto* d = reinterpret_cast<__m128i*>(dst + size_t(x) * 4);
    // Unaligned loads and stores let rows start at any address and use any stride.
    __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1), c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, _mm_or_si128(a, alpha));
    _mm_storeu_si128(d + 1, _mm_or_si128(b, alpha));
    _mm_storeu_si128(d + 2, _mm_or_si128(c, alpha));
    _mm_storeu_si128(d + 3, _mm_or_si128(e, alpha));
  }
#endif
  for (; x < width; ++x) {
    uint32_t px;
    std::memcpy(&px, src + size_t(x) * 4, 4);
    px |= 0xFF000000u;
    std::memcpy(dst + size_t(x) * 4, &px, 4);
  }
}

}  // namespace

void copy_rows_opaque(const uint8_t* src, uint32_t src_stride, uint8_t* dst, uint32_t dst_stride, uint32_t width,
                      uint32_t height) {
  // The offsets are computed in size_t so that row times stride cannot overflow 32 bits.
  for (uint32_t y = 0; y < height; ++y) copy_row_opaque(src + size_t(y) * src_stride, dst + size_t(y) * dst_stride, width);
}

// XShmCreateImage keeps a pointer to shm inside the XImage, so this struct lives on the heap at a
// fixed address and moving a ScreenGrab passes on only the pointer.
struct ScreenGrab::Image {
  XImage* ximage = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  uint32_t width = 0, height = 0;
  int depth = 0;
};

std::optional<ScreenGrab> ScreenGrab::open(XDisplay display, uint64_t window, std::string* error) {
  // Taken before display is moved from; it stays valid because the move hands on the same
  // connection.
  Display* d = display.get();
  int event = 0, err = 0;
  ScreenGrab grab(std::move(display), window);
  grab.use_shm_ = XShmQueryExtension(d);
  grab.xfixes_ = XFixesQueryExtension(d, &event, &err);
  if (window != 0) {
    // Naming a window's pixmap needs Composite 0.2 or later.
    int major = 0, minor = 2;
    if (!XCompositeQueryExtension(d, &event, &err) || !XCompositeQueryVersion(d, &major, &minor) ||
        (major == 0 && minor < 2)) {
      if (error) *error = "o servidor X não tem a extensão Composite";
      return std::nullopt;
    }
    // Automatic redirection keeps the window's contents in off-screen storage while the server
    // still draws it on the screen.
    bool ok = trapped(d, [&] { XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic); });
    if (!ok) {
      if (error) *error = "não foi possível redirecionar a janela " + std::to_string(window);
      return std::nullopt;
    }
  }
  if (!grab.use_shm_) log::debug(kTarget, "servidor X sem MIT-SHM: quadros lidos com XGetImage");
  return grab;
}

ScreenGrab::ScreenGrab(ScreenGrab&& other) noexcept
    : display_(std::move(other.display_)),
      window_(other.window_),
      use_shm_(other.use_shm_),
      xfixes_(other.xfixes_),
      abandoned_(other.abandoned_),
      image_(other.image_),
      pixmap_(other.pixmap_),
      pixmap_width_(other.pixmap_width_),
      pixmap_height_(other.pixmap_height_),
      pixmap_depth_(other.pixmap_depth_),
      pixmap_border_(other.pixmap_border_),
      pixmap_stale_(other.pixmap_stale_),
      plain_(other.plain_) {
  // The source is left with no ids or images and marked abandoned, so its destructor sends no
  // request and frees nothing twice.
  other.image_ = nullptr;
  other.plain_ = nullptr;
  other.pixmap_ = 0;
  other.window_ = 0;
  other.abandoned_ = true;
}

ScreenGrab::~ScreenGrab() {
  // Plain images are client memory only, so they can be freed whether or not the connection is
  // alive.
  if (plain_) XDestroyImage(static_cast<XImage*>(plain_));
  if (abandoned_ || !display_.get()) {
    // A dead connection: the memory is ours to let go, the server's side went with it.
    if (image_) {
      if (image_->attached) shmdt(image_->shm.shmaddr);
      image_->ximage->data = nullptr;
      XDestroyImage(image_->ximage);
    }
    delete image_;
    return;
  }
  try {
    // These calls talk to the server and may throw, which must not leave a destructor. On a loss
    // the display is dropped so that its own destructor does not close a dead connection.
    release_pixmap();
    release_image();
    if (window_ != 0) trapped(display_.get(), [&] { XCompositeUnredirectWindow(display_.get(), window_, CompositeRedirectAutomatic); });
  } catch (const ConnectionLost&) {
    display_.abandon();
  }
}

void ScreenGrab::abandon() {
  abandoned_ = true;
  display_.abandon();
}

void ScreenGrab::release_image() {
  if (!image_) return;
  if (image_->attached) {
    XShmDetach(display_.get(), &image_->shm);
    // Makes sure the server has processed the detach before the memory is unmapped here.
    XSync(display_.get(), False);
    shmdt(image_->shm.shmaddr);
    image_->ximage->data = nullptr;
  }
  if (image_->ximage) XDestroyImage(image_->ximage);
  delete image_;
  image_ = nullptr;
}

void ScreenGrab::release_pixmap() {
  if (pixmap_ != 0) trapped(display_.get(), [&] { XFreePixmap(display_.get(), pixmap_); });
  pixmap_ = 0;
}

// True with image_ still null means that the caller should use XGetImage; false means that no
// usable image could be made.
bool ScreenGrab::ensure_image(uint32_t width, uint32_t height, int depth) {
  if (image_ && image_->width == width && image_->height == height && image_->depth == depth) return true;
  release_image();
  if (!use_shm_) return true;  // plain images come with each XGetImage
  Display* d = display_.get();
  int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  XVisualInfo info{};
  // A window can have another depth than the screen, such as 32 bits with alpha on a 24-bit
  // screen, and then needs a matching visual.
  if (depth != DefaultDepth(d, screen) && XMatchVisualInfo(d, screen, depth, TrueColor, &info)) visual = info.visual;
  auto image = std::make_unique<Image>();
  image->width = width;
  image->height = height;
  image->depth = depth;
  image->ximage = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &image->shm, width, height);
  if (!image->ximage) return false;
  // This layout puts blue, green, red and padding in that byte order, which draw_cursor() relies
  // on.
  if (image->ximage->bits_per_pixel != 32 || image->ximage->byte_order != LSBFirst) {
    XDestroyImage(image->ximage);
    return false;
  }
  // For 1920x1080 at 7,680 bytes per line this is 8,294,400 bytes.
  size_t bytes = size_t(image->ximage->bytes_per_line) * height;
  image->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (image->shm.shmid < 0) {
    XDestroyImage(image->ximage);
    return false;
  }
  image->shm.shmaddr = image->ximage->data = static_cast<char*>(shmat(image->shm.shmid, nullptr, 0));
  image->shm.readOnly = False;
  // shmat signals failure with -1, not null. The trap syncs, so a refused attach is known before
  // the segment is marked for removal.
  bool attached = image->shm.shmaddr != reinterpret_cast<char*>(-1) &&
                  trapped(d, [&] { XShmAttach(d, &image->shm); });
  shmctl(image->shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (!attached) {
    if (image->shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(image->shm.shmaddr);
    image->ximage->data = nullptr;
    XDestroyImage(image->ximage);
    log::debug(kTarget, "XShmAttach recusado: quadros lidos com XGetImage");
    // A refusal switches shared memory off for the rest of this object's life instead of being
    // retried with each frame.
    use_shm_ = false;
    return true;
  }
  image->attached = true;
  image_ = image.release();
  return true;
}

// The root simply returns the requested size. A window ignores it and reports its pixmap's size,
// or nullopt while it has none.
std::optional<std::pair<uint32_t, uint32_t>> ScreenGrab::next_size(uint32_t width, uint32_t height) {
  if (window_ == 0) return std::pair{width, height};
  if (pixmap_stale_ && !name_pixmap()) return std::nullopt;
  if (pixmap_ == 0) return std::nullopt;
  return std::pair{pixmap_width_, pixmap_height_};
}

bool ScreenGrab::name_pixmap() {
  Display* d = display_.get();
  release_pixmap();
  pixmap_stale_ = false;
  XWindowAttributes attrs{};
  bool ok = trapped(d, [&] {
    // Leaving early keeps pixmap_ at 0, which the test below treats as failure; an unmapped window
    // has no pixmap to name.
    if (!XGetWindowAttributes(d, window_, &attrs) || attrs.map_state != IsViewable) return;
    pixmap_ = XCompositeNameWindowPixmap(d, window_);
  });
  if (!ok || pixmap_ == 0) {
    // The id is chosen on the client side, so it can be non-zero even when the server refused the
    // request.
    pixmap_ = 0;
    pixmap_stale_ = true;  // tried again with the next change
    return false;
  }
  pixmap_width_ = static_cast<uint32_t>(attrs.width);
  pixmap_height_ = static_cast<uint32_t>(attrs.height);
  pixmap_depth_ = attrs.depth;
  pixmap_border_ = attrs.border_width;
  return true;
}

std::optional<GrabbedImage> ScreenGrab::grab(int x, int y, uint32_t width, uint32_t height) {
  Display* d = display_.get();
  unsigned long drawable = DefaultRootWindow(d);
  int depth = DefaultDepth(d, DefaultScreen(d));
  if (window_ != 0) {
    if (pixmap_stale_ && !name_pixmap()) return std::nullopt;
    if (pixmap_ == 0) return std::nullopt;
    drawable = pixmap_;
    depth = pixmap_depth_;
    // The named pixmap includes the window's border, so with a border of 2 the content starts at
    // (2, 2).
    x = pixmap_border_;
    y = pixmap_border_;
    width = pixmap_width_;
    height = pixmap_height_;
  }
  if (width == 0 || height == 0) return std::nullopt;
  if (!ensure_image(width, height, depth)) {
    throw std::runtime_error("formato de pixels do servidor X não suportado (esperado 32 bits por pixel)");
  }
  if (image_) {
    Bool got = False;
    bool ok = trapped(d, [&] { got = XShmGetImage(d, drawable, image_->ximage, x, y, AllPlanes); });
    if (!ok || !got) {
      // Has the pixmap named afresh next time, as the window may have changed during the read.
      // Root grabs ignore the flag.
      pixmap_stale_ = true;
      return std::nullopt;
    }
    return GrabbedImage{reinterpret_cast<uint8_t*>(image_->ximage->data),
                        static_cast<uint32_t>(image_->ximage->bytes_per_line), width, height};
  }
  // Without MIT-SHM: a plain image per grab, kept until the next one.
  XImage* plain = nullptr;
  trapped(d, [&] { plain = XGetImage(d, drawable, x, y, width, height, AllPlanes, ZPixmap); });
  if (!plain) {
    pixmap_stale_ = true;
    return std::nullopt;
  }
  if (plain->bits_per_pixel != 32 || plain->byte_order != LSBFirst) {
    XDestroyImage(plain);
    throw std::runtime_error("formato de pixels do servidor X não suportado (esperado 32 bits por pixel)");
  }
  // The previous image is freed only once its successor is usable; pixel pointers from the earlier
  // grab end here.
  if (plain_) XDestroyImage(static_cast<XImage*>(plain_));
  plain_ = plain;
  return GrabbedImage{reinterpret_cast<uint8_t*>(plain->data), static_cast<uint32_t>(plain->bytes_per_line), width,
                      height};
}

void ScreenGrab::draw_cursor(GrabbedImage& image, int x, int y) {
  if (!xfixes_) return;
  Display* d = display_.get();
  if (window_ != 0) {
    ::Window child = 0;
    // Replaces x and y with the window's current origin on the root, so the caller's values count
    // only for root grabs.
    bool ok = trapped(d, [&] { XTranslateCoordinates(d, window_, DefaultRootWindow(d), 0, 0, &x, &y, &child); });
    if (!ok) return;
  }
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (!cursor) return;
  // With the pointer at 500, a hot spot of 4 and an area starting at 100, the cursor image begins
  // at column 396.
  const int left = cursor->x - cursor->xhot - x;
  const int top = cursor->y - cursor->yhot - y;
  // Both loops clip to the image: a top of -3 starts at cursor row 3, so no row above the first is
  // written.
  for (int r = std::max(0, -top); r < cursor->height && top + r < int(image.height); ++r) {
    uint8_t* row = image.data + size_t(top + r) * image.stride;
    for (int c = std::max(0, -left); c < cursor->width && left + c < int(image.width); ++c) {
      // Premultiplied ARGB in the low 32 bits of each long.
      const uint32_t p = static_cast<uint32_t>(cursor->pixels[size_t(r) * cursor->width + c]);
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* px = row + size_t(left + c) * 4;
      const uint32_t keep = 255 - a;
      // The cursor colour is already multiplied by alpha, so only the old pixel is scaled; adding
      // 127 rounds to nearest. With alpha 128, colour 100 and old value 200, the result is 100 +
      // (200 * 127 + 127) / 255 = 200.
      px[0] = static_cast<uint8_t>((p & 0xFF) + (px[0] * keep + 127) / 255);
      px[1] = static_cast<uint8_t>(((p >> 8) & 0xFF) + (px[1] * keep + 127) / 255);
      px[2] = static_cast<uint8_t>(((p >> 16) & 0xFF) + (px[2] * keep + 127) / 255);
    }
  }
  XFree(cursor);
}

}  // namespace dc::capture::x11
