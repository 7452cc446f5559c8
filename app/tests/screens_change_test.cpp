// The change panel's caption and enabled table, and what its controls emit.
#include <gtest/gtest.h>

#include "app/tests/screens_fixture.h"
#include "app/tests/screens_tree.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using control::PauseReason;

// One row of the table: change is applied to a fresh panel() scene, and the other fields are what
// the panel must then show. hint is the warning that the picture will flicker for viewers.
struct Case {
  const char* name;
  std::function<void(fixture::Scene&)> change;
  const char* caption;
  bool enabled;
  bool hint;
};

// Live with the change panel open on the running screen, nothing changed.
std::unique_ptr<fixture::Scene> panel() {
  auto s = fixture::live();
  s->app.live->change_panel_open = true;
  // rest() takes no time argument, unlike the retarget() calls in the fixture's shots, which start
  // from the scene's clock.
  s->app.live->change_panel.rest(true);
  return s;
}

// Each row is checked twice: first on the ChangeState computed from the state, then on the drawn
// panel, so the two cannot drift apart unnoticed.
TEST(ChangePanel, CaptionAndEnabledTable) {
  // live() starts with preset 4 both running and pending, so picking preset 0 or 2 in a row counts
  // as a quality change.
  const auto presets = fixture::eight_presets();
  const Case cases[] = {
      {"nada mudou", [](fixture::Scene&) {}, "Aplicar", false, false},
      {"só a qualidade", [&](fixture::Scene& s) { s.app.live->pending_quality = presets[2]; }, "Aplicar", true, true},
      {"só o codificador", [](fixture::Scene& s) { s.app.live->pending_use_gpu = false; }, "Aplicar", true, true},
      {"VP8 com GPU pedida", [](fixture::Scene& s) { s.app.live->pending_codec_vp8 = true; }, "Aplicar", true, true},
      {"aplicando", [&](fixture::Scene& s) {
         s.app.live->pending_quality = presets[2];
         // A quality change is pending, yet the button is off and the hint gone: applying wins
         // over what is left to apply.
         s.app.live->applying = true;
       }, "Aplicando...", false, false},
      {"só a fonte", [](fixture::Scene& s) { s.app.selected_screen = s.app.sources.screens[3]; }, "Aplicar", true, false},
      {"troca de fonte em curso", [](fixture::Scene& s) {
         // The running source is screens[0], so screens[3] alone is a real source change;
         // source_change_pending still turns the button off.
         s.app.selected_screen = s.app.sources.screens[3];
         s.app.live->source_change_pending = true;
       }, "Aplicando...", false, false},
      {"pausada, mesma tela", [](fixture::Scene& s) { s.app.live->status->paused = PauseReason::Host; },
       "Continuar com esta", true, false},
      {"pausada pela fonte, outra tela", [](fixture::Scene& s) {
         s.app.live->status->paused = PauseReason::Source;
         // A pause takes precedence over a source change: the caption offers to continue, though
         // the chosen screen is not the one that was running.
         s.app.selected_screen = s.app.sources.screens[1];
       }, "Continuar com esta", true, false},
      {"pausada sem escolha", [](fixture::Scene& s) {
         s.app.live->status->paused = PauseReason::Host;
         // With nothing selected there is no source to continue with, so the caption falls back to
         // "Aplicar" and stays disabled.
         s.app.selected_screen.reset();
       }, "Aplicar", false, false},
      {"pausada sem escolha, qualidade mudou", [&](fixture::Scene& s) {
         s.app.live->status->paused = PauseReason::Host;
         s.app.selected_screen.reset();
         // The quality can be applied without any selection, so this one difference enables the
         // button again.
         s.app.live->pending_quality = presets[0];
       }, "Aplicar", true, true},
      {"pausada, qualidade mudou", [&](fixture::Scene& s) {
         s.app.live->status->paused = PauseReason::Host;
         s.app.live->pending_quality = presets[0];
       }, "Aplicar", true, true},
      {"tela sem som com o som ligado", [](fixture::Scene& s) { s.app.send_sound = true; }, "Aplicar", false, false},
      {"janela com som, som desligado", [](fixture::Scene& s) {
         s.app.show_windows = true;
         s.app.selected_window = s.app.sources.windows[1];
         // Target and audio are both moved to window 1, so the sound switch is the only difference
         // from the running source. windows and window_sources share their indexes, which makes
         // entry 1 the same window in both.
         s.app.live->source.target = s.app.sources.windows[1].target;
         s.app.live->source.audio = capture::AudioSource::process(s.app.sources.window_sources[1].pid);
         s.app.send_sound = false;
       }, "Aplicar", true, false},
      {"janela com som, nada mudou", [](fixture::Scene& s) {
         s.app.show_windows = true;
         s.app.selected_window = s.app.sources.windows[1];
         s.app.live->source.target = s.app.sources.windows[1].target;
         s.app.live->source.audio = capture::AudioSource::process(s.app.sources.window_sources[1].pid);
         // Same setup as the row above with the sound on, which matches the running audio source,
         // so nothing is left to apply.
         s.app.send_sound = true;
       }, "Aplicar", false, false},
      {"pausando", [](fixture::Scene& s) {
         // Another screen is chosen so that there would be something to apply; the pending pause
         // alone must disable the button.
         s.app.selected_screen = s.app.sources.screens[3];
         s.app.live->pause_pending = true;
       }, "Aplicar", false, false},
      {"encerrando", [](fixture::Scene& s) {
         // As above, with the broadcast ending as the reason.
         s.app.selected_screen = s.app.sources.screens[3];
         s.app.live->ending = true;
       }, "Aplicar", false, false},
  };
  for (const auto& c : cases) {
    auto s = panel();
    c.change(*s);
    s->settle();
    const ChangeState st = change_state(s->app, *s->app.live);
    EXPECT_EQ(st.caption, c.caption) << c.name;
    EXPECT_EQ(st.enabled, c.enabled) << c.name;
    EXPECT_EQ(st.flicker_hint, c.hint) << c.name;

    // The drawn panel agrees: caption, main button's message, hint.
    auto drawn = fixture::draw(std::move(s), false, fixture::window_size(false));
    // draw() has taken the scene, so s is empty from here on and the state is read through
    // drawn.scene.
    tree::Tree t(drawn.root, drawn.ui->layout());
    ASSERT_TRUE(t.has_text(c.caption)) << c.name;
    // A disabled button is still drawn with its caption but carries no message.
    auto m = t.message(c.caption);
    EXPECT_EQ(m.has_value(), c.enabled) << c.name;
    if (m) EXPECT_TRUE(std::holds_alternative<control::msg::ApplyChanges>(*m)) << c.name;
    EXPECT_EQ(t.has_text("A imagem pisca por ~1 s para quem assiste."), c.hint) << c.name;
    // "Cancelar" and the back button always close the panel.
    auto cancel = t.message("Cancelar");
    ASSERT_TRUE(cancel) << c.name;
    // std::get throws if the button carries some other message, which also fails the test.
    EXPECT_FALSE(std::get<control::msg::ShowChangePanel>(*cancel).open);
    // These four flags lock the controls. "Tela 3" has a further condition, as screen rows are
    // listed only while windows are not shown.
    const bool busy = drawn.scene->app.live->applying || drawn.scene->app.live->source_change_pending ||
                      drawn.scene->app.live->pause_pending || drawn.scene->app.live->ending;
    // While busy the picker and the options emit nothing.
    EXPECT_EQ(t.message("Tela 3").has_value(), !busy && !drawn.scene->app.show_windows) << c.name;
    // No row makes 1440p60 the pending quality; the rows use presets 0, 2 and 4.
    EXPECT_EQ(t.message("1440p60").has_value(), !busy) << c.name;
  }
}

TEST(ChangePanel, RequestsBadgeAndSwitch) {
  // None, singular and plural.
  for (std::size_t n : {0u, 1u, 5u}) {
    auto s = panel();
    // live() starts with three requests: 0 and 1 cut the list, 5 appends two default ones.
    s->app.live->pending_requests.resize(n);
    auto drawn = fixture::draw(std::move(s), false, fixture::window_size(false));
    tree::Tree t(drawn.root, drawn.ui->layout());
    EXPECT_EQ(t.has_text("1 pedido"), n == 1);
    EXPECT_EQ(t.has_text("5 pedidos"), n == 5);
    if (n == 5) {
      // The badge follows the title block, in the orange pill, dark text.
      const auto* badge = t.texts("5 pedidos").front();
      const auto* title = t.texts("Fonte e qualidade").front();
      EXPECT_GT(badge->rect.left(), title->rect.right());
      // The cast is unchecked and relies on a node found by its text being a gui::Text.
      EXPECT_EQ(*static_cast<const gui::Text*>(badge->widget)->colour, gui::Color::hex(0x1a0f08));
    }
  }
  auto s = panel();
  s->app.live->pending_codec_vp8 = true;
  auto drawn = fixture::draw(std::move(s), false, fixture::window_size(false));
  tree::Tree t(drawn.root, drawn.ui->layout());
  // With VP8 pending the switch is drawn without a message, so it cannot be toggled.
  EXPECT_FALSE(t.message("Aceleração de hardware").has_value());
  auto s2 = panel();
  auto drawn2 = fixture::draw(std::move(s2), false, fixture::window_size(false));
  tree::Tree t2(drawn2.root, drawn2.ui->layout());
  auto gpu = t2.message("Aceleração de hardware");
  ASSERT_TRUE(gpu);
  // The GPU is on in the untouched panel, so a press asks for off.
  EXPECT_FALSE(std::get<control::msg::SetGpuMode>(*gpu).on);
}

}  // namespace
}  // namespace dc::ui
