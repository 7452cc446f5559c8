// Bench helper: shows raw BGRA frames read from stdin (width × height × 4 bytes each) in a borderless
// window at the screen's top-left corner, each as soon as it arrives. Fed by ffmpeg at the picture's own
// rate, it moves the screen with far less CPU than a general player drawing through software GL.
//   bench_screen_player <width> <height> [<draw log>]
// With a draw log, each frame gets its number in the top row (24 bits and a parity bit as 16x16 blocks,
// white = 1, black = 0, as the testbed viewers read it) and the log gets "<number> <monotonic µs>" once the
// server has the frame.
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
#include <ctime>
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

constexpr int kCodeBits = 24;
constexpr int kBlock = 16;

void stamp(uint8_t* pixels, int width, uint32_t number) {
  int ones = 0;
  for (int i = 0; i <= kCodeBits; ++i) {
    int bit;
    if (i < kCodeBits) {
      bit = (number >> i) & 1;
      ones += bit;
    } else {
      bit = ones & 1;  // even count of white blocks
    }
    const uint8_t v = bit ? 255 : 0;
    for (int y = 0; y < kBlock; ++y) std::memset(pixels + (size_t(y) * width + size_t(i) * kBlock) * 4, v, kBlock * 4);
  }
}

int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: bench_screen_player <largura> <altura>\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  if (w <= 0 || h <= 0) return 2;
  FILE* draw_log = nullptr;
  if (argc > 3) {
    draw_log = std::fopen(argv[3], "w");
    if (!draw_log) {
      std::fprintf(stderr, "não foi possível abrir %s\n", argv[3]);
      return 1;
    }
    if (w < (kCodeBits + 1) * kBlock || h < kBlock) return 2;
  }
  uint32_t number = 0;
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
  XStoreName(d, win, "bench-screen-player");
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
    if (draw_log) stamp(pixels, w, ++number);
    if (shm.shmaddr) {
      XShmPutImage(d, win, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), False);
    } else {
      XPutImage(d, win, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    XSync(d, False);  // the server has read the image before the next frame overwrites it
    if (draw_log) {
      std::fprintf(draw_log, "%u %lld\n", number, static_cast<long long>(monotonic_us()));
      std::fflush(draw_log);
    }
  }
  if (draw_log) std::fclose(draw_log);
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
