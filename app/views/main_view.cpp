/*
 * Chooses what the main window shows and builds its two large screens, the set-up screen and the
 * live one. main_view makes the choice; idle_screen and live_screen then place a preview on the
 * left and a fixed-width column from side_panel on the right. No state is kept here: each call
 * builds a new widget tree from the App, and animations are sampled at the instant read from
 * app.now(). User actions leave as control messages attached to buttons, so an action is withheld
 * by leaving its button without a message.
 */
#include <cmath>

#include "app/views/helpers.h"
#include "app/views/icons.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using control::BroadcastPhase;
using gui::Align;
using gui::Color;
using gui::Element;
using gui::Length;
using gui::Padding;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }

// The bubble opens above the content; snapping keeps it inside the window when the content lies
// close to an edge.
gui::Element with_tooltip(Element content, std::string tip) {
  auto bubble = gui::container(gui::text(std::move(tip)).size(12).color(hex(0x141211)))
                    .padding(Padding(6, 10))
                    .style(style::highlight());
  return gui::tooltip(std::move(content), bubble, gui::TooltipPosition::Top).gap(0).padding(5).snap_within_viewport(true);
}

// Shown in more phases than Idle: main_view also lands here while a broadcast is starting and
// while the vignette still holds back a live one. Signing out, source, quality and GPU mode are
// therefore gated on `idle`, not on this screen being visible.
Element idle_screen(const App& app) {
  const control::Instant now = app.now();
  const bool idle = app.phase == BroadcastPhase::Idle;
  std::optional<capture::CaptureTarget> target;
  // The target is copied out because `sel` ends with the if statement. With nothing selected it
  // stays empty, and the preview header then shows the picture size without a title.
  if (const auto& sel = app.selection()) target = sel->target;
  auto preview = gui::container(preview_panel(app, target, placeholder_text(app), hex(0x24201e)))
                     .width(Length::fill())
                     .height(Length::fill())
                     .padding(24);

  // main_view sends a missing session to the login view, so the empty name is a fallback that
  // keeps this function from dereferencing a null session.
  const std::string name = app.session ? app.session->account.name : std::string();
  auto avatar_box = gui::container(gui::text(initials(name))
                                       .font(gui::FontFamily::SansSerif)
                                       .weight(gui::Weight::Semibold)
                                       .size(13)
                                       .color(hex(0xfea668)))
                        .width(Length::fixed(32))
                        .height(Length::fixed(32))
                        .align_x(Align::Center)
                        .align_y(Align::Center)
                        .style(style::soft_pill());
  auto sign_out = gui::button(gui::text("Sair").size(13)).padding(0).style(style::accent_link_button());
  if (idle) sign_out.on_press(to_gui(control::msg::SignOut{}));
  auto account = gui::container(gui::row({avatar_box, gui::column({gui::text(truncate(name, 26)).size(14)}).width(Length::fill()),
                                          sign_out})
                                    .spacing(10)
                                    .align_items(Align::Center)
                                    .width(Length::fill()))
                     .width(Length::fill())
                     .padding(Padding(16, 20));

  gui::Flex scroll_col = gui::column().spacing(22).padding(20).width(Length::fill());
  if (app.idle_notice) scroll_col.push(notice(*app.idle_notice, to_gui(control::msg::DismissNotice{control::NoticeSlot::IdleError})));
  // The flag here means locked, the opposite of the `interactive` flag quality_options takes
  // below, hence `!idle` in one call and `idle` in the other.
  scroll_col.push(source_picker(app, !idle));
  scroll_col.push(gui::column({caption_text("QUALIDADE"),
                               quality_options(app, quality::presets(app.quality_table), app.selected_quality, idle),
                               muted_text("Pode ser trocada durante a transmissão.")})
                      .spacing(10)
                      .width(Length::fill()));
  // An empty optional leaves the row without a message, which happens outside Idle and whenever
  // the VP8 codec is in use. The message carries the wanted state, not a toggle: with use_gpu true
  // it asks for false.
  std::optional<gui::Message> gpu;
  if (idle && !app.codec_vp8) gpu = to_gui(control::msg::SetGpuMode{!app.use_gpu});
  // The switch is drawn from the gpu_switch animation rather than from use_gpu, so it can sit
  // between its two ends while it moves.
  scroll_col.push(gui::column({divider(), gui::Space(Length::shrink(), Length::fixed(2)), caption_text("AVANÇADO"),
                               toggle_row("Aceleração de hardware", std::move(gpu), float(app.gpu_switch.value(now)))})
                      .spacing(14)
                      .width(Length::fill()));
  // Filling the height makes this the part that gives way in a short window; the account row above
  // and the start button below stay in place.
  auto scroll = gui::scrollable(scroll_col).width(Length::fill()).height(Length::fill()).scrollbar({4, 3, 4}).id("idle-side");

  // Every phase other than Idle reads as starting, including Live while the vignette is still
  // holding this screen.
  auto label = gui::row({dot(hex(0x1a0f08), 8), gui::text(idle ? "Iniciar transmissão" : "Iniciando...")
                                                    .font(gui::FontFamily::SansSerif)
                                                    .weight(gui::Weight::Semibold)
                                                    .size(15)})
                   .spacing(10)
                   .align_items(Align::Center);
  auto start = gui::button(gui::container(label).center(Length::fill()))
                   .width(Length::fill())
                   .height(Length::fixed(48))
                   .padding(0)
                   .style(style::primary_button());
  // start_enabled decides whether a press does anything; the label above follows the phase alone,
  // so the button can say it is ready to start and still be inert.
  if (start_enabled(app)) start.on_press(to_gui(control::msg::StartBroadcast{}));

  auto side = gui::column({account, divider(), scroll, divider(), gui::container(start).width(Length::fill()).padding(20)})
                  .width(Length::fill())
                  .height(Length::fill());
  return gui::container(gui::row({preview, side_panel(side)}).width(Length::fill()).height(Length::fill()))
      .width(Length::fill())
      .height(Length::fill())
      .style(style::deep_fill());
}

// Builds the bar above the live screen: state badge with clock, viewer count, invite link, then
// the pause and end buttons. `now` is passed in so that the clock, the pulse and both button
// animations show the same moment.
Element live_header(const App& app, const LiveBroadcast& live, control::Instant now) {
  const double t = seconds_between(live.started_at, now);
  const StatusBadge sb = status_badge(live, t);
  // A pulsing badge ignores its own dot colour and uses a fixed orange whose opacity follows the
  // elapsed time.
  const Color dot_colour = sb.pulsing ? hex(0xfb7b28, live_dot_alpha(t)) : sb.dot;
  auto badge = gui::container(gui::row({dot(dot_colour, 8),
                                        gui::text(sb.word).font(gui::FontFamily::SansSerif).weight(gui::Weight::Semibold).size(13).color(sb.text),
                                        gui::text(live_clock(std::int64_t(std::floor(std::max(t, 0.0)))))
                                            .font(gui::FontFamily::Monospace)
                                            .size(13)
                                            .color(hex(0xf2efec))})
                                  .spacing(8)
                                  .align_items(Align::Center))
                   .padding(Padding(6, 12))
                   .style(style::tint(sb.tone));
  std::vector<std::string> ids;
  if (live.status)
    for (const auto& g : live.status->guests) ids.push_back(g.identity);
  // A null pointer means no status has arrived, which the count can tell apart from a status with
  // an empty guest list. Guests being removed are passed along so the number can take them into
  // account.
  const std::size_t n = visible_viewer_count(live.status ? &ids : nullptr, live.removing_guests);
  // While copied_ticks is above zero only the caption differs; the message stays attached, so the
  // link can be copied again at once.
  auto copy = gui::button(gui::text(live.copied_ticks > 0 ? "Copiado" : "Copiar link")
                              .font(gui::FontFamily::SansSerif)
                              .weight(gui::Weight::Semibold)
                              .size(13))
                  .height(Length::fixed(28))
                  .padding(Padding(5, 12))
                  .style(style::primary_button_small())
                  .on_press(to_gui(control::msg::CopyInviteLink{}));
  // The text has a fixed width and does not wrap, so the frame keeps its size and height whatever
  // the link's length.
  auto link = gui::container(gui::row({gui::text(invite_link_text(live.stream.invite_url, 35))
                                           .font(gui::FontFamily::Monospace)
                                           .size(12)
                                           .color(hex(0xa39b94))
                                           .width(Length::fixed(260))
                                           .wrapping(gui::Wrapping::None),
                                       copy})
                                 .spacing(10)
                                 .align_items(Align::Center))
                  .height(Length::fixed(36))
                  .padding(Padding(0, 4, 0, 12))
                  .align_y(Align::Center)
                  .style(style::framed_panel());
  // The message follows the button's accent flag, not the pause state in live.status. Whoever sets
  // `accent` on the pause button must therefore mean "resume", or the caption and the action will
  // disagree.
  control::Message pause_msg = live.pause_button.accent ? control::Message(control::msg::Resume{}) : control::Message(control::msg::Pause{});
  auto row = gui::row({badge, gui::text(std::to_string(n) + " assistindo").size(13).color(hex(0xa39b94)),
                       gui::Space(Length::fill(), Length::shrink()), link,
                       caption_button(live.pause_button, hex(0xf2efec), hex(0x2f2a27), pause_msg, now),
                       caption_button(live.end_button, hex(0xfa8880), hex(0xd24c49, 0.5f), control::msg::EndBroadcast{}, now)})
                 .spacing(16)
                 .align_items(Align::Center)
                 .width(Length::fill());
  (void)app;
  return gui::container(row).width(Length::fill()).height(Length::fixed(60)).padding(Padding(0, 24)).align_y(Align::Center);
}

// Lays out the header over the preview and the side column. The preview takes its target from
// live.source, what is being broadcast, where the set-up screen uses app.selection().
Element live_screen(const App& app, const LiveBroadcast& live) {
  const control::Instant now = app.now();
  auto preview = preview_panel(app, live.source.target, "Esperando o primeiro quadro...", hex(0xfb7b28, 0.45f));

  gui::Flex status = gui::row({with_tooltip(section_label(live.quality.key()), "Qualidade da transmissão")})
                         .spacing(10)
                         .align_items(Align::Center);
  if (live.status)
    if (auto dropped = dropped_frames_text(live.status->dropped_fps)) status.push(section_label(*dropped));
  // Sound is judged by whether an audio process name is present; its text is not used here.
  const bool sound = live.audio_process_name.has_value();
  auto speaker = gui::container(icon(sound ? ICON_SOUND_ON.get() : ICON_SOUND_OFF.get(), 16, hex(0xa39b94), hex(0xa39b94)))
                     .height(Length::fixed(27))
                     .padding(Padding(0, 8))
                     .align_y(Align::Center)
                     .style(style::label_chip());
  status.push(with_tooltip(speaker, sound ? "Transmitindo com som" : "Transmitindo sem som"));

  // Progress of the change panel, from 0 closed to 1 open. The same sample colours the gear, its
  // card and, below, places the sliding sheet, so they move together.
  const double panel = live.change_panel.value(now);
  auto gear = gui::button(gui::svg(ICON_SETTINGS.get())
                              .width(Length::fixed(30))
                              .height(Length::fixed(30))
                              .style(style::icon_tint(settings_icon_colour(panel, false), settings_icon_colour(panel, true))))
                  .width(Length::fixed(30))
                  .height(Length::fixed(30))
                  .padding(0)
                  .style(style::select_card(float(panel)))
                  .on_press(to_gui(control::msg::ShowChangePanel{!live.change_panel_open}));
  auto under = gui::row({status, gui::Space(Length::fill(), Length::shrink()), with_tooltip(gear, "Alterar fonte e qualidade")})
                   .align_items(Align::Center)
                   .width(Length::fill());
  auto main_col = gui::column({preview, under}).spacing(14).padding(24).width(Length::fill()).height(Length::fill());

  Element side;
  // At rest a single panel is built, chosen by change_panel_open. While the animation runs both
  // are needed, because the sheet uncovers or covers the live panel as it moves.
  if (!live.change_panel.running(now)) {
    side = live.change_panel_open ? change_panel(app, live) : live_panel(live, now);
  } else {
    const float p = float(panel);
    // The sheet has its own background and left divider, since it lies over the live panel and
    // would otherwise let it show through.
    auto sheet = gui::container(gui::row({gui::container().width(Length::fixed(1)).height(Length::fill()).style(style::divider_fill()),
                                          change_panel(app, live)})
                                    .width(Length::fill())
                                    .height(Length::fill()))
                     .width(Length::fill())
                     .height(Length::fill())
                     .style(style::window_fill());
    // 340 is the divider plus the 339 wide content of side_panel, enough to push the sheet fully
    // out. At p = 0 it is shifted by 340, at p = 0.25 by 255 and at p = 1 by 0.
    side = gui::stack({live_panel(live, now), gui::floating(sheet).translate(QPointF((1 - p) * 340, 0))})
               .width(Length::fill())
               .height(Length::fill());
  }
  // Clipping hides the part of the sheet that is still outside the column.
  auto body = gui::row({main_col, side_panel(gui::container(side).width(Length::fill()).height(Length::fill()).clip(true))})
                  .width(Length::fill())
                  .height(Length::fill());
  return gui::container(gui::column({live_header(app, live, now), divider(), body}).width(Length::fill()).height(Length::fill()))
      .width(Length::fill())
      .height(Length::fill())
      .style(style::deep_fill());
}

}  // namespace

// The total width is 340: one for the divider and 339 for the content. The slide distance in
// live_screen depends on this sum, so change them together.
Element side_panel(Element content) {
  return gui::row({gui::container().width(Length::fixed(1)).height(Length::fill()).style(style::divider_fill()),
                   gui::container(std::move(content)).width(Length::fixed(339)).height(Length::fill()).style(style::window_fill())})
      .height(Length::fill());
}

// Draws a header button somewhere between its `from` and `target` looks. Size and style run from
// `changed`, the caption from `text_changed`, so a new caption can animate without restarting the
// width.
Element caption_button(const control::CaptionButton& state, Color text, Color border, control::Message message,
                       control::Instant now) {
  // The time is scaled to 0.22 s before easing. Halfway, at 0.11 s, a cubic ease-out gives 1 -
  // 0.5³ = 0.875, so a width going from 0 to 100 is already at 87.5.
  const double e = control::ease_out_cubic(seconds_between(state.changed, now) / 0.22);
  const auto lerp = [e](double a, double b) { return float(a + (b - a) * e); };
  const float width = lerp(state.from.width, state.target.width);
  // A button shrunk to almost nothing becomes an empty space, so its padding and border leave no
  // sliver behind.
  if (width < 0.5f) return gui::Space(Length::fixed(0), Length::shrink());
  const float k = float(control::ease_out_cubic(seconds_between(state.text_changed, now) / 0.22));
  // Without wrapping, and with the button clipped, a caption wider than the current width is cut
  // off instead of breaking into a second line during the animation.
  auto label = gui::text(state.caption).size(13).width(Length::fill()).align_x(Align::Center).wrapping(gui::Wrapping::None);
  if (state.accent) label.font(gui::FontFamily::SansSerif).weight(gui::Weight::Semibold);
  auto b = gui::button(label)
               .width(Length::fixed(width))
               .height(Length::fixed(36))
               .padding(Padding(9, 14))
               .clip(true)
               .style(style::morph_button(text, border, lerp(state.from.accent, state.target.accent),
                                          lerp(state.from.enabled, state.target.enabled),
                                          lerp(state.from.opacity, state.target.opacity), k));
  // Presses follow the state flags, not the animation: a button being hidden stops responding at
  // once, though it is still visibly shrinking.
  if (state.visible && state.enabled) b.on_press(to_gui(std::move(message)));
  return b;
}

Element main_view(const App& app) {
  // This test must come first, as it guarantees a session to the screens below. A set ready_since
  // keeps the login view up even when a session already exists.
  if (!app.session || app.ready_since) return login_view(app);
  // Phase Live alone is not enough: without live data, or while the vignette holds, control falls
  // through to the set-up screen.
  if (app.phase == BroadcastPhase::Live && app.live && !vignette_holds(app)) return live_screen(app, *app.live);
  return idle_screen(app);
}

}  // namespace dc::ui
