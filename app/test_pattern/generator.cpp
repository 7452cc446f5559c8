/*
 * Paints an artificial desktop into one BGRA canvas and hands out copies of it as frames. The
 * constructor draws the scene, with the tall page or the photographs for the modes that need them.
 * The caller then sends first_frame() and alternates next_tick(), which says when to wake, with
 * tick(), which updates the canvas and returns a frame when one is due. The random sequences have
 * fixed seeds, so the order of the drawing calls decides the picture.
 */
#include "app/test_pattern/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dc::test_pattern {

namespace {
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kInk = 0x282828;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
}  // namespace

// Clipping works on signed 64-bit coordinates, so a rectangle may hang over an edge; one that is
// empty after clipping draws nothing.
void Image::fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t rgb) {
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, width);
  y1 = std::min<int64_t>(y1, height);
  if (x0 >= x1 || y0 >= y1) return;
  // Bytes go blue, green, red, opaque alpha: 0x1E78C8 is stored as C8 78 1E FF.
  const uint8_t p[4] = {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16), 255};
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* d = px.data() + (static_cast<size_t>(y) * width + static_cast<size_t>(x0)) * 4;
    for (int64_t x = x0; x < x1; ++x, d += 4) std::memcpy(d, p, 4);
  }
}

uint32_t Image::rgb_at(uint32_t x, uint32_t y) const {
  const uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

std::vector<int64_t> draw_text_line(Image& img, Rng& rng, int64_t x, int64_t t, int64_t limit) {
  std::vector<int64_t> xs;
  const int64_t half = limit / 2;
  if (limit - half <= 0) return xs;
  // The line ends at a random point in the second half of limit: for 868 that is x + 434 plus 0 to
  // 433. The check above keeps the divisor from being zero.
  const int64_t end = x + half + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(limit - half));
  if (!(x + 12 < end)) return xs;
  for (;;) {
    // A word has 2 to 8 glyphs, each 5 to 9 columns wide plus a gap of 2. The end is tested only
    // between words, so the last word is not cut and may run past it.
    const uint32_t glyphs = rng.next() % 7 + 2;
    for (uint32_t g = 0; g < glyphs; ++g) {
      const int64_t width = 5 + rng.next() % 5;
      const int64_t top = t + 5 - static_cast<int64_t>(rng.next() % 5);
      img.fill(x, top, x + width, t + 13, kInk);
      xs.push_back(x);
      x += width + 2;
    }
    // The same test as before the loop, x + 12 < end, allowing for the 7 extra columns of the word
    // gap.
    if (x + 19 >= end) break;
    x += 7;
  }
  return xs;
}

void draw_window(Image& img, Rng& rng, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t title_rgb) {
  img.fill(x, y, x + w, y + h, kWhite);
  img.fill(x, y, x + w, y + 32, title_rgb);
  img.fill(x + 12, y + 10, x + 172, y + 22, 0xFAFAFA);
  for (int64_t t = y + 48; t + 22 < y + h; t += 22) draw_text_line(img, rng, x + 16, t, w - 32);
}

Image make_tall_page(Rng& rng) {
  Image page(kWidth, 4320);
  page.fill(0, 0, page.width, page.height, kWhite);
  int64_t y = 20;
  for (;;) {
    if (y + 22 > 4319) break;
    const uint32_t r = rng.next();
    // About one step in twelve is a coloured block of 120 rows and a gap of 20. Each branch draws
    // a different amount from rng, so a change here alters everything further down the page.
    if (r % 12 == 0) {
      const uint32_t blue = 60 + rng.next() % 140;
      page.fill(200, y, 800, std::min<int64_t>(y + 120, 4320), (90u << 16) | (140u << 8) | blue);
      y += 140;
    } else {
      draw_text_line(page, rng, 200, y, 1500);
      y += 22;
    }
  }
  return page;
}

Image make_photo(Rng& rng) {
  constexpr uint32_t W = 2160, H = 1080;
  Image img(W, H);
  const uint32_t cb = rng.next() % 256, cg = rng.next() % 256, cr = rng.next() % 256;
  for (uint32_t y = 0; y < H; ++y) {
    uint8_t* d = img.px.data() + static_cast<size_t>(y) * W * 4;
    for (uint32_t x = 0; x < W; ++x, d += 4) {
      d[0] = static_cast<uint8_t>((x / 9 + cb) % 256);
      d[1] = static_cast<uint8_t>((cg + y / 5) % 256);
      d[2] = static_cast<uint8_t>((cr + (x + y) / 13) % 256);
      d[3] = 255;
    }
  }
  for (int i = 0; i < 600; ++i) {
    const int64_t x0 = rng.next() % W;
    const int64_t y0 = rng.next() % H;
    const int64_t x1 = std::min<int64_t>(x0 + 8 + rng.next() % 212, W);
    const int64_t y1 = std::min<int64_t>(y0 + 8 + rng.next() % 152, H);
    img.fill(x0, y0, x1, y1, rng.next() & 0xFFFFFF);
  }
  for (size_t i = 0; i < img.px.size(); i += 4) {
    // One draw per pixel feeds three noise values, each -16 to 15 after the subtraction. The clamp
    // prevents wrapping: 250 + 15 becomes 255. Alpha is left alone.
    const uint32_t r = rng.next();
    for (int k = 0; k < 3; ++k) {
      const int g = static_cast<int>((r >> (8 * k)) & 31);
      img.px[i + k] = static_cast<uint8_t>(std::clamp(img.px[i + k] + g - 16, 0, 255));
    }
  }
  return img;
}

std::vector<Image> make_photos() {
  std::vector<Image> photos;
  for (uint64_t k = 0; k < 4; ++k) {
    Rng rng(305419896ull + 7919ull * k);
    photos.push_back(make_photo(rng));
  }
  return photos;
}

Generator::Generator(uint8_t mode, const Clock& clock) : mode_(mode), img_(kWidth, kHeight) {
  img_.fill(0, 0, kWidth, kHeight, 0x285A78);
  draw_window(img_, scene_, 60, 50, 900, 700, 0x1E78C8);
  draw_window(img_, scene_, 1000, 120, 860, 820, 0x3C3C3C);
  img_.fill(0, 1032, kWidth, 1080, 0x1E1E1E);
  for (int k = 0; k < 8; ++k) img_.fill(12 + 56 * k, 1040, 12 + 56 * k + 40, 1072, 0xDCA05A);
  // scene_ has already drawn the windows, so the page's content depends on their being drawn
  // first.
  if (mode_ == 2) page_ = make_tall_page(scene_);
  if (mode_ == 4) photos_ = make_photos();
  // The schedule starts once the images are drawn (the photographs take a while).
  start_ = clock.now();
  deadline_ = clock.now();
  last_blink_ = clock.now();
  last_type_ = clock.now();
  img_.fill(60, 644, 960, 666, kWhite);
}

PatternFrame Generator::first_frame() {
  return send(mode_ == 5 ? std::optional(kSizes[0]) : std::nullopt, start_);
}

Generator::time_point Generator::next_tick(time_point now) {
  // Deadlines stay 16.667 ms apart while the caller keeps up. A late caller gets now instead, so
  // lost ticks are dropped rather than run in a burst.
  deadline_ += kTick;
  if (deadline_ < now) deadline_ = now;
  return deadline_;
}

void Generator::draw_cursor(uint32_t rgb) { img_.fill(x_, 648, x_ + 2, 664, rgb); }

bool Generator::typing(time_point now) {
  if (now - last_type_ < std::chrono::milliseconds(100)) return false;
  // The cursor is erased before x_ moves; otherwise its old bar would stay on the canvas.
  draw_cursor(kWhite);
  if (x_ > 900) {
    img_.fill(60, 644, 960, 666, kWhite);
    x_ = 76;
  }
  const int64_t w = 5 + typing_.next() % 5;
  if (typing_.next() % 6 != 0) {
    const int64_t top = 653 - static_cast<int64_t>(typing_.next() % 5);
    img_.fill(x_, top, x_ + w, 661, kInk);
  }
  x_ += w + 2;
  draw_cursor(kInk);
  visible_ = true;
  last_type_ = now;
  return true;
}

bool Generator::blink(time_point now) {
  if (now - last_blink_ < std::chrono::milliseconds(530)) return false;
  draw_cursor(visible_ ? kWhite : kInk);
  visible_ = !visible_;
  last_blink_ = now;
  return true;
}

std::optional<PatternFrame> Generator::tick(time_point now) {
  ++n_;
  const double s = seconds_between(start_, now);
  switch (mode_) {
    case 2: {
      // A triangle wave of 4 rows per tick over the 3240 rows by which the page exceeds the
      // canvas: tick 1000 gives 4000, folded back to 2480. k stays within 3240, so the copy ends
      // inside the page.
      uint64_t k = (4 * n_) % 6480;
      if (k > 3240) k = 6480 - k;
      std::memcpy(img_.px.data(), page_.px.data() + k * kWidth * 4, static_cast<size_t>(kWidth) * kHeight * 4);
      return send(std::nullopt, now);
    }
    case 3: {
      for (uint32_t yy = 0; yy < 720; ++yy) {
        uint8_t* d = img_.px.data() + ((static_cast<size_t>(180 + yy)) * kWidth + 320) * 4;
        for (uint32_t xx = 0; xx < 1280; ++xx, d += 4) {
          d[0] = static_cast<uint8_t>(((uint64_t{xx} * xx + uint64_t{yy} * yy) >> 6) + 5 * n_);
          d[1] = static_cast<uint8_t>((9 * n_ + 3 * xx) / 7 + yy + 2 * n_);
          d[2] = static_cast<uint8_t>(((xx + 3 * n_) % 256) ^ ((yy + 2 * n_) % 256));
        }
      }
      return send(std::nullopt, now);
    }
    case 4: {
      // The photograph changes every 2 seconds and slides 2 columns per 1/60 second: s = 5 shows
      // photo 2 at offset 118. now must not precede the start, as a negative s has no valid
      // unsigned index.
      const size_t photo = static_cast<size_t>(std::floor(s * 0.5)) % 4;
      const uint32_t off =
          std::min<uint32_t>(2160 - 1920, 2 * static_cast<uint32_t>(std::floor(std::fmod(s, 2.0) / 0.016667)));
      const Image& p = photos_[photo];
      for (uint32_t y = 0; y < kHeight; ++y)
        std::memcpy(img_.px.data() + static_cast<size_t>(y) * kWidth * 4,
                    p.px.data() + (static_cast<size_t>(y) * p.width + off) * 4, static_cast<size_t>(kWidth) * 4);
      return send(std::nullopt, now);
    }
    default:
      break;
  }
  bool due = false;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  if (mode_ == 5) {
    size = kSizes[static_cast<uint64_t>(std::floor(s / 3.0)) % 6];
    due = *size != last_size_;
  }
  // The call stands left of || so that it runs even when a frame is already due; swapped, the
  // typing would stall on such a tick.
  if (mode_ == 1 || mode_ == 5) due = typing(now) || due;
  due = blink(now) || due;
  if (!due) return std::nullopt;
  return send(size, now);
}

PatternFrame Generator::send(std::optional<std::pair<uint32_t, uint32_t>> size, time_point now) {
  PatternFrame f;
  if (!size || *size == std::pair<uint32_t, uint32_t>{kWidth, kHeight}) {
    f.data = img_.px;
    f.width = kWidth;
    f.height = kHeight;
  } else {
    // Crops the top left corner and repacks its rows, so the size must fit within the canvas.
    f.width = size->first;
    f.height = size->second;
    f.data.resize(4ull * f.width * f.height);
    for (uint32_t y = 0; y < f.height; ++y)
      std::memcpy(f.data.data() + static_cast<size_t>(y) * f.width * 4, img_.px.data() + static_cast<size_t>(y) * kWidth * 4,
                  static_cast<size_t>(f.width) * 4);
  }
  f.timestamp_us = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
  last_size_ = {f.width, f.height};
  return f;
}

}  // namespace dc::test_pattern
