// Bench helper: shows raw BGRA frames read from stdin (width × height × 4 bytes each) in a borderless
// window at the screen's top-left corner, each as soon as it arrives. Fed by ffmpeg at the picture's own
// rate, it moves the screen with far less CPU than a general player drawing through software GL.
//   bench_screen_player <width> <height>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool read_all(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = read(0, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: bench_screen_player <largura> <altura>\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  if (w <= 0 || h <= 0) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "sem display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, screen);
  Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSync(d, False);

  const size_t frame_bytes = size_t(w) * size_t(h) * 4;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  std::vector<uint8_t> plain;
  if (XShmQueryExtension(d)) {
    image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                            nullptr, &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (image) {
      shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
      shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
      shm.readOnly = False;
      XShmAttach(d, &shm);
      XSync(d, False);
      shmctl(shm.shmid, IPC_RMID, nullptr);
    }
  }
  if (!image) {
    plain.resize(frame_bytes);
    image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                         reinterpret_cast<char*>(plain.data()), static_cast<unsigned>(w), static_cast<unsigned>(h), 32,
                         w * 4);
  }
  if (image->bytes_per_line != w * 4) {
    std::fprintf(stderr, "formato de imagem inesperado\n");
    return 1;
  }
  auto* pixels = reinterpret_cast<uint8_t*>(image->data);
  while (read_all(pixels, frame_bytes)) {
    if (shm.shmaddr) {
      XShmPutImage(d, win, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), False);
    } else {
      XPutImage(d, win, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    XSync(d, False);  // the server has read the image before the next frame overwrites it
  }
  if (shm.shmaddr) {
    XShmDetach(d, &shm);
    shmdt(shm.shmaddr);
    image->data = nullptr;
  } else {
    image->data = nullptr;
  }
  XDestroyImage(image);
  XCloseDisplay(d);
  return 0;
}
