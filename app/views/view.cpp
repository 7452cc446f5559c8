/*
 * Builds the widget trees for the start-up window and for the main window with its animation
 * overlay. Control enters at view(), which picks one of the two from the App and the window asked
 * for. The start-up path joins logo, update status and version text; the other path takes
 * main_view() and, during a playback, stacks the overlay on it. Nothing is remembered between
 * calls here: positions and opacities are computed from the App each time by the value functions.
 */
#include "app/views/helpers.h"
#include "app/views/icons.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using gui::Align;
using gui::Color;
using gui::Element;
using gui::Length;
using gui::Padding;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }

// A failed update returns early with its text and two buttons that send CloseApp or RetryUpdate.
// The other kinds share the moving bar and caption, with t setting where the bar stands.
Element status_block(const App& app, const control::UpdateStatus& status, double t) {
  const auto caption = [](std::string s) {
    return gui::text(std::move(s)).size(12).line_height(1.3f).color(hex(0xa39b94));
  };
  if (status.kind == control::UpdateStatus::Kind::Failed) {
    return gui::column({caption(status.text).width(Length::fixed(360)).align_x(Align::Center),
                        gui::row({pill_button("Fechar", to_gui(control::msg::CloseApp{}), false),
                                  pill_button("Tentar de novo", to_gui(control::msg::RetryUpdate{}), true)})
                            .spacing(10)})
        .spacing(14)
        .align_items(Align::Center);
  }
  (void)app;
  // The segment is placed by a spacer of bar.offset in front of it, and the 140-wide track clips
  // what runs over. With offset 100 and width 60, only the first 40 of the segment show.
  const BarSegment bar = progress_bar(status, t);
  auto fill = gui::container().width(Length::fixed(bar.width)).height(Length::fixed(3)).style(style::accent_bar());
  auto track = gui::container(gui::row({gui::Space(Length::fixed(bar.offset), Length::fixed(3)), fill}))
                   .width(Length::fixed(140))
                   .height(Length::fixed(3))
                   .clip(true)
                   .style(style::progress_track());
  return gui::column({track, caption(update_status_text(status))}).spacing(10).align_items(Align::Center);
}

}  // namespace

// Dereferences app.update_status, so it must be set before the call; view() checks this.
Element startup_screen(const App& app) {
  const StartupValues v = startup_values(app);
  const auto& logo = LOGO.get();
  auto glow = gui::image(STARTUP_GLOW.get())
                  .width(Length::fill())
                  .height(Length::fill())
                  .content_fit(gui::ContentFit::Fill)
                  .border_radius(16);
  // The top and bottom padding add up to 6 whatever v.bob is, so the box stays 188.5 + 6 = 194.5
  // high. The logo moves inside it (bob 0 gives 6 above, bob 6 gives 0) without pushing the status
  // text below.
  auto logo_image = gui::container(gui::image(logo.image)
                                       .width(Length::fixed(260))
                                       .height(Length::fixed(260 * 0.725f))
                                       .content_fit(gui::ContentFit::Fill)
                                       .opacity(v.logo_opacity))
                        .padding(Padding(6 - v.bob, 0, v.bob, 0));
  auto centre = gui::container(gui::column({logo_image, status_block(app, *app.update_status, v.t)})
                                   .spacing(22)
                                   .align_items(Align::Center))
                    .center(Length::fill());
  auto version = gui::container(gui::text("v0.2.1")
                                    .font(gui::FontFamily::Monospace)
                                    .weight(gui::Weight::Normal)
                                    .size(11)
                                    .line_height(1.3f)
                                    .color(hex(0x6f6862)))
                     .width(Length::fill())
                     .height(Length::fill())
                     .padding(Padding(14, 18))
                     .align_x(Align::End)
                     .align_y(Align::End);
  return gui::container(gui::stack({glow, centre, version}).width(Length::fill()).height(Length::fill()))
      .width(Length::fill())
      .height(Length::fill())
      .padding(1)
      .style(style::splash_frame());
}

// One opacity drives the glow, the frame and the scrim, so the three fade together.
Element vignette_overlay(const control::VignettePlayback& playback) {
  const float o = vignette_opacity(playback);
  // An empty square of the same size holds the place until playback.shown has a frame; the glow
  // and scrim are drawn meanwhile.
  Element frame = gui::Space(Length::fixed(440), Length::fixed(440));
  if (playback.shown)
    frame = gui::image(frame_handle(*playback.shown, Frames::Vignette))
                .width(Length::fixed(440))
                .height(Length::fixed(440))
                .content_fit(gui::ContentFit::Fill)
                .opacity(o);
  auto glow = gui::image(ROUND_GLOW.get())
                  .width(Length::fill())
                  .height(Length::fill())
                  .content_fit(gui::ContentFit::Cover)
                  .opacity(o);
  auto layers = gui::stack({glow, gui::container(frame).center(Length::fill())}).width(Length::fill()).height(Length::fill());
  auto scrim = gui::container(layers).width(Length::fill()).height(Length::fill()).style(style::scrim(o));
  // Presses are captured here so that they don't reach the main view lying under the overlay.
  return gui::mouse_area(scrim).capture_presses(true);
}

Element view(const App& app, control::WindowId window) {
  // Tested before the vignette, so the start-up window gets no overlay while an update status is
  // set.
  if (app.update_status && window == app.startup_window) return startup_screen(app);
  Element content = main_view(app);
  if (!app.vignette) return content;
  return gui::stack({content, vignette_overlay(*app.vignette)}).width(Length::fill()).height(Length::fill());
}

}  // namespace dc::ui
