/*
 * Draws the login screen in one of three forms: signed out, waiting for the browser, or ready.
 * login_view reads the clock once, asks login_screen_draw which form to show and with what opacity
 * and offset, builds it and wraps it in reveal for the transition. The builders only read the App
 * and the values passed to them; what the user presses leaves as a message. Only the waiting form
 * needs a login snapshot, and it may be drawn from the copy held by a running fade.
 */
#include "app/views/helpers.h"
#include "app/views/icons.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using control::Screen;
using gui::Align;
using gui::Color;
using gui::Element;
using gui::Length;
using gui::Padding;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }

gui::Text title(std::string s) {
  return gui::text(std::move(s)).font(gui::FontFamily::SansSerif).weight(gui::Weight::Semibold).size(24).line_height(1.3f);
}

gui::Text lead(std::string s) {
  return gui::text(std::move(s)).size(14).line_height(1.5f).color(hex(0xa39b94)).align_x(Align::Center);
}

// Empty when there is nothing to say, so that callers push no widget at all; an empty one would
// still take up the column's 28 pixels of spacing.
std::optional<Element> login_notice(const App& app) {
  if (!app.login_notice) return std::nullopt;
  return Element(notice(*app.login_notice, to_gui(control::msg::DismissNotice{control::NoticeSlot::LoginScreen})));
}

Element signed_out(const App& app) {
  // ContentFit::Fill stretches the picture to the given box, so the proportions come from aspect
  // alone: 240 wide gives 240 * 0.725 = 174 high.
  const auto& logo = LOGO.get();
  gui::Flex col = gui::column({gui::image(logo.image)
                                   .width(Length::fixed(240))
                                   .height(Length::fixed(240 * logo.aspect))
                                   .content_fit(gui::ContentFit::Fill),
                               gui::column({title("Entre para transmitir"),
                                            lead("O login abre no navegador. Se você já entrou no site, é só autorizar.")})
                                   .spacing(8)
                                   .align_items(Align::Center)});
  if (auto n = login_notice(app)) col.push(*n);
  // The icon gets the same colour for idle and hovered, so it does not change apart from the text
  // beside it.
  auto label = gui::row({gui::text("Entrar pelo navegador")
                             .font(gui::FontFamily::SansSerif)
                             .weight(gui::Weight::Semibold)
                             .size(15)
                             .line_height(1.3f),
                         icon(ICON_OPEN_EXTERNAL.get(), 16, hex(0x1a0f08), hex(0x1a0f08))})
                   .spacing(10)
                   .align_items(Align::Center);
  col.push(gui::button(label)
               .height(Length::fixed(48))
               .padding(Padding(13, 28))
               .style(style::primary_button())
               .on_press(to_gui(control::msg::StartLogin{})));
  return col.width(Length::fixed(400)).spacing(28).align_items(Align::Center);
}

// The snapshot is a parameter because app.login_snapshot may already be empty while this screen
// fades out. Read the login data from snap here, not from app.
Element waiting(const App& app, const control::LoginSnapshot& snap, control::Instant now) {
  // The alpha is worked out from the time since the login started, so the dot needs no animation
  // state of its own.
  const float a = waiting_dot_alpha(seconds_between(snap.started, now));
  auto pill = gui::container(gui::row({dot(hex(0xfb7b28, a), 8), gui::text("Aguardando você entrar e autorizar…")
                                                                    .size(13)
                                                                    .line_height(1.3f)
                                                                    .color(hex(0xd6d0ca))})
                                 .spacing(10)
                                 .align_items(Align::Center))
                  .height(Length::fixed(36))
                  .padding(Padding(0, 16))
                  .align_y(Align::Center)
                  .style(style::round_card());
  gui::Flex col = gui::column({gui::image(MASCOT_HEAD.get()).width(Length::fixed(88)).height(Length::fixed(88)),
                               gui::column({title("Continue no navegador"), pill}).spacing(12).align_items(Align::Center)});
  if (auto n = login_notice(app)) col.push(*n);
  // After copying only the label changes; the button keeps its message, so the address can be
  // copied again.
  auto copy = gui::button(gui::text(snap.copied ? "Copiado" : "Copiar").size(13).line_height(1.3f))
                  .height(Length::fixed(32))
                  .padding(Padding(7, 12))
                  .style(style::secondary_button())
                  .on_press(to_gui(control::msg::CopyLoginUrl{}));
  // The address may be long, so it is kept on one line and takes the width left over by the
  // button. The right padding of 4 equals the space above and below the 32-pixel button in this
  // 40-pixel frame.
  auto address = gui::container(gui::row({gui::text(login_address_text(snap.url))
                                              .font(gui::FontFamily::Monospace)
                                              .size(12)
                                              .line_height(1.3f)
                                              .color(hex(0xa39b94))
                                              .width(Length::fill())
                                              .wrapping(gui::Wrapping::None),
                                          copy})
                                    .spacing(10)
                                    .align_items(Align::Center))
                     .width(Length::fill())
                     .height(Length::fixed(40))
                     .padding(Padding(0, 4, 0, 12))
                     .align_y(Align::Center)
                     .style(style::framed_panel());
  auto reopen = gui::button(gui::text("Abrir de novo").size(13).line_height(1.3f))
                    .height(Length::fixed(36))
                    .padding(Padding(9, 14))
                    .style(style::outline_button(hex(0xf2efec), hex(0x2f2a27)))
                    .on_press(to_gui(control::msg::ReopenBrowser{}));
  auto cancel = gui::button(gui::text("Cancelar").size(13).line_height(1.3f))
                    .height(Length::fixed(36))
                    .padding(Padding(9, 16))
                    .style(style::muted_link_button())
                    .on_press(to_gui(control::msg::CancelLogin{}));
  // The paddings add to the column's spacing of 10: the hint sits 22 pixels below the divider and
  // the buttons 16 below the address.
  col.push(gui::column({divider(),
                        gui::container(muted_text("O navegador não abriu? Copie o endereço e abra nele."))
                            .padding(Padding(12, 0, 0, 0)),
                        address,
                        gui::container(gui::row({reopen, cancel}).spacing(8))
                            .width(Length::fill())
                            .padding(Padding(6, 0, 0, 0))
                            .align_x(Align::Center)})
               .spacing(10)
               .align_items(Align::Center));
  return col.width(Length::fixed(460)).spacing(28).align_items(Align::Center);
}

Element ready(const App& app, control::Instant now) {
  // Left empty when ready_since is not set, so ready_badge has to handle a missing time as well as
  // an elapsed one.
  std::optional<double> t;
  if (app.ready_since) t = seconds_between(*app.ready_since, now);
  const BadgeValues b = ready_badge(t);
  auto check = gui::svg(ICON_CHECK.get())
                   .width(Length::fixed(34))
                   .height(Length::fixed(34))
                   .style([](const gui::Theme& th, gui::SvgStatus) {
                     return gui::SvgLook{style::accent_text()(th).color};
                   });
  // Uncovers the tick from left to right: a transparent spacer of b.uncovered pixels comes first,
  // and the rest is painted over. A value of 17 shows the left half of the 34-pixel tick. The
  // cover must have the same colour as the disc below, or it would show as a rectangle.
  auto cover = gui::row({gui::Space(Length::fixed(b.uncovered), Length::shrink()),
                         gui::container().width(Length::fill()).height(Length::fill()).style(style::fill(hex(0x301d11)))});
  auto disc = gui::container(gui::stack({check, cover}))
                  .width(Length::fixed(72))
                  .height(Length::fixed(72))
                  .align_x(Align::Center)
                  .align_y(Align::Center)
                  .style(style::disc(hex(0x301d11)));
  gui::Float badge = gui::floating(reveal(disc, b.opacity, 0)).scale(b.scale);
  // Gives the badge a tiny non-zero translation while it is scaled down, as animated_list does for
  // its items; it is too small to be seen.
  if (b.scale < 1) badge.translate(QPointF(0, 0.001));
  // The session is optional, so it is tested before the account name is read; without one the name
  // is an empty string.
  const std::string name = app.session ? app.session->account.name : std::string();
  auto cont = gui::button(gui::text("Continuar").font(gui::FontFamily::SansSerif).weight(gui::Weight::Semibold).size(15).line_height(1.3f))
                  .height(Length::fixed(48))
                  .padding(Padding(13, 28))
                  .style(style::primary_button())
                  .on_press(to_gui(control::msg::DismissReady{}));
  return gui::column({badge,
                      gui::column({title("Tudo pronto!"),
                                   lead("Você entrou como " + name + ". Já pode escolher o que transmitir.")})
                          .spacing(8)
                          .align_items(Align::Center),
                      cont})
      .width(Length::fixed(420))
      .spacing(22)
      .align_items(Align::Center);
}

}  // namespace

Element login_view(const App& app) {
  // One time value serves both the transition and the content, so they cannot disagree within a
  // frame.
  const control::Instant now = app.now();
  const ScreenDraw d = login_screen_draw(app, now);
  Element content;
  if (d.screen == Screen::SignedOut) {
    content = signed_out(app);
  } else if (d.screen == Screen::WaitingForBrowser) {
    std::optional<control::LoginSnapshot> snap = app.login_snapshot;
    // When the login ends its snapshot can be cleared before the waiting screen has faded out, so
    // the copy kept by the fade is used. If neither exists, the signed-out form is drawn in its
    // place.
    if (!snap && app.screen_fade) snap = app.screen_fade->login;
    content = snap ? waiting(app, *snap, now) : signed_out(app);
  } else {
    content = ready(app, now);
  }
  auto centred = gui::container(reveal(content, d.opacity, d.offset)).center(Length::fill());
  // The 44-pixel spacer at the bottom moves the centred content up by 22 pixels: in a window 600
  // high it is centred on 278 instead of 300.
  return gui::container(gui::column({centred, gui::Space(Length::fill(), Length::fixed(44))})
                            .width(Length::fill())
                            .height(Length::fill()))
      .width(Length::fill())
      .height(Length::fill())
      .style(style::deep_fill());
}

}  // namespace dc::ui
