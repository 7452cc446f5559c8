// The screens drawn from realistic states: texts, geometry, colours and messages read from the element tree.
#include <gtest/gtest.h>

#include "app/control/post_step.h"
#include "app/tests/screens_fixture.h"
#include "app/tests/screens_tree.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using std::chrono::milliseconds;
using tree::Node;
using tree::Tree;
namespace msg = control::msg;

// Holds one drawn scene for the length of a test. The member order matters: tree is built from the
// root and layout inside drawn, so drawn has to be initialised first and destroyed last. Nodes and
// widget pointers taken from tree point into this object and end with it; a temporary View is good
// for one expression.
struct View {
  fixture::Drawn drawn;
  Tree tree;
  // The flag is used twice, for what is drawn and for the window's size. The positions expected
  // below follow from these sizes: 560×380 for the start-up window, 1280×800 for the main one.
  explicit View(std::unique_ptr<fixture::Scene> s, bool startup = false)
      : drawn(fixture::draw(std::move(s), startup, fixture::window_size(startup))),
        tree(drawn.root, drawn.ui->layout()) {}
  // Gives access to the state after drawing. Editing it leaves tree as it was; a change shows once
  // another View has drawn the scene.
  control::App& app() { return drawn.scene->app; }
};

// Takes the scene over, edits it and hands it back after letting it settle, so that transitions
// started by the edit are over before it is drawn. Pass a shorter time, down to zero, to catch a
// transition on its way.
std::unique_ptr<fixture::Scene> changed(std::unique_ptr<fixture::Scene> s, const std::function<void(fixture::Scene&)>& f,
                                        milliseconds settle = milliseconds(2000)) {
  f(*s);
  s->settle(settle);
  return s;
}

// True when the button with this label is enabled and sends a message of type M that passes the
// check. A missing label, a disabled button and a message of another type all give false, so a
// false result alone does not tell which of them it was.
template <class M>
bool emits(const Tree& t, const std::string& label, const std::function<bool(const M&)>& check = {}) {
  // Where several buttons share a label, as with the request cards and the viewer rows, this looks
  // at the first in tree order. That is why the checks below expect the first request's or guest's
  // id.
  auto m = t.message(label);
  if (!m || !std::holds_alternative<M>(*m)) return false;
  // Without a check the message's type is enough; std::function is false when empty, so it is not
  // called then.
  return !check || check(std::get<M>(*m));
}

// The cast is unchecked: pass nodes that came from texts(). A text without a colour of its own
// gives a default Color.
gui::Color text_colour(const Node* n) { return static_cast<const gui::Text*>(n->widget)->colour.value_or(gui::Color{}); }

// Containers of exactly this rectangle that no button holds.
std::vector<const Node*> loose_containers_at(const Tree& t, QRectF r) {
  std::vector<const Node*> out;
  for (const Node* n : t.all<gui::Container>()) {
    // Positions come from fractional layout arithmetic, so a hundredth of a pixel is allowed. For
    // the corner that is the sum of both axes' differences, for width and height it is per side.
    if ((n->rect.topLeft() - r.topLeft()).manhattanLength() > 0.01 || std::abs(n->rect.width() - r.width()) > 0.01 ||
        std::abs(n->rect.height() - r.height()) > 0.01)
      continue;
    // A button's content can fill the button's whole rectangle and would then be counted along
    // with a container lying behind it. The walk goes through every ancestor up to the root, so
    // the depth of the button does not matter.
    bool in_button = false;
    for (const Node* p = t.parent(n); p; p = t.parent(p)) in_button |= dynamic_cast<const gui::Button*>(p->widget) != nullptr;
    if (!in_button) out.push_back(n);
  }
  return out;
}

TEST(StartupScreen, StatesTextsAndBar) {
  using K = control::UpdateStatus::Kind;
  {
    View v(fixture::startup({K::Failed, 0, ""}, 1), true);
    EXPECT_TRUE(emits<msg::CloseApp>(v.tree, "Fechar"));
    EXPECT_TRUE(emits<msg::RetryUpdate>(v.tree, "Tentar de novo"));
    const Node* failure = v.tree.texts("").front();
    EXPECT_FLOAT_EQ(failure->rect.width(), 360);  // whatever the text
    EXPECT_TRUE(v.tree.has_text("v0.2.1"));
  }
  {
    View v(fixture::startup({K::Progress, 37, {}}, 1), true);
    EXPECT_TRUE(v.tree.has_text("Baixando atualização… 37%"));
    // The bar is 140 px wide and 3 px high, so 37 % fills 140 × 0.37 = 51.8 px. The fill has no
    // text to be found by, so it is recognised by its size.
    bool fill = false;
    for (const Node* n : v.tree.all<gui::Container>())
      fill |= std::abs(n->rect.width() - 51.8) < 1e-3 && n->rect.height() == 3;
    EXPECT_TRUE(fill);
    // The version sits in the card's bottom-right corner, 14 + 1 and 18 + 1 from the edges.
    const Node* version = v.tree.texts("v0.2.1").front();
    EXPECT_NEAR(version->rect.bottom(), 380 - 15, 0.01);
    EXPECT_NEAR(version->rect.right(), 560 - 19, 0.01);
  }
  {
    // Another window, or the start-up window once the start-up state is gone, shows the main content.
    auto s = fixture::idle();
    // The start-up screen needs both the start-up window and a start-up state. Here the state is
    // set but the window is the main one; the second half tries the start-up window with the idle
    // scene.
    s->app.update_status = control::UpdateStatus{};
    EXPECT_TRUE(View(std::move(s)).tree.has_text("Iniciar transmissão"));
    auto s2 = fixture::idle();
    View v2(std::move(s2), true);
    EXPECT_TRUE(v2.tree.has_text("Iniciar transmissão"));
  }
}

TEST(SignInScreens, ScreensButtonsAndAddress) {
  auto out = fixture::idle();
  out->app.session.reset();
  out->app.login_notice = "Falhou.";
  out->settle();
  {
    // The empty edit just gives the scene another 2000 ms to settle. The change between sign-in
    // screens takes 0.44 s, so nothing is faded or shifted when the positions below are measured.
    View v(changed(std::move(out), [](fixture::Scene&) {}));
    EXPECT_TRUE(emits<msg::StartLogin>(v.tree, "Entrar pelo navegador"));
    EXPECT_FLOAT_EQ(v.tree.button("Entrar pelo navegador")->rect.height(), 48);
    // The notice lies between the texts and the button; "×" dismisses it.
    const Node* notice = v.tree.texts("Falhou.").front();
    EXPECT_GT(notice->rect.top(), v.tree.texts("Entre para transmitir").front()->rect.bottom());
    EXPECT_LT(notice->rect.bottom(), v.tree.button("Entrar pelo navegador")->rect.top());
    // The slot matters as much as the type: it tells the handler which notice to clear, and this
    // one belongs to the sign-in screen.
    EXPECT_TRUE(emits<msg::DismissNotice>(v.tree, "×", [](auto& m) { return m.slot == control::NoticeSlot::LoginScreen; }));
    // The content sits 22 px above the window's centre.
    const Node* col = v.tree.parent(v.tree.parent(v.tree.texts("Entre para transmitir").front()));
    EXPECT_FLOAT_EQ(col->rect.width(), 400);
    EXPECT_NEAR(col->rect.center().y(), 400 - 22, 0.01);
  }
  auto waiting = fixture::idle();
  waiting->app.session.reset();
  control::LoginFlow flow;
  // The scheme is doubled on purpose. The screen must show the address without either of them,
  // while the message behind the copy button carries no address to check here.
  flow.url = "https://https://lumora.stream/app/entrar?porta=5000";
  flow.started = waiting->now();
  waiting->app.login = flow;
  waiting->settle();
  {
    View v(std::move(waiting));
    EXPECT_TRUE(v.tree.has_text("lumora.stream/app/entrar?porta=5000"));
    EXPECT_TRUE(emits<msg::CopyLoginUrl>(v.tree, "Copiar"));
    EXPECT_TRUE(emits<msg::ReopenBrowser>(v.tree, "Abrir de novo"));
    EXPECT_TRUE(emits<msg::CancelLogin>(v.tree, "Cancelar"));
    // The flag is set on the flow and on its snapshot, so the expectation holds whichever of the
    // two the screen reads.
    v.app().login->copied = true;
    v.app().login_snapshot->copied = true;
    // Moves the scene out of v, so v.app() must not be called after this line. The new View draws
    // the same scene again with the edited flags and without settling.
    View again(std::move(v.drawn.scene));
    EXPECT_TRUE(again.tree.has_text("Copiado"));
  }
  auto ready = fixture::idle();
  ready->app.ready_since = ready->now();
  ready->app.screen = control::Screen::Ready;
  {
    View v(std::move(ready));
    EXPECT_TRUE(emits<msg::DismissReady>(v.tree, "Continuar"));
    EXPECT_TRUE(v.tree.has_text("Você entrou como Mariana Albuquerque. Já pode escolher o que transmitir."));
    EXPECT_FALSE(v.tree.has_text("Iniciar transmissão"));
  }
}

TEST(IdleScreen, SidePanelPickerAndStart) {
  View v(fixture::idle());
  const Tree& t = v.tree;
  EXPECT_TRUE(emits<msg::StartBroadcast>(t, "Iniciar transmissão"));
  EXPECT_TRUE(emits<msg::SignOut>(t, "Sair"));
  EXPECT_TRUE(emits<msg::SelectSourceKind>(t, "Uma janela", [](auto& m) { return m.windows; }));
  EXPECT_FALSE(t.message("Tela inteira"));  // the kind shown already
  EXPECT_FALSE(t.message("Tela 1 · principal"));  // the selected row
  // The seventh row has target id 106, so this shows that a row sends its own target and not the
  // number printed on it.
  EXPECT_TRUE(emits<msg::SelectScreen>(t, "Tela 7", [](auto& m) { return m.row.target.id == 106; }));
  // Twelve screens numbered 1 to 12 in list order, one row pitch (62) apart.
  for (int i = 1; i <= 12; ++i) {
    // The same digits may also stand in other texts, so the first match is taken. The assertion
    // keeps front() from being called on an empty list, here and for the previous number below.
    const auto nums = t.texts(std::to_string(i));
    ASSERT_FALSE(nums.empty()) << i;
    EXPECT_EQ(static_cast<const gui::Text*>(nums.front()->widget)->family, gui::FontFamily::Monospace);
    if (i > 1) EXPECT_NEAR(nums.front()->rect.top() - t.texts(std::to_string(i - 1)).front()->rect.top(), 62, 0.01);
  }
  // The side panel: 1 px divider and 339 px content at the right edge.
  const Node* start = t.button("Iniciar transmissão");
  // The panel's content has 20 px of padding on each side: 339 − 40 = 299 px of width, ending 20
  // px before the window's right and bottom edges.
  EXPECT_FLOAT_EQ(start->rect.width(), 339 - 40);
  EXPECT_FLOAT_EQ(start->rect.height(), 48);
  EXPECT_FLOAT_EQ(start->rect.right(), 1280 - 20);
  EXPECT_FLOAT_EQ(start->rect.bottom(), 800 - 20);

  // Eight presets: rows of 3, 3 and 2; the last row's options keep the columns' width.
  const Node* first = t.button("480p30");
  const Node* last = t.button("1440p60");
  ASSERT_TRUE(first && last);
  EXPECT_FLOAT_EQ(first->rect.width(), last->rect.width());
  EXPECT_FLOAT_EQ(last->rect.top() - first->rect.top(), 80);
  EXPECT_FALSE(t.message("1080p30"));  // chosen
  EXPECT_TRUE(emits<msg::SelectQuality>(t, "720p60", [](auto& m) { return m.preset.key() == "720p60"; }));
  // At rest on the fifth preset: the marker lies exactly under row 1, column 1.
  const Node* chosen = t.button("1080p30");
  EXPECT_FLOAT_EQ(chosen->rect.top() - first->rect.top(), 40);
  EXPECT_FLOAT_EQ(chosen->rect.left() - first->rect.left(), first->rect.width() + 6);
  // Exactly one container outside the buttons has this rectangle, and that is the marker. A second
  // would mean that it is drawn twice, none that it is not aligned with the option.
  EXPECT_EQ(loose_containers_at(t, chosen->rect).size(), 1u);
  // A button's look is a function of theme and status, so it can be called here directly with the
  // mix the screen uses. At rest the chosen preset's mix is complete, which gives the text its
  // full chosen colour.
  const auto look = style::option_button(option_mix(v.app(), fixture::eight_presets()[4], v.app().now()), true)(
      *main_theme(), gui::ButtonStatus::Active);
  EXPECT_EQ(look.text, gui::Color::hex(0xf2efec));

  // The preview keeps the frame's aspect and fills one side of the card's body.
  const auto images = t.all<gui::Image>();
  // The preview is told apart from other images by the width of its pixels, 1920, and not by its
  // place in the tree.
  const Node* picture = nullptr;
  for (const Node* n : images)
    if (static_cast<const gui::Image*>(n->widget)->handle.width() == 1920) picture = n;
  ASSERT_TRUE(picture);
  // The fitted box is floored to whole pixels, so the ratio can be off by a small fraction.
  EXPECT_NEAR(picture->rect.width() / picture->rect.height(), 1920.0 / 1080.0, 0.01);
  EXPECT_TRUE(t.has_text("Tela 1 · principal · 1920×1080"));
}

TEST(IdleScreen, PlaceholdersAndDisabledStart) {
  struct Case {
    const char* name;
    std::function<void(control::App&)> change;
    const char* placeholder;
    bool start;
  };
  // The last column is whether a broadcast can be started. A failed preview or a window without
  // focus affects just the picture, so starting stays possible; a running search, no selection or
  // a start already under way blocks it.
  const Case cases[] = {
      {"iniciando", [](control::App& a) { a.phase = control::BroadcastPhase::Starting; }, "Iniciando a transmissão...", false},
      {"erro", [](control::App& a) { a.preview_error = "A captura falhou."; }, "A captura falhou.", true},
      {"procurando", [](control::App& a) { a.sources_refreshing = true; }, "Procurando telas e janelas...", false},
      {"sem escolha", [](control::App& a) { a.selected_screen.reset(); }, "Escolha no painel ao lado o que transmitir.", false},
      {"em foco", [](control::App&) {}, "Carregando a prévia...", true},
      {"sem foco", [](control::App& a) { a.main_window_focused = false; }, "A prévia volta quando esta janela estiver em foco.", true},
  };
  for (const auto& c : cases) {
    auto s = fixture::idle();
    // A picture would take the placeholder's place, so it is removed before each case makes its
    // own change.
    s->app.preview_image.reset();
    c.change(s->app);
    s->settle();
    View v(std::move(s));
    EXPECT_TRUE(v.tree.has_text(c.placeholder)) << c.name;
    // The button's caption follows the phase. It has to be looked up under its current words, or
    // the lookup would fail for the wrong reason while starting.
    const bool idle = v.app().phase == control::BroadcastPhase::Idle;
    const std::string label = idle ? "Iniciar transmissão" : "Iniciando...";
    EXPECT_EQ(emits<msg::StartBroadcast>(v.tree, label), c.start) << c.name;
    // While a broadcast starts, signing out and every kind of choice are locked too: another
    // source, another quality or the encoder switch must not change under it.
    if (!idle) {
      EXPECT_FALSE(v.tree.message("Sair")) << c.name;
      EXPECT_FALSE(v.tree.message("Tela 7")) << c.name;
      EXPECT_FALSE(v.tree.message("720p60")) << c.name;
      EXPECT_FALSE(v.tree.message("Aceleração de hardware")) << c.name;
    }
  }
}

TEST(SourcePicker, WindowsIconsTilesAndLocks) {
  auto s = changed(fixture::idle(), [](fixture::Scene& sc) { sc.app.show_windows = true; });
  View v(std::move(s));
  const Tree& t = v.tree;
  // Five windows with icons, three with letter tiles in their hashed colour.
  std::size_t icons = 0;
  // Icons are 32 px wide in pixels, which keeps the 1920 px preview out of the count. Each
  // comparison adds 0 or 1.
  for (const Node* n : t.all<gui::Image>()) icons += static_cast<const gui::Image*>(n->widget)->handle.width() == 32;
  EXPECT_EQ(icons, 5u);
  struct Tile { const char* letter; const char* name; };
  for (Tile tile : {Tile{"M", "Mapa"}, Tile{"N", "notepad.exe"}, Tile{"S", "spotify.exe"}}) {
    auto nodes = t.texts(tile.letter);
    // A letter has to be unique in the tree, since the next line takes its parent for the tile's
    // container with an unchecked cast. The colour is derived from the name given in the table,
    // which is the title for one window and the program's file name for the others.
    ASSERT_EQ(nodes.size(), 1u) << tile.letter;
    const auto* box = static_cast<const gui::Container*>(t.parent(nodes.front())->widget);
    EXPECT_EQ(box->look(*main_theme()).background, tile_colour(tile.name)) << tile.letter;
    EXPECT_FLOAT_EQ(t.parent(nodes.front())->rect.width(), 34);
  }
  EXPECT_TRUE(t.has_text("Planilha de vendas do trimestre…"));  // 31 characters and "…"
  // The switch sends the value it would change to. Sound is on in this scene, so the message must
  // say off.
  EXPECT_TRUE(emits<msg::SetSendSound>(t, "Transmitir som", [](auto& m) { return !m.on; }));
  EXPECT_TRUE(emits<msg::SelectWindow>(t, "Terminal"));

  // Locked (a broadcast starting): drawn, but nothing emits.
  auto locked = changed(fixture::idle(), [](fixture::Scene& sc) {
    sc.app.show_windows = true;
    sc.app.phase = control::BroadcastPhase::Starting;
  });
  View lv(std::move(locked));
  for (const char* label : {"Terminal", "Transmitir som", "Tela inteira", "Mapa"}) EXPECT_FALSE(lv.tree.message(label)) << label;

  // An empty list while refreshing.
  auto empty = changed(fixture::idle(), [](fixture::Scene& sc) {
    sc.app.show_windows = true;
    sc.app.sources.windows.clear();
    sc.app.sources_refreshing = true;
    sc.app.preview_image.reset();
  });
  View ev(std::move(empty));
  EXPECT_EQ(ev.tree.texts("Procurando telas e janelas...").size(), 2u);  // the list and the preview's placeholder
  EXPECT_FALSE(ev.tree.has_text("Nenhuma janela encontrada."));
}

TEST(LiveScreen, HeaderPanelCardsAndRows) {
  View v(fixture::live());
  const Tree& t = v.tree;
  // The expected clock is worked out from the scene's own start and current time, so it does not
  // depend on how far the fixture has moved the clock. The cast drops the fraction, as a running
  // clock shows completed seconds.
  const double secs = seconds_between(v.app().live->started_at, v.app().now());
  EXPECT_TRUE(t.has_text(live_clock(std::int64_t(secs))));
  const Node* word = t.texts("AO VIVO").front();
  EXPECT_EQ(text_colour(word), gui::Color::hex(0xffa05b));
  EXPECT_TRUE(t.has_text("5 assistindo"));
  // The link is cut to 35 characters: 34 of the address without its scheme, then "…".
  EXPECT_TRUE(t.has_text("lumora.stream/assistir/8f2k1-quart…"));
  EXPECT_TRUE(emits<msg::CopyInviteLink>(t, "Copiar link"));
  EXPECT_TRUE(emits<msg::Pause>(t, "Pausar"));
  EXPECT_TRUE(emits<msg::EndBroadcast>(t, "Encerrar"));
  EXPECT_FLOAT_EQ(t.button("Pausar")->rect.height(), 36);
  EXPECT_TRUE(t.has_text("1080p30"));

  // Three cards, 100 + 10 apart; "Aceitar" approves its own request.
  auto names = std::vector<std::string>{"Beatriz Nogueira", "João Pedro", "Carla"};
  for (std::size_t i = 1; i < names.size(); ++i)
    EXPECT_NEAR(t.texts(names[i]).front()->rect.top() - t.texts(names[i - 1]).front()->rect.top(), 110, 0.01);
  EXPECT_TRUE(emits<msg::Approve>(t, "Aceitar", [](auto& m) { return m.request_id == "r1"; }));
  EXPECT_TRUE(emits<msg::Reject>(t, "Recusar", [](auto& m) { return m.request_id == "r1"; }));
  // The digit can appear earlier in the tree as well; the request count is the last match.
  const Node* count = t.texts("3").back();
  EXPECT_EQ(text_colour(count), gui::Color::hex(0x1a0f08));

  // Five viewers, 40 + 6 apart; only the admitted guests can be removed.
  EXPECT_EQ(t.texts("Remover").size(), 4u);
  EXPECT_NEAR(t.texts("Rafael Lima").front()->rect.top() - t.texts("Ana Souza").front()->rect.top(), 46, 0.01);
  EXPECT_TRUE(emits<msg::PromptGuestRemoval>(t, "Remover", [](auto& m) { return m.request_id == "g1"; }));
  EXPECT_TRUE(t.has_text("Celular da Mariana"));
  EXPECT_FALSE(t.has_text("Ninguém assistindo ainda."));
}

TEST(LiveScreen, BadgeWordsAndWarnings) {
  struct Case {
    const char* name;
    std::function<void(control::LiveBroadcast&)> change;
    const char* word;
    std::vector<const char*> warnings;
  };
  const char* lost = "A conexão com o servidor de vídeo caiu. Reconectando… Os convidados voltam sozinhos quando ela voltar.";
  const char* unstable = "Conexão instável com o servidor de vídeo. Reconectando…";
  // The order of precedence for the word: ending wins over reconnecting, and so does republishing
  // with its own text. While republishing, the warning about the lost server replaces the one
  // about an unstable connection, though the room reports reconnecting. After a disconnection no
  // warning is expected. A warning need not match the word: ending still shows the unstable
  // connection.
  const Case cases[] = {
      {"ao vivo", [](auto&) {}, "AO VIVO", {}},
      {"sem estado", [](auto& l) { l.status.reset(); }, "CONECTANDO", {}},
      {"encerrando e reconectando", [](auto& l) {
         l.ending = true;
         l.status->room.kind = control::RoomState::Kind::Reconnecting;
       }, "ENCERRANDO", {unstable}},
      {"republicando com sala instável", [&](auto& l) {
         l.republishing = true;
         l.status->room.kind = control::RoomState::Kind::Reconnecting;
       }, "RECONECTANDO", {lost}},
      {"desconectado", [](auto& l) { l.status->room = {control::RoomState::Kind::Disconnected, "ServerLeave"}; },
       "DESCONECTADO", {}},
      {"fonte encerrada e sobrecarga", [](auto& l) {
         l.status->paused = control::PauseReason::Source;
         l.status->overloaded = true;
       }, "PAUSADA", {"A tela transmitida foi desconectada. Escolha outra tela ou janela para continuar a transmissão.",
                      "O computador não está dando conta de 1080p30: quem assiste pode ver a imagem travando. Escolha "
                      "uma qualidade mais leve na engrenagem embaixo da prévia."}},
  };
  for (const auto& c : cases) {
    // The state is edited and drawn at once, without settling, so word and warnings must follow
    // the state directly.
    auto s = fixture::live();
    c.change(*s->app.live);
    View v(std::move(s));
    ASSERT_TRUE(v.tree.has_text(c.word)) << c.name;
    // Three tones cover the words: one for disconnected, one for live, and a shared one for
    // connecting, ending, reconnecting and paused.
    const gui::Color want = std::string(c.word) == "DESCONECTADO" ? gui::Color::hex(0xf0414a)
                            : std::string(c.word) == "AO VIVO"    ? gui::Color::hex(0xffa05b)
                                                                  : gui::Color::hex(0xf2a93b);
    EXPECT_EQ(text_colour(v.tree.texts(c.word).front()), want) << c.name;
    // Starts below any position in the window, so the first warning passes; each further one has
    // to lie strictly lower than the one before.
    float last = -1;
    for (const char* w : c.warnings) {
      ASSERT_TRUE(v.tree.has_text(w)) << c.name << ": " << w;
      const float top = float(v.tree.texts(w).front()->rect.top());
      EXPECT_GT(top, last) << c.name;  // in the Part's order
      last = top;
    }
    // The table proves presence; these two lines also prove absence in the other cases. std::find
    // compares pointers here, not characters, so a case must list the variables lost and unstable
    // themselves. A literal with the same words might not be found.
    EXPECT_EQ(v.tree.has_text(lost), std::find(c.warnings.begin(), c.warnings.end(), lost) != c.warnings.end()) << c.name;
    EXPECT_EQ(v.tree.has_text(unstable), std::find(c.warnings.begin(), c.warnings.end(), unstable) != c.warnings.end())
        << c.name;
  }
  // The event stream's notices: trouble with its text, an unknown stream and an end at the server in red.
  struct Stream { control::StreamNotice::Kind kind; const char* start; gui::Color tone; };
  for (Stream sn : {Stream{control::StreamNotice::Kind::Trouble,
                           "Sem conexão com o servidor para receber os pedidos para entrar (tempo esgotado).", {}},
                    Stream{control::StreamNotice::Kind::Unknown, "O servidor não reconhece mais esta transmissão.", {}},
                    Stream{control::StreamNotice::Kind::Ended, "A transmissão foi encerrada no servidor", {}}}) {
    auto l = fixture::live();
    l->app.live->status.reset();  // shown with or without a status snapshot
    // All three kinds get the same detail, but the expected text contains it just for trouble with
    // the connection.
    l->app.live->stream_notice = control::StreamNotice{sn.kind, "tempo esgotado"};
    l->settle();  // the viewer rows leave with the snapshot
    View v(std::move(l));
    bool found = false;
    for (const Node* n : v.tree.all<gui::Text>())
      found |= static_cast<const gui::Text*>(n->widget)->content.starts_with(sn.start);
    EXPECT_TRUE(found) << sn.start;
    EXPECT_TRUE(v.tree.has_text("Ninguém assistindo ainda."));
  }
  // Source ended: "Escolher outra" opens the change panel; the overload text ends with the encoder hint.
  auto s = fixture::live();
  s->app.live->status->paused = control::PauseReason::Source;
  // With the graphics card off, the overload text gains a closing hint to turn it on. The case in
  // the table above expects the same warning without that hint.
  s->app.live->use_gpu = false;
  s->app.live->status->overloaded = true;
  View v(std::move(s));
  EXPECT_TRUE(emits<msg::ShowChangePanel>(v.tree, "Escolher outra", [](auto& m) { return m.open; }));
  bool hint = false;
  for (const Node* n : v.tree.all<gui::Text>())
    hint |= static_cast<const gui::Text*>(n->widget)->content.ends_with(" Ou ligue \"Usar placa de vídeo\" lá.");
  EXPECT_TRUE(hint);
  EXPECT_TRUE(v.tree.has_text("A transmissão está pausada"));
}

TEST(LiveScreen, LeavingCardsVignetteHoldAndCaptionWidth) {
  // A decided request: the count drops at once, the card stays with disabled buttons while it leaves.
  auto s = fixture::live();
  s->app.live->pending_requests.erase(s->app.live->pending_requests.begin());
  // A card takes 0.52 s to leave, and during the first 0.26 s it is still drawn. After 100 ms it
  // is therefore in the tree although its request is gone from the state.
  s->settle(milliseconds(100));
  {
    View v(std::move(s));
    EXPECT_TRUE(v.tree.has_text("Beatriz Nogueira"));
    EXPECT_FALSE(v.tree.message("Aceitar").has_value());  // the first card is the leaving one
    EXPECT_EQ(text_colour(v.tree.texts("2").back()), gui::Color::hex(0x1a0f08));
  }
  // The opening vignette holds the starting layout until 350 ms of frames.
  for (int ms : {349, 350}) {
    // The age is the time between the first and the latest frame. 350 ms is also how long the
    // vignette needs to become opaque, so the layout behind it changes when it is fully covered;
    // one millisecond less must still show the starting layout.
    auto l = fixture::live();
    control::VignettePlayback p;
    p.first_frame = l->now() - milliseconds(ms);
    p.latest_frame = l->now();
    l->app.vignette = p;
    View v(std::move(l));
    EXPECT_EQ(v.tree.has_text("Iniciando..."), ms == 349) << ms;
    EXPECT_EQ(v.tree.has_text("PEDIDOS PARA ENTRAR"), ms == 350) << ms;
  }
  // A closing vignette does not hold the layout back, even when it has no frame yet.
  auto closing = fixture::live();
  control::VignettePlayback p;
  p.closing = true;
  closing->app.vignette = p;
  EXPECT_TRUE(View(std::move(closing)).tree.has_text("PEDIDOS PARA ENTRAR"));

  // A caption button whose width has eased below 0.5 px takes no room and emits nothing.
  control::CaptionButton b;
  b.caption = "Pausar";
  // Start and target are equal, so the width is 0.4 at any time and the result does not depend on
  // the easing.
  b.from.width = b.target.width = 0.4;
  const control::Instant now{};
  b.changed = b.text_changed = now;
  gui::Element e = caption_button(b, gui::Color::hex(0xf2efec), gui::Color::hex(0x2f2a27), msg::Pause{}, now);
  EXPECT_EQ(dynamic_cast<const gui::Button*>(&*e), nullptr);
  b.target.width = 80;
  // The width now eases from 0.4 to 80. By 220 ms the move must be finished, since the fixed
  // length is compared exactly.
  e = caption_button(b, gui::Color::hex(0xf2efec), gui::Color::hex(0x2f2a27), msg::Pause{}, now + milliseconds(220));
  auto* button = dynamic_cast<const gui::Button*>(&*e);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->w, gui::Length::fixed(80));
  EXPECT_TRUE(button->message.has_value());
}

TEST(PreviewPanel, MinimizedPausedAndInfo) {
  // This hook is shared by the whole test program, so it is put back below. Between the two, use
  // EXPECT and not ASSERT: an early return would leave other tests with every window reported as
  // minimized.
  auto saved = window_minimized;
  window_minimized = [](capture::WindowHandle) { return true; };
  auto s = changed(fixture::idle(), [](fixture::Scene& sc) { sc.app.show_windows = true; });
  {
    View v(std::move(s));
    EXPECT_TRUE(v.tree.has_text("A janela está minimizada. Restaure-a para ver a prévia."));
  }
  auto l = fixture::live();
  // Being minimized applies to windows, so the live source is switched to one. The wording then
  // differs from the idle case because guests are watching.
  l->app.live->source.target = l->app.sources.windows[0].target;
  {
    View v(std::move(l));
    EXPECT_TRUE(v.tree.has_text(
        "A janela transmitida está minimizada. Restaure-a para os convidados voltarem a ver a imagem."));
  }
  window_minimized = saved;

  // Paused by the host and unfocused: the overlay and the veil with its chip at the bottom.
  auto p = fixture::live();
  p->app.live->status->paused = control::PauseReason::Host;
  p->app.main_window_focused = false;
  {
    View v(std::move(p));
    ASSERT_TRUE(v.tree.has_text("Você pausou a transmissão"));
    const Node* chip = v.tree.texts("Prévia pausada: volta quando esta janela estiver em foco").front();
    const Node* title = v.tree.texts("Você pausou a transmissão").front();
    EXPECT_GT(chip->rect.top(), title->rect.bottom());
  }
  // No paused overlay outside Live, even with a stale pause state; no info text without a picture.
  auto idle = fixture::idle();
  idle->app.preview_image.reset();
  EXPECT_EQ(preview_info(idle->app, idle->app.sources.screens[0].target), "");
  auto q = fixture::idle();
  // The size in the text is the picture's own, 640×360, not that of the screen it shows.
  q->app.preview_image = fixture::picture(640, 360, 1);
  EXPECT_EQ(preview_info(q->app, q->app.sources.screens[0].target), "Tela 1 · principal · 640×360");
  // A monitor target whose id equals a window handle's number matches no window row.
  q->app.sources.windows[0].target = capture::CaptureTarget::window(555);
  EXPECT_EQ(preview_info(q->app, capture::CaptureTarget::monitor(555)), "640×360");
}

}  // namespace
}  // namespace dc::ui

namespace dc::ui {
namespace {

TEST(QualityOptions, MarkerSlidesBetweenCellsAndMixesCrossFade) {
  // The chosen preset moves from the first to the third: 60 ms into the 200 ms move.
  auto s = fixture::idle();
  const auto presets = fixture::eight_presets();
  s->app.selected_quality = presets[0];
  s->settle();
  s->app.selected_quality = presets[2];
  // post_step notices the new choice and starts the marker's move. The clock is then advanced by
  // hand, because settling would carry the move to its end.
  control::post_step(s->app);
  s->clock->advance(milliseconds(60));
  View v(std::move(s));
  const auto cell = control::selected_quality_marker(v.app(), presets, v.app().now());
  ASSERT_TRUE(cell);
  // The eased progress of the move. The two bounds make sure that it is really under way; at 0 or
  // 1 the checks below would also pass for a marker that jumps.
  const double q = v.app().quality_marker.value(v.app().now());
  EXPECT_GT(q, 0.1);
  EXPECT_LT(q, 0.9);
  // From column 0 to column 2 within the same row, so the column is 0 + 2q and the row stays 0.
  EXPECT_NEAR(cell->column, 2 * q, 1e-9);
  EXPECT_EQ(cell->row, 0);
  const Node* a = v.tree.button("480p30");
  const Node* c = v.tree.button("720p30");
  const double pitch = a->rect.width() + 6;
  const QRectF marker(a->rect.left() + cell->column * pitch, a->rect.top(), a->rect.width(), 34);
  // The bottom layer's container lies at the interpolated column (weights round to whole thousandths).
  bool found = false;
  for (const Node* n : v.tree.all<gui::Container>())
    found |= std::abs(n->rect.left() - marker.left()) < 0.5 && std::abs(n->rect.width() - marker.width()) < 0.5 &&
             n->rect.top() == marker.top() && n->rect.height() == 34 &&
             std::abs(n->rect.left() - a->rect.left()) > 0.5 && std::abs(n->rect.left() - c->rect.left()) > 0.5;
  EXPECT_TRUE(found);
  // The new choice fades in by q while the old one fades out by 1 − q. The preset between them
  // stays at 0 although the marker slides across it.
  EXPECT_NEAR(option_mix(v.app(), presets[2], v.app().now()), q, 1e-6);
  EXPECT_NEAR(option_mix(v.app(), presets[0], v.app().now()), 1 - q, 1e-6);
  EXPECT_EQ(option_mix(v.app(), presets[1], v.app().now()), 0);
}

TEST(SourcePicker, KindSwitchKeepsTheHeightThenEases) {
  auto s = fixture::idle();
  // A height the list would not have by itself, so that the area found below can be recognised by
  // it.
  s->app.list_height = 500;
  s->app.show_windows = true;
  control::post_step(s->app);  // the switch begins
  s->clock->advance(milliseconds(40));
  {
    // Zero settling time keeps the switch at 40 ms. The default would run it to its end and show
    // the new rows.
    View v(changed(std::move(s), [](fixture::Scene&) {}, milliseconds(0)));
    // Within 90 ms the old (screen) rows are shown, fading, in an area of the old height.
    EXPECT_TRUE(v.tree.has_text("Tela 1 · principal"));
    EXPECT_FALSE(v.tree.has_text("Terminal"));
    bool area = false;
    for (const Node* n : v.tree.all<gui::Scrollable>()) area |= n->rect.height() == 500;
    EXPECT_TRUE(area);
  }
  // The first scene was moved into its View, so the later moment needs a scene of its own. At 120
  // ms the old rows' 90 ms are over and the window rows have taken their place.
  auto later = fixture::idle();
  later->app.list_height = 500;
  later->app.show_windows = true;
  control::post_step(later->app);
  later->clock->advance(milliseconds(120));
  View v(std::move(later));
  EXPECT_TRUE(v.tree.has_text("Terminal"));
  EXPECT_FALSE(v.tree.has_text("Tela 1 · principal"));
}

}  // namespace
}  // namespace dc::ui
