/*
 * Builds the framed preview card used by both the set-up and live screens. preview_panel picks one
 * of three bodies, a minimized-window message, the current picture or a placeholder, and
 * preview_info supplies the header text. A picture goes through preview_fit, which sizes it to the
 * space available, and then paused_view, which stacks pause and focus notices on top. Everything
 * is read from the App on each call; window_minimized is the one replaceable hook.
 */
#include "app/views/helpers.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "app/views/values.h"
#include "capture/list.h"

namespace dc::ui {
namespace {

using control::BroadcastPhase;
using gui::Align;
using gui::Color;
using gui::Element;
using gui::Length;
using gui::Padding;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }

// Screens are searched before windows and the first match wins. The result points into
// app.sources, so it must not be kept past a change to those lists; it is null when the target is
// no longer listed.
const control::SourceRow* matching_row(const App& app, const capture::CaptureTarget& target) {
  for (const auto* list : {&app.sources.screens, &app.sources.windows})
    for (const auto& row : *list)
      if (row.target == target) return &row;
  return nullptr;
}

Element preview_fit(const App& app, const gui::ImageHandle& image, float w, float h) {
  // The size is known only when the toolkit calls back with it, so the card is built inside the
  // callback. It holds `app` by reference, which means the App must outlive the returned element;
  // the image handle is copied.
  return gui::responsive([&app, image, w, h](QSizeF avail) -> Element {
    const FitBox box = preview_fit_box(float(avail.width()), float(avail.height()), w, h);
    // The outline is the card's border, around the picture rather than over it: nothing is drawn above the
    // live picture, so a new frame repaints only the picture.
    auto card = gui::container(paused_view(app, image, 5))
                    .width(Length::fixed(box.width))
                    .height(Length::fixed(box.height))
                    .padding(1)
                    .style(style::preview_card());
    return gui::container(card).center(Length::fill());
  });
}

}  // namespace

// Wrapped in a std::function so it can be swapped at run time. preview_panel tests it before
// calling, so an emptied hook counts as "not minimized".
std::function<bool(capture::WindowHandle)> window_minimized = [](capture::WindowHandle h) {
  return capture::is_minimized(h);
};

// With a 1920 by 1080 picture and a listed target this gives "Title · 1920×1080", the title cut by
// truncate with a limit of 60. If the target is absent or no longer listed, the size stands alone;
// without a picture the text is empty.
std::string preview_info(const App& app, const std::optional<capture::CaptureTarget>& target) {
  if (!app.preview_image) return {};
  std::string size = std::to_string(app.preview_image->width) + "×" + std::to_string(app.preview_image->height);
  if (target)
    if (const auto* row = matching_row(app, *target)) return truncate(row->title, 60) + " · " + size;
  return size;
}

// Layers are pushed from back to front: picture, pause notice, then the focus dimming and its
// chip. The two notices are independent and can both appear, in which case the dimming also covers
// the pause notice.
Element paused_view(const App& app, const gui::ImageHandle& image, float r) {
  gui::Stack layers = gui::stack({gui::image(image)
                                      .width(Length::fill())
                                      .height(Length::fill())
                                      .content_fit(gui::ContentFit::Fill)
                                      .border_radius(r)
                                      .live()});
  // `paused` is optional: its presence means the broadcast is paused and its value says why. The
  // chain of tests matters, as each step guards the dereference after it.
  if (app.phase == BroadcastPhase::Live && app.live && app.live->status && app.live->status->paused) {
    // The reason decides the wording: a pause by the host tells them to press continue, and any
    // other reason asks them to choose something to broadcast.
    const bool host = *app.live->status->paused == control::PauseReason::Host;
    auto bar = [] {
      return gui::container().width(Length::fixed(5)).height(Length::fixed(15)).style(style::light_bar());
    };
    auto badge = gui::container(gui::row({bar(), bar()}).spacing(5))
                     .width(Length::fixed(48))
                     .height(Length::fixed(48))
                     .align_x(Align::Center)
                     .align_y(Align::Center)
                     .style(style::glass_circle());
    auto texts = gui::column({gui::text(host ? "Você pausou a transmissão" : "A transmissão está pausada")
                                  .font(gui::FontFamily::SansSerif)
                                  .weight(gui::Weight::Semibold)
                                  .size(16)
                                  .color(hex(0xf2efec)),
                              gui::text(host ? "Ela volta quando você clicar em \"Continuar\"."
                                             : "Ela volta quando você escolher o que transmitir.")
                                  .size(13)
                                  .color(hex(0xa39b94))
                                  .align_x(Align::Center)})
                     .spacing(6)
                     .align_items(Align::Center);
    layers.push(gui::container(gui::column({badge, texts}).spacing(14).align_items(Align::Center))
                    .center(Length::fill())
                    .padding(24)
                    .style(style::scrim_rounded(r)));
  }
  // The chip is added after the dimming layer so that its text keeps full contrast, and it sits at
  // the bottom, clear of the centred pause notice.
  if (!app.main_window_focused) {
    layers.push(gui::container().width(Length::fill()).height(Length::fill()).style(style::dim_overlay(r)));
    auto chip = gui::container(gui::text("Prévia pausada: volta quando esta janela estiver em foco")
                                   .font(gui::FontFamily::SansSerif)
                                   .weight(gui::Weight::Semibold)
                                   .size(12)
                                   .color(hex(0xf2efec)))
                    .padding(Padding(3, 10))
                    .style(style::pill_fill(hex(0x1c1a18, 0.85f)));
    layers.push(gui::container(chip)
                    .width(Length::fill())
                    .height(Length::fill())
                    .padding(20)
                    .align_x(Align::Center)
                    .align_y(Align::End));
  }
  return layers.width(Length::fill()).height(Length::fill());
}

// `placeholder` is shown just when there is neither a minimized window nor a picture; `border`
// tints the outer frame, which is how the live screen marks itself.
Element preview_panel(const App& app, std::optional<capture::CaptureTarget> target, std::string placeholder,
                      Color border) {
  gui::Flex header = gui::row({gui::container(gui::text("Prévia").size(12).color(hex(0xa39b94)))
                                   .padding(Padding(5, 10))
                                   .style(style::small_card()),
                               gui::Space(Length::fill(), Length::shrink())})
                         .height(Length::fixed(44))
                         .padding(Padding(0, 12, 0, 14))
                         .align_items(Align::Center);
  // Pushed after the filling space, so the text ends up at the right edge.
  if (app.preview_image)
    header.push(gui::text(preview_info(app, target)).font(gui::FontFamily::Monospace).size(12).color(hex(0x6f6862)));
  header.width(Length::fill());

  Element body;
  const auto body_text = [](std::string s) {
    return gui::text(std::move(s)).size(14).color(hex(0x8f8780)).align_x(Align::Center);
  };
  // Checked before the picture, so an image left from before the window was minimized is replaced
  // by the explanation. is_window() comes ahead of reading hwnd, since a screen target has no
  // window to ask about.
  if (target && target->is_window() && window_minimized && window_minimized(target->hwnd)) {
    body = body_text(app.phase == BroadcastPhase::Live
                         ? "A janela transmitida está minimizada. Restaure-a para os convidados voltarem a ver a imagem."
                         : "A janela está minimizada. Restaure-a para ver a prévia.");
  } else if (app.preview_image) {
    // The handle and the fitted size come from the same image, so the proportions match the frame
    // being drawn.
    body = preview_fit(app, frame_handle(*app.preview_image, Frames::Preview), float(app.preview_image->width),
                       float(app.preview_image->height));
  } else {
    body = body_text(std::move(placeholder));
  }
  auto body_box = gui::container(body)
                      .width(Length::fill())
                      .height(Length::fill())
                      .padding(Padding(0, 16, 16, 16))
                      .align_x(Align::Center)
                      .align_y(Align::Center);
  return gui::container(gui::column({header, body_box}).width(Length::fill()).height(Length::fill()))
      .width(Length::fill())
      .height(Length::fill())
      .style(style::tinted_frame(border));
}

}  // namespace dc::ui
