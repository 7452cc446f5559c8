/*
 * Draws the side panel of a running broadcast: warnings first, then the people asking to enter,
 * then those watching. live_panel is a function of the broadcast state and one time value; it
 * changes nothing itself, and its buttons only emit messages. request_card and viewer_row turn an
 * entry and the time into an AnimatedItem holding a widget, its motion values and its expected
 * height. animated_list then stacks those items, and it relies on the heights being right while
 * entries come and go.
 */
#include <algorithm>
#include <fmt/format.h>

#include "app/control/post_step.h"
#include "app/views/helpers.h"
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
constexpr Color kWarn = hex(0xf2a93b);
// Used for the two notices that say the invite link no longer works; the other warnings use kWarn.
constexpr Color kDanger = hex(0xf0414a);

// An empty result means the entry is not leaving, which the motion functions must be able to tell
// apart from having started to leave zero seconds ago.
std::optional<double> since(const std::optional<control::Instant>& at, control::Instant now) {
  if (!at) return std::nullopt;
  return seconds_between(*at, now);
}

// Returned without a message, so callers attach on_press only while the action is allowed. The
// fixed height of 32 is part of the 100 pixels that request_card reports.
gui::Button label_button(std::string label, bool semibold, gui::ButtonStyle look) {
  auto t = gui::text(std::move(label)).size(13).line_height(1.3f);
  if (semibold) t.font(gui::FontFamily::SansSerif).weight(gui::Weight::Semibold);
  return gui::button(gui::container(t).center(Length::fill()))
      .width(Length::fill())
      .height(Length::fixed(32))
      .padding(0)
      .style(std::move(look));
}

// The conditions are checked independently, so several boxes can appear together, in the order of
// the code. The exceptions are the lost-connection messages, which form one chain and give at most
// one box.
std::vector<Element> warnings(const LiveBroadcast& live) {
  std::vector<Element> out;
  const auto add = [&out](gui::Container box) { out.push_back(box.width(Length::fill())); };
  const auto& st = live.status;
  if (st && st->paused == control::PauseReason::Source) {
    const std::string first = live.source.target.is_window() ? "A janela transmitida foi fechada." : "A tela transmitida foi desconectada.";
    auto choose = accented(gui::button(gui::text("Escolher outra")
                                           .font(gui::FontFamily::SansSerif)
                                           .weight(gui::Weight::Semibold)
                                           .size(13)
                                           .line_height(1.3f))
                               .padding(Padding(6, 12))
                               .on_press(to_gui(control::msg::ShowChangePanel{true})));
    add(tinted_box(gui::column({gui::text(first + " Escolha outra tela ou janela para continuar a transmissão.")
                                              .size(13)
                                              .line_height(1.3f)
                                              .color(hex(0xf2efec)),
                                          choose})
                                 .spacing(10),
                             kWarn));
  }
  if (st && st->audio_notice) add(tinted_message(*st->audio_notice, kWarn));
  const std::string lost =
      "A conexão com o servidor de vídeo caiu. Reconectando… Os convidados voltam sozinhos quando ela voltar.";
  // Most specific case first: a failed attempt shows the general sentence plus its error on a
  // second line, a running attempt shows the sentence alone, and a merely reconnecting room gets
  // the milder text. Reordering the tests would hide the error text whenever both republish fields
  // are set.
  if (live.republish_error) add(tinted_message(fmt::format("{}\n{}. Tentando de novo…", lost, *live.republish_error), kWarn));
  else if (live.republishing) add(tinted_message(lost, kWarn));
  else if (st && st->room.kind == control::RoomState::Kind::Reconnecting)
    add(tinted_message("Conexão instável com o servidor de vídeo. Reconectando…", kWarn));
  if (st && st->gpu_failed)
    add(tinted_message("A placa de vídeo falhou. A transmissão continua, codificada pelo processador.", kWarn));
  if (st && st->overloaded) {
    std::string text = fmt::format(
        "O computador não está dando conta de {}: quem assiste pode ver a imagem travando. Escolha uma qualidade mais "
        "leve na engrenagem embaixo da prévia.",
        live.quality.key());
    // At most one tip is added. With VP8 the advice is to change codec, even when the graphics
    // card is also switched off.
    if (live.codec_vp8) text += " Ou troque para H.264 com a placa de vídeo, que deixa o computador mais leve.";
    else if (!live.use_gpu) text += " Ou ligue \"Usar placa de vídeo\" lá.";
    add(tinted_message(text, kWarn));
  }
  if (live.stream_notice) {
    if (live.stream_notice->kind == control::StreamNotice::Kind::Trouble)
      add(tinted_message(
          fmt::format("Sem conexão com o servidor para receber os pedidos para entrar ({}). Tentando de novo…",
                      live.stream_notice->text),
          kWarn));
    else if (live.stream_notice->kind == control::StreamNotice::Kind::Ended)
      add(tinted_message(
          "A transmissão foi encerrada no servidor e o link de convite não vale mais. Clique em \"Encerrar\" para "
          "voltar ao início.",
          kDanger));
    else
      add(tinted_message(
          "O servidor não reconhece mais esta transmissão. Quem já está assistindo continua vendo, mas os pedidos para "
          "entrar não chegam e o link de convite parou de funcionar. Para chamar mais gente, encerre e inicie de novo "
          "(o link muda).",
          kDanger));
  }
  return out;
}

}  // namespace

AnimatedItem request_card(const control::RequestCard& card, control::Instant now) {
  const ItemMotion m = card_motion(seconds_between(card.appeared, now), since(card.leaving, now));
  auto top = gui::row({avatar(card.name, 32, 12), gui::text(truncate(card.name, 28)).size(14).line_height(1.3f)})
                 .spacing(10)
                 .align_items(Align::Center);
  auto reject = label_button("Recusar", false, style::ghost_button());
  auto approve = accented(label_button("Aceitar", true, style::ghost_button()));
  // A card on its way out is still drawn, but its buttons carry no message, so the same request
  // cannot be answered a second time during the exit.
  if (!card.leaving) {
    reject.on_press(to_gui(control::msg::Reject{card.id}));
    approve.on_press(to_gui(control::msg::Approve{card.id}));
  }
  auto element = gui::container(gui::column({top, gui::row({reject, approve}).spacing(8).width(Length::fill())})
                                    .spacing(12)
                                    .width(Length::fill()))
                     .width(Length::fill())
                     .padding(12)
                     .style(style::card());
  // The height of 100 is the sum of the layout above: 12 + 12 padding, the 32-pixel avatar, 12
  // spacing and the 32-pixel buttons. Change it together with any of these, or the list will jump
  // when an animation starts or ends.
  return {m.presence, m.scale, m.opacity, 0, m.collapsed, 100, element};
}

AnimatedItem viewer_row(const control::ViewerRow& row, const LiveBroadcast& live, control::Instant now) {
  const ItemMotion m = row_motion(seconds_between(row.appeared, now), since(row.leaving, now));
  // p is how far the removal question has opened, from 0 to 1, and drives the colours, padding,
  // cover and height below. prompt_on is the state being animated towards, so while the question
  // closes p is still above 0 but prompt_on is already false.
  const float p = float(std::clamp(row.prompt.value(now), 0.0, 1.0));
  const Color fill = gui::mix(hex(0x141211), hex(0x1c1a18), p);
  const Color border = gui::mix(hex(0x141211), hex(0x2a2623), p);
  const bool guest = row.identity.starts_with("guest-");
  // Skips the six characters of "guest-", so "guest-42" gives "42". The removal messages,
  // viewer_heights and the widget ids use this short form.
  const std::string id = guest ? row.identity.substr(6) : std::string();
  const bool prompt_on = row.prompt.target();

  gui::Flex line = gui::row({avatar(row.name, 28, 11), gui::text(truncate(row.name, 26)).size(13).line_height(1.3f).width(Length::fill())})
                       .spacing(10)
                       .align_items(Align::Center)
                       .width(Length::fill());
  if (guest) {
    auto remove = gui::button(gui::text("Remover").size(12).line_height(1.3f))
                      .padding(Padding(4, 0))
                      .style(style::fading_link_button(p));
    if (!row.leaving && !prompt_on) remove.on_press(to_gui(control::msg::PromptGuestRemoval{id}));
    line.push(remove);
  }
  gui::Flex body = gui::column({line}).width(Length::fill());
  // The closed row: a 28-pixel avatar plus 6 pixels of padding above and below.
  float height = 40;
  // The running test matters on the first frame of opening, when p is still 0: the question has to
  // be laid out before its height can be measured.
  if (guest && (p > 0 || row.prompt.running(now))) {
    auto it = live.viewer_heights.find(id);
    const float h = it == live.viewer_heights.end() ? 0 : it->second;
    // The height comes from an earlier measurement and counts as 0 until one has arrived, so the
    // clip is held at 1 pixel or more. With h = 120 and p = 0.5 the clip is 60 and the whole row
    // reports 100.
    const float clip_h = std::max(p * h, 1.0f);
    const bool active = !row.leaving && prompt_on;
    auto cancel = label_button("Cancelar", false, style::ghost_button());
    auto confirm = label_button("Remover", true, style::danger_button());
    if (active) {
      // The message without an id withdraws the question; the link in the row sends the same
      // message with the guest's id to ask it.
      cancel.on_press(to_gui(control::msg::PromptGuestRemoval{std::nullopt}));
      confirm.on_press(to_gui(control::msg::RemoveGuest{id}));
    }
    auto content = gui::column({gui::column({gui::text(removal_question(row.name)).size(13).line_height(1.3f),
                                             gui::text("A tela deixa de aparecer na hora. Para voltar, é preciso pedir "
                                                       "para entrar de novo.")
                                                 .size(12)
                                                 .line_height(1.3f)
                                                 .color(hex(0xa39b94))})
                                    .spacing(4),
                                gui::row({cancel, confirm}).spacing(8).width(Length::fill())})
                       .spacing(12)
                       .width(Length::fill());
    // The first and third values always add up to 12, so the text shifts by up to 6 pixels during
    // the animation without changing the measured height. If the sum varied with p, each frame
    // would report a new size.
    auto padded = gui::column({content}).padding(Padding(12 - 6 * (1 - p), 0, 6 * (1 - p), 0)).width(Length::fill());
    // The text fades in under a cover in the row's own colour. It stays fully hidden up to p =
    // 0.25, is half visible at 0.625 and is clear at 1.
    const float cover_a = 1 - std::clamp((p - 0.25f) / 0.75f, 0.0f, 1.0f);
    auto cover = gui::container().width(Length::fill()).height(Length::fill()).style(style::fill(fill.with_alpha(cover_a)));
    // Measures the question inside the scrollable, where its height is not limited by the clip;
    // measuring outside would only return clip_h. The lambda copies id because it is called after
    // this function has returned.
    auto sensed = gui::size_sensor(gui::stack({padded, cover}).width(Length::fill()), [id](QSizeF s) {
                    return to_gui(control::msg::ViewerRowMeasured{id, float(s.height())});
                  }).id("viewer-" + id);
    body.push(gui::scrollable(sensed).width(Length::fill()).height(Length::fixed(clip_h)).scrollbar({0, 0, 0}).id("viewer-clip-" + id));
    height += clip_h;
  }
  auto element = gui::container(body).width(Length::fill()).padding(Padding(6, 8)).style(style::filled_frame(fill, border));
  return {m.presence, m.scale, m.opacity, m.offset, m.collapsed, height, element};
}

Element animated_list(const std::vector<AnimatedItem>& items, float spacing) {
  float total = 0, sum = 0;
  bool animating = false;
  gui::Flex col = gui::column().width(Length::fill());
  for (const auto& item : items) {
    // The gap grows with the presence of the items before it, so the first item has none. With
    // spacing 10, a full first card and a second at presence 0.5, both 100 high, the second has
    // gap 10 and slot (100 + 10) * 0.5 = 55, making the sum 155.
    const float gap = std::min(total, 1.0f) * spacing;
    const float slot = (item.height + gap) * item.presence;
    sum += slot;
    total += item.presence;
    animating |= item.presence < 1;
    // A collapsed item leaves only blank space of its current slot, gap included, so its
    // neighbours close up or move apart smoothly.
    if (item.collapsed) {
      col.push(gui::Space(Length::fill(), Length::fixed(slot)));
      continue;
    }
    col.push(gui::Space(Length::fill(), Length::fixed(gap)));
    // Opacity is imitated by a cover in the panel's background colour, so this colour must match
    // what lies behind the list.
    const float a = 1 - std::min(1.0f, std::max(0.0f, item.opacity));
    auto cover = gui::container().width(Length::fill()).height(Length::fill()).style(style::fill(hex(0x141211, a)));
    gui::Float f = gui::floating(gui::stack({item.element, cover}).width(Length::fill())).scale(item.scale);
    // A scaled item with no offset is still moved by 0.01 pixel, so its translation is not zero
    // while it is scaled.
    if (item.scale != 1 || item.offset != 0) f.translate(QPointF(0, item.offset == 0 ? 0.01 : item.offset));
    col.push(f);
  }
  return gui::scrollable(col)
      .width(Length::fill())
      .height(animating ? Length::fixed(sum) : Length::shrink())
      .scrollbar({0, 0, 0});
}

Element live_panel(const LiveBroadcast& live, control::Instant now) {
  gui::Flex top = gui::column().spacing(24).width(Length::fill());
  for (auto& w : warnings(live)) top.push(std::move(w));
  if (live.guest_notice) top.push(notice(*live.guest_notice, to_gui(control::msg::DismissNotice{control::NoticeSlot::GuestAction})));

  // Counts the pending requests, not the cards: a card that is still leaving stays in
  // request_cards, so the two numbers may differ for a moment.
  const std::size_t pending = live.pending_requests.size();
  auto count = gui::container(gui::text(std::to_string(pending))
                                  .font(gui::FontFamily::Monospace)
                                  .size(12)
                                  .line_height(1.3f)
                                  .color(pending ? hex(0x1a0f08) : hex(0x8f8780)))
                   .padding(Padding(2, 8))
                   .style(style::rounded_fill(pending ? hex(0xfb7b28) : hex(0x2b2522)));
  gui::Flex requests = gui::column({gui::row({caption_text("PEDIDOS PARA ENTRAR"), gui::Space(Length::fill(), Length::shrink()), count})
                                        .width(Length::fill())
                                        .align_items(Align::Center)})
                           .spacing(10)
                           .width(Length::fill());
  // Tests the cards, so the empty text waits until the last leaving card has gone.
  if (!live.request_cards.empty()) {
    std::vector<AnimatedItem> cards;
    for (const auto& c : live.request_cards) cards.push_back(request_card(c, now));
    requests.push(animated_list(cards, 10));
  } else {
    requests.push(muted_text("Nenhum pedido no momento. Quem abrir o link só entra depois que você aceitar."));
  }
  top.push(requests);

  std::vector<std::string> identities;
  if (live.status)
    for (const auto& g : live.status->guests) identities.push_back(g.identity);
  // Passes null when there is no status yet, which counts as 0. A guest being removed drops out of
  // the number at once, even if the row is still animating.
  const std::size_t watching = visible_viewer_count(live.status ? &identities : nullptr, live.removing_guests);
  gui::Flex viewers = gui::column({gui::container(gui::row({caption_text("ASSISTINDO"), gui::Space(Length::fill(), Length::shrink()),
                                                            gui::text(std::to_string(watching))
                                                                .font(gui::FontFamily::Monospace)
                                                                .size(12)
                                                                .line_height(1.3f)
                                                                .color(hex(0x8f8780))})
                                                      .width(Length::fill())
                                                      .align_items(Align::Center))
                                       .width(Length::fill())
                                       .padding(Padding(0, 8))})
                          .spacing(10)
                          .width(Length::fill());
  if (!live.viewer_rows.empty()) {
    std::vector<AnimatedItem> rows;
    for (const auto& r : live.viewer_rows) rows.push_back(viewer_row(r, live, now));
    viewers.push(animated_list(rows, 6));
  } else {
    viewers.push(gui::container(muted_text("Ninguém assistindo ainda.")).padding(Padding(0, 8)));
  }

  // The upper part is inset by 8 pixels to line up with the text inside the viewer rows, whose
  // frames have 8 pixels of side padding of their own.
  auto content = gui::column({gui::container(top).width(Length::fill()).padding(Padding(0, 8)), viewers})
                     .spacing(24)
                     .padding(Padding(20, 12, 20, 12))
                     .width(Length::fill());
  return gui::scrollable(content).width(Length::fill()).height(Length::fill()).scrollbar({4, 3, 4}).id("live-panel");
}

}  // namespace dc::ui
