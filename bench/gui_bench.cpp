// Layout and painting of a main-window-sized tree (1180 × 740): 40 rows of texts, buttons, icons and
// rounded boxes in a scrollable list, as a frame tick would redo them. Prints per-frame times.
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gui/ui.h"

using namespace dc::gui;

namespace {

// The text column fills whatever width the fixed badge, the button and the icon leave over; the
// row index goes to on_press, so each button carries a different value.
Element row_of(int i, const SvgHandle& icon) {
  auto card = [](const Theme&) {
    ContainerLook l;
    l.background = Color::hex(0x1c1a18);
    l.border = {Color::hex(0x2a2623), 1, 10};
    return l;
  };
  return container(row({container(text("AM").size(12)).width(Length::fixed(32)).height(Length::fixed(32)).center_x(Length::fixed(32)),
                        column({text("Convidado " + std::to_string(i)).size(14),
                                text("um subtítulo um pouco mais longo que quebra").size(12)})
                            .width(Length::fill()),
                        button(text("Aceitar").size(13)).on_press(i),
                        svg(icon).width(Length::fixed(16)).height(Length::fixed(16))})
                       .spacing(10)
                       .align_items(Align::Center))
      .padding(12)
      .width(Length::fill())
      .style(card);
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 keeps a platform already set in the environment. This has to precede
  // QGuiApplication, which picks its platform plugin on construction.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  // Loaded once, outside the timed loop, and shared by all the rows.
  const auto icon = SvgHandle::from_text(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="2"><path d="M15 18l-6-6 6-6"/></svg>)");
  Ui ui(std::make_shared<Theme>("bench", Palette{Color::hex(0x141211), Color::hex(0xf2efec), Color::hex(0xfb7b28),
                                                 Color::hex(0x2fb67c), Color::hex(0xf2a93b), Color::hex(0xf0414a)}));
  // Makes a whole new tree per call, so the first figure includes creating the elements as well as
  // ui.update().
  auto build = [&] {
    Flex list = column().spacing(8).padding(20);
    for (int i = 0; i < 40; ++i) list.push(row_of(i, icon));
    return Element(scrollable(list).height(Length::fill()).width(Length::fill()).scrollbar({4, 3, 4}));
  };
  QImage target(1180, 740, QImage::Format_ARGB32_Premultiplied);
  constexpr int kFrames = 60;
  double layout_ms = 0, paint_ms = 0;
  // Runs 65 passes and drops the first five, leaving 60 samples to match the kFrames divisor
  // below.
  for (int f = 0; f < kFrames + 5; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    ui.update(build(), {1180, 740});
    const auto t1 = std::chrono::steady_clock::now();
    {
      // The inner scope destroys the painter before t2 is read, so finishing the painting counts
      // as paint time.
      QPainter p(&target);
      ui.paint(p);
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (f < 5) continue;  // warm-up: fonts and SVG cache
    layout_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    paint_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  // Both figures are means, not medians: a single frame that takes 60 ms longer raises the result
  // by 1 ms.
  std::printf("gui_build_and_layout_per_frame %.3f ms\n", layout_ms / kFrames);
  std::printf("gui_paint_per_frame %.3f ms\n", paint_ms / kFrames);
  return 0;
}
