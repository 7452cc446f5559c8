// lottie-strip: draws frames of a Lottie animation through the worker pool and writes them side by side
// into one PNG, to look at an animation as the program shows it.
//
//   lottie-strip [--json FILE] [--size PX] [--background #rrggbb] [--frames A,B,…] OUT.png
//
// Without --json the embedded intro animation is drawn; without --frames every sixth frame.
#include "app/lottie/pool.h"
#include "app/vignette/vignette.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the exit code so that main can return the call directly. A bad command line ends with 2,
// failures while reading, drawing or saving with 1.
int usage() {
  std::fprintf(stderr, "uso: lottie-strip [--json ARQUIVO] [--size PX] [--background #rrggbb] [--frames A,B,…] SAIDA.png\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path, out, background;
  std::uint32_t size = 128;
  std::vector<float> frames;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves i past it, so the loop does not read the value as an
    // argument of its own. With nothing left it gives an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--json") json_path = next();
    else if (a == "--size") size = std::uint32_t(std::stoul(next()));
    else if (a == "--background") background = next();
    else if (a == "--frames") {
      std::stringstream list(next());
      for (std::string item; std::getline(list, item, ',');) frames.push_back(std::stof(item));
    } else if (!a.empty() && a[0] != '-' && out.empty()) out = a;
    else return usage();
  }
  if (out.empty() || size == 0) return usage();

  std::string json;
  if (json_path.empty()) {
    json = std::string(dc::vignette::animation());
  } else {
    std::ifstream in(json_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "lottie-strip: não foi possível ler %s\n", json_path.c_str());
      return 1;
    }
    json.assign(std::istreambuf_iterator<char>(in), {});
  }

  auto pool = dc::lottie::Pool::create(json, 1, 0);
  if (!pool) {
    std::fprintf(stderr, "lottie-strip: %s\n", pool.error().display().c_str());
    return 1;
  }
  if (frames.empty()) {
    // The length is the furthest marker end, or 156 without markers. That gives 0, 6 and so on to
    // 150, then 155: 27 frames, 3456 pixels wide at the default size.
    float total = 0;
    for (const auto& m : pool->markers()) total = std::max(total, m.end);
    if (total <= 0) total = 156;
    for (float f = 0; f < total; f += 6) frames.push_back(f);
    frames.push_back(total - 1);
  }

  QImage strip(int(size * frames.size()), int(size), QImage::Format_RGBA8888);
  // A new QImage has undefined pixels, so it is filled even when no background was asked for.
  strip.fill(background.empty() ? QColor(Qt::transparent) : QColor(QString::fromStdString(background)));
  QPainter painter(&strip);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Waits for one frame before asking for the next, so the strip follows the order of the list.
    auto bytes = pool->request_frame(frames[i], size).wait();
    if (!bytes) {
      std::fprintf(stderr, "lottie-strip: o quadro %s não veio\n", dc::lottie::frame_text(frames[i]).c_str());
      return 1;
    }
    // This QImage borrows the buffer without copying it, so bytes must outlive the drawing below.
    // Rows are taken as tightly packed, 4 bytes a pixel.
    QImage frame(bytes->data(), int(size), int(size), int(size) * 4, QImage::Format_RGBA8888);
    painter.drawImage(int(i * size), 0, frame);
  }
  painter.end();
  // The format is named, so the extension of the output path does not matter.
  if (!strip.save(QString::fromStdString(out), "PNG")) {
    std::fprintf(stderr, "lottie-strip: não foi possível gravar %s\n", out.c_str());
    return 1;
  }
  std::printf("%s: %zu quadros de %u px\n", out.c_str(), frames.size(), size);
  return 0;
}
