/*
 * Builds the panel for changing the source, quality and hardware acceleration of a running
 * broadcast. It keeps no state: each call reads App and LiveBroadcast and returns a new element
 * tree, and presses only carry control messages. The result of change_state, taken once at the
 * start, decides which controls are locked, what the apply button says and whether the flicker
 * hint shows.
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
using control::NoticeSlot;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }

}  // namespace

Element change_panel(const App& app, const LiveBroadcast& live) {
  const control::Instant now = app.now();
  const ChangeState st = change_state(app, live);

  // Sends the same message as the cancel button in the footer, so both ways out close the panel
  // without ApplyChanges.
  auto back = gui::button(icon(ICON_BACK.get(), 34, hex(0xa39b94), hex(0xf2efec)))
                  .width(Length::fixed(34))
                  .height(Length::fixed(34))
                  .padding(0)
                  .style(style::icon_button())
                  .on_press(to_gui(control::msg::ShowChangePanel{false}));
  gui::Flex head = gui::row({back, gui::column({gui::text("Fonte e qualidade")
                                                     .font(gui::FontFamily::SansSerif)
                                                     .weight(gui::Weight::Semibold)
                                                     .size(15)
                                                     .line_height(1.3f),
                                                 gui::text("Os convidados continuam assistindo").size(12).line_height(1.3f).color(hex(0x8f8780))})
                                        .spacing(3)
                                        .width(Length::fill())})
                       .spacing(12)
                       .align_items(Align::Center);
  // With no pending request nothing is pushed, so the row gets no empty child or extra spacing.
  // The title column fills the width, which puts the badge at the right edge.
  if (const std::size_t n = live.pending_requests.size(); n >= 1)
    head.push(gui::container(gui::text(requests_badge(n))
                                 .wrapping(gui::Wrapping::None)
                                 .font(gui::FontFamily::SansSerif)
                                 .weight(gui::Weight::Semibold)
                                 .size(12)
                                 .line_height(1.3f)
                                 .color(hex(0x1a0f08)))
                  .padding(Padding(3, 10))
                  .style(style::pill_fill(hex(0xfb7b28))));
  auto header = gui::container(head).width(Length::fill()).padding(Padding(18, 20));

  gui::Flex source = gui::column({source_picker(app, st.busy)}).width(Length::fill());
  // The slot in the message tells which notice to dismiss; the quality notice further down uses
  // its own slot, so the two close independently.
  if (live.source_notice) source.push(notice(*live.source_notice, to_gui(control::msg::DismissNotice{NoticeSlot::SourceChange})));
  // Mind the opposite senses: source_picker above takes the busy flag itself, while
  // quality_options takes its negation.
  auto quality = gui::column({caption_text("QUALIDADE"),
                              quality_options(app, quality::presets(app.quality_table), live.pending_quality, !st.busy),
                              muted_text("Quem assiste passa a ver a troca na hora, sem sair da transmissão.")})
                     .spacing(10)
                     .width(Length::fill());
  // Stays empty while a change is busy or VP8 is the pending codec, and toggle_row then draws the
  // switch as disabled. Otherwise the message carries the opposite of the pending choice: if
  // acceleration is on, a press asks for false.
  std::optional<gui::Message> gpu;
  if (!st.busy && !live.pending_codec_vp8) gpu = to_gui(control::msg::SetGpuMode{!live.pending_use_gpu});
  // The knob position comes from the animated value at `now`, not from pending_use_gpu, so it can
  // stand partway between the two ends.
  gui::Flex advanced = gui::column({divider(), gui::Space(Length::shrink(), Length::fixed(2)), caption_text("AVANÇADO"),
                                    toggle_row("Aceleração de hardware", std::move(gpu), float(app.gpu_switch.value(now)))})
                           .spacing(14)
                           .width(Length::fill());
  if (live.quality_notice) advanced.push(notice(*live.quality_notice, to_gui(control::msg::DismissNotice{NoticeSlot::QualityChange})));
  // Only this middle part scrolls. It fills the height left between header and footer, so the
  // apply button stays in view however long the source list is.
  auto body = gui::scrollable(gui::column({source, quality, advanced}).spacing(22).padding(20).width(Length::fill()))
                  .width(Length::fill())
                  .height(Length::fill())
                  .scrollbar({4, 3, 4})
                  .id("change-panel");

  auto footer_button = [](std::string label, bool semibold, gui::ButtonStyle look) {
    auto t = gui::text(std::move(label)).size(14).line_height(1.3f).wrapping(gui::Wrapping::None);
    if (semibold) t.font(gui::FontFamily::SansSerif).weight(gui::Weight::Semibold);
    return gui::button(gui::container(t).center(Length::fill())).width(Length::fill()).height(Length::fixed(44)).style(std::move(look));
  };
  auto cancel = footer_button("Cancelar", false, style::outline_button_large()).on_press(to_gui(control::msg::ShowChangePanel{false}));
  auto apply = footer_button(st.caption, true, style::primary_button());
  // When a change can't be applied, the button keeps its place and caption but has no message to
  // send.
  if (st.enabled) apply.on_press(to_gui(control::msg::ApplyChanges{}));
  gui::Flex foot = gui::column().spacing(10).width(Length::fill());
  // The footer column starts empty, so the hint sits above the buttons when present and leaves no
  // gap when absent.
  if (st.flicker_hint) foot.push(muted_text("A imagem pisca por ~1 s para quem assiste."));
  foot.push(gui::row({cancel, apply}).spacing(8).width(Length::fill()));

  return gui::column({header, divider(), body, divider(), gui::container(foot).width(Length::fill()).padding(20)})
      .width(Length::fill())
      .height(Length::fill());
}

}  // namespace dc::ui
