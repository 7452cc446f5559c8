/*
 * Builds application states filled with made-up data and draws them offscreen, for the tests and
 * for the program that writes the pictures. idle() fills a signed-in state, and the live,
 * signed-out, waiting and ready states start from it; startup() builds the start-up window's state
 * separately. Each Scene owns a fake clock, which settle() moves between two runs of
 * control::post_step, so a state can be caught at a chosen moment. shots() wraps the builders in
 * named functions that run only when called. draw() takes a Scene, lays out its view, feeds
 * measured sizes back into the state and lays it out again.
 */
#include "app/tests/screens_fixture.h"

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "app/control/post_step.h"
#include "app/control/update.h"
#include "app/ui/text_measure.h"
#include "app/views/screens.h"
#include "app/views/style.h"

namespace dc::ui::fixture {
namespace {

using control::App;
using control::SourceRow;
using std::chrono::milliseconds;

quality::Quality preset(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint64_t rate) {
  quality::Quality q;
  q.width = w;
  q.height = h;
  q.fps = fps;
  q.max_bitrate = rate;
  return q;
}

// Produces tightly packed RGBA. Rows are copied one by one because QImage may pad its scan lines,
// so bytesPerLine can exceed width * 4. A 32×32 icon gives 4096 bytes.
control::Image from_qimage(const QImage& src) {
  QImage img = src.convertToFormat(QImage::Format_RGBA8888);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(img.width()) * img.height() * 4);
  for (int y = 0; y < img.height(); ++y)
    std::memcpy(bytes->data() + std::size_t(y) * img.width() * 4, img.constScanLine(y), std::size_t(img.width()) * 4);
  // Takes another id on each call, so two images with equal pixels are still told apart by id.
  return control::Image{bytes, std::uint32_t(img.width()), std::uint32_t(img.height()), control::next_image_id()};
}

// Draws a 28 px rounded square inside a 32 px image, leaving a 2 px transparent margin, with the
// glyph centred in white.
control::Image app_icon(QColor colour, const char* glyph) {
  QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, and the margin and corners are never painted over.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(colour);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 28, 28), 7, 7);
  p.setPen(Qt::white);
  QFont f("DejaVu Sans");
  f.setPixelSize(16);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRectF(2, 2, 28, 28), Qt::AlignCenter, glyph);
  // Painting must finish before the pixels are read; p would otherwise still be active on img.
  p.end();
  return from_qimage(img);
}

}  // namespace

// The same size and seed give the same pixels, so pictures stay comparable between runs; only the
// image id differs.
control::Image picture(int width, int height, std::uint32_t seed) {
  QImage img(width, height, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, width, height);
  // The seed picks the hue. Seed 3 gives 141 and, 80 degrees on, 221; seed 11 wraps from 517 to
  // 157 and gives 237 for the other end.
  g.setColorAt(0, QColor::fromHsv(int(seed * 47 % 360), 120, 110));
  g.setColorAt(1, QColor::fromHsv(int((seed * 47 + 80) % 360), 140, 50));
  p.fillRect(img.rect(), g);
  // A task bar and a few windows, as on a desktop.
  p.fillRect(QRectF(0, height - height * 0.045, width, height * 0.045), QColor(20, 20, 24, 230));
  const QColor tones[] = {QColor(245, 245, 245), QColor(40, 44, 52), QColor(250, 250, 250)};
  for (int i = 0; i < 3; ++i) {
    // The windows cascade: left edges at 6%, 28% and 50% of the width, tops at 8%, 18% and 28% of
    // the height. The last one ends at 96% across and 83% down, clear of the task bar that starts
    // at 95.5%.
    QRectF r(width * (0.06 + 0.22 * i), height * (0.08 + 0.1 * i), width * 0.46, height * 0.55);
    p.setPen(Qt::NoPen);
    // The shadow goes first, 1% lower, so only its bottom edge shows once the window covers it.
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawRoundedRect(r.translated(0, height * 0.01), 8, 8);
    p.setBrush(tones[i]);
    p.drawRoundedRect(r, 8, 8);
    // The middle window is the dark one, so its title strip and text lines get their own colours.
    p.setBrush(i == 1 ? QColor(60, 64, 72) : QColor(225, 228, 232));
    // Starts 8 px down, where the rounded corners end, because a plain rectangle would stick out
    // of them.
    p.drawRect(QRectF(r.left(), r.top() + 8, r.width(), height * 0.03));
    p.setBrush(i == 1 ? QColor(120, 200, 140) : QColor(90, 120, 200));
    // Lines of varying length stand for text. For i = 0 the factors run 0.30, 0.54, 0.38 and so
    // on; the longest is 0.62, which with the 0.06 indent stays inside the window.
    for (int l = 0; l < 7; ++l)
      p.drawRect(QRectF(r.left() + r.width() * 0.06, r.top() + height * (0.07 + 0.045 * l),
                        r.width() * (0.3 + 0.08 * ((l * 3 + i) % 5)), height * 0.015));
  }
  p.end();
  return from_qimage(img);
}

// Callers pick presets by index, so the order matters: each size has its 30 fps entry at an even
// index and 60 fps right after. Index 4 is 1920×1080 at 30 fps, the starting choice in idle().
std::vector<quality::Quality> eight_presets() {
  return {preset(854, 480, 30, 1500000),   preset(854, 480, 60, 2000000),   preset(1280, 720, 30, 2500000),
          preset(1280, 720, 60, 4000000),  preset(1920, 1080, 30, 5000000), preset(1920, 1080, 60, 8000000),
          preset(2560, 1440, 30, 9000000), preset(2560, 1440, 60, 12000000)};
}

// The first pass lets the post-step see the change at the current time, the second sees it after
// the time has passed. With one pass alone, a transition begun there would have had no time to
// run.
void Scene::settle(milliseconds settle) {
  control::post_step(app);
  clock->advance(settle);
  control::post_step(app);
}

// The base state for the main window. Other builders change it after it has settled, so a change
// here shows up in their pictures and in the change panel's tests.
std::unique_ptr<Scene> idle() {
  // Must come first: text measuring and the glyphs in the icons below need a QGuiApplication.
  ensure_qt();
  auto s = std::make_unique<Scene>();
  App& app = s->app;
  // A plain pointer into the Scene's own clock. The clock is on the heap, so moving the
  // unique_ptr<Scene> does not disturb it, but whoever moves app out must keep the Scene alive.
  app.clock = s->clock.get();
  app.ports.text = std::make_shared<QtTextMeasure>();
  app.update_status.reset();
  app.startup_window = 3;
  app.main_window = s->main_window;
  app.main_window_focused = true;
  app.screen = control::Screen::Main;
  backend::Session session;
  session.token = "token";
  session.account.name = "Mariana Albuquerque";
  session.account.plan = "free";
  app.session = session;

  const char* resolutions[] = {"2560×1440", "1920×1080", "1920×1080", "3840×2160", "1280×1024", "1920×1200"};
  // Twelve rows from six resolutions, so row 6 repeats the subtitle of row 0. Titles count from 1:
  // screens[3] is "Tela 4".
  for (int i = 0; i < 12; ++i) {
    SourceRow row;
    row.title = i == 0 ? "Tela 1 · principal" : "Tela " + std::to_string(i + 1);
    row.subtitle = resolutions[i % 6];
    row.target = capture::CaptureTarget::monitor(std::uint32_t(100 + i));
    app.sources.screens.push_back(row);
  }
  // Rows without an icon are kept in the mix so that the list is also drawn for that case.
  struct W {
    const char* title;
    const char* process;
    std::optional<control::Image> icon;
  };
  const std::vector<W> windows = {
      {"Planilha de vendas do trimestre — LibreOffice Calc", "soffice.bin", app_icon(QColor(33, 150, 83), "C")},
      {"Reunião semanal · Apresentação.odp", "soffice.bin", app_icon(QColor(214, 96, 40), "I")},
      {"Mapa", "ApplicationFrameHost.exe", std::nullopt},
      {"Sem título — Bloco de notas", "notepad.exe", std::nullopt},
      {"GitHub — Mozilla Firefox", "firefox.exe", app_icon(QColor(230, 110, 20), "F")},
      {"Terminal", "gnome-terminal-server", app_icon(QColor(48, 52, 60), ">")},
      {"Spotify Premium", "spotify.exe", std::nullopt},
      {"Visual Studio Code", "code", app_icon(QColor(30, 120, 210), "V")},
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SourceRow row;
    row.title = windows[i].title;
    row.subtitle = windows[i].process;
    row.icon = windows[i].icon;
    // Spaced handles, one per window: 0x3a00001, 0x3a00101 and so on.
    row.target = capture::CaptureTarget::window(0x3a00001 + i * 0x100);
    app.sources.windows.push_back(row);
    // Pushed in the same pass as windows, so one index means the same window in both lists. The
    // change panel's tests depend on this to find a pid: entry 1 has 4101.
    app.sources.window_sources.push_back(
        capture::WindowSource{row.title, row.target.hwnd, row.subtitle, std::uint32_t(4100 + i)});
  }
  app.sources_refreshing = false;
  app.sources_listing = false;
  app.sources_listed_once = true;
  app.selected_screen = app.sources.screens[0];
  app.selected_window = app.sources.windows[0];

  quality::PlanQualities plan;
  // Uses the plan key the program itself reads, so the table's only plan is the one in use.
  plan.plan = std::string(quality::kPlanInUse);
  plan.name = "Grátis";
  plan.default_key = "1080p30";
  plan.qualities = eight_presets();
  app.quality_table.plans = {plan};
  // Matches default_key: index 4 is 1080p30. Selected and displayed start equal, so no quality
  // change is under way.
  app.selected_quality = plan.qualities[4];
  app.displayed_quality = plan.qualities[4];
  app.preview_image = picture(1920, 1080, 3);
  s->settle();
  return s;
}

// Starts from the settled idle state and fills a LiveBroadcast that agrees with its selection.
std::unique_ptr<Scene> live() {
  auto s = idle();
  App& app = s->app;
  app.phase = control::BroadcastPhase::Live;
  control::LiveBroadcast live;
  live.stream.stream_id = "st_8f2k1";
  live.stream.invite_url = "https://lumora.stream/assistir/8f2k1-quarta-feira-reuniao";
  // The running source is the selected screen, and pending_quality below equals quality, so the
  // change panel opens with nothing to apply.
  live.source.target = app.sources.screens[0].target;
  live.quality = app.selected_quality;
  live.pending_quality = app.selected_quality;
  // 3723 s is 1 h 2 min 3 s. The settle below adds 2 s, giving 1:02:05 at return.
  live.started_at = s->now() - std::chrono::seconds(3723);
  const char* requesters[][2] = {{"r1", "Beatriz Nogueira"}, {"r2", "João Pedro"}, {"r3", "Carla"}};
  for (auto& r : requesters) {
    backend::JoinRequest jr;
    jr.id = r[0];
    jr.name = r[1];
    jr.status = backend::JoinRequestStatus::Pending;
    live.pending_requests.push_back(jr);
  }
  control::PublisherStatus st;
  st.guests = {{"guest-g1", "Ana Souza"}, {"guest-g2", "Rafael Lima"}, {"guest-g3", "Lúcia Ferreira"},
               {"guest-g4", "Tomás"}, {"host-phone", "Celular da Mariana"}};
  live.status = st;
  app.live = std::move(live);
  s->settle();
  return s;
}

// Does not settle: the elapsed time is given by the first and last frame stamps, while the clock
// itself stays put. With seconds = 2.0 the stamps are two seconds apart.
std::unique_ptr<Scene> startup(control::UpdateStatus status, double seconds) {
  ensure_qt();
  auto s = std::make_unique<Scene>();
  s->app.clock = s->clock.get();
  s->app.startup_window = 3;
  s->app.update_status = status;
  s->app.startup_first_frame = s->now();
  // The cast is needed because a duration in double seconds does not convert implicitly to an
  // integer-based one.
  s->app.startup_last_frame = s->now() + std::chrono::duration_cast<control::Duration>(std::chrono::duration<double>(seconds));
  return s;
}

QSizeF window_size(bool startup_window) { return startup_window ? QSizeF(560, 380) : QSizeF(1280, 800); }

// Takes the Scene over and returns it with the Ui, so callers must read the state through the
// result after the call.
Drawn draw(std::unique_ptr<Scene> scene, bool startup_window, QSizeF size) {
  auto ui = std::make_unique<gui::Ui>(startup_window ? splash_theme() : main_theme());
  const control::WindowId window = startup_window ? scene->app.startup_window : scene->main_window;
  // This first layout serves only to make the size sensors report.
  ui->update(view(scene->app, window), size);
  // What the size sensors report goes back into the state, as in the running program.
  for (auto& m : ui->take_sensor_messages())
    if (auto* cm = std::any_cast<control::Message>(&m)) {
      // Just these two measurements are applied; other sensor messages are dropped.
      if (std::holds_alternative<control::msg::SourceListMeasured>(*cm) ||
          std::holds_alternative<control::msg::ViewerRowMeasured>(*cm))
        control::update(scene->app, *cm);
    }
  // The view is built again because the measurements may have changed the state. This same root is
  // returned, so it matches the layout held by ui.
  gui::Element root = view(scene->app, window);
  ui->update(root, size);
  return {std::move(scene), std::move(ui), root};
}

}  // namespace dc::ui::fixture

namespace dc::ui::fixture {
namespace {

using Make = std::function<std::unique_ptr<Scene>()>;
using K = control::UpdateStatus::Kind;

std::unique_ptr<Scene> signed_out(bool with_notice) {
  auto s = idle();
  // Done after idle() has settled with a session; the settle below lets the post-step run on the
  // signed-out state.
  s->app.session.reset();
  s->app.screen = control::Screen::SignedOut;
  if (with_notice) s->app.login_notice = "Não foi possível entrar: o navegador não respondeu a tempo.";
  s->settle();
  return s;
}

std::unique_ptr<Scene> waiting(bool copied) {
  auto s = signed_out(false);
  control::LoginFlow flow;
  flow.url = "https://lumora.stream/app/entrar?porta=53127&estado=Zk1pQ2xvdWQ&desafio=8Jr0a2";
  flow.started = s->now();
  flow.copied = copied;
  s->app.login = flow;
  // Shorter than the default, so the picture is taken 700 ms after the login started.
  s->settle(milliseconds(700));
  return s;
}

// Backdates ready_since instead of moving the clock, and does not settle: 0.5 is drawn half a
// second in, 2.0 two seconds in.
std::unique_ptr<Scene> ready(double seconds) {
  auto s = idle();
  s->app.screen = control::Screen::Ready;
  // Drops the screen fade, so ready_since alone sets the moment shown.
  s->app.screen_fade.reset();
  s->app.ready_since = s->now() - std::chrono::duration_cast<control::Duration>(std::chrono::duration<double>(seconds));
  return s;
}

// Applies one change to a finished scene and lets time pass. The default of 2 s leaves transitions
// time to end; a short value catches them on the way.
std::unique_ptr<Scene> with(std::unique_ptr<Scene> s, const std::function<void(Scene&)>& change,
                            milliseconds after = milliseconds(2000)) {
  change(*s);
  s->settle(after);
  return s;
}

}  // namespace

// The names become the file names of the pictures. Each make builds a fresh Scene, so shots share
// no state and can be drawn in any order.
std::vector<Shot> shots() {
  std::vector<Shot> out;
  // The trailing true selects the start-up window, with its own theme and size; entries without it
  // use the main window.
  out.push_back({"01-inicio-verificando", [] { return startup({K::Checking, 0, {}}, 1.0); }, true});
  out.push_back({"02-inicio-baixando-37", [] { return startup({K::Progress, 37, {}}, 2.0); }, true});
  out.push_back({"03-inicio-instalando", [] { return startup({K::ReadyToInstall, 0, {}}, 2.0); }, true});
  out.push_back({"04-inicio-falhou", [] {
                   return startup({K::Failed, 0, "Não foi possível verificar se há uma versão nova: tempo esgotado."}, 2.0);
                 }, true});
  out.push_back({"05-entrar", [] { return signed_out(false); }});
  out.push_back({"06-entrar-aviso", [] { return signed_out(true); }});
  out.push_back({"07-aguardando-navegador", [] { return waiting(false); }});
  out.push_back({"08-aguardando-copiado", [] { return waiting(true); }});
  out.push_back({"09-tudo-pronto-animando", [] { return ready(0.5); }});
  out.push_back({"10-tudo-pronto", [] { return ready(2.0); }});
  out.push_back({"11-ocioso-telas", [] { return idle(); }});
  out.push_back({"12-ocioso-janelas", [] {
                   return with(idle(), [](Scene& s) {
                     s.app.show_windows = true;
                     // Entry 2 has no icon, so the selected row is drawn without one. The preview
                     // is 16:10 here, against 16:9 in idle().
                     s.app.selected_window = s.app.sources.windows[2];
                     s.app.preview_image = picture(1600, 1000, 11);
                   });
                 }});
  out.push_back({"13-ocioso-sem-escolha", [] {
                   return with(idle(), [](Scene& s) {
                     s.app.selected_screen.reset();
                     s.app.preview_image.reset();
                   });
                 }});
  out.push_back({"14-ocioso-procurando", [] {
                   return with(idle(), [](Scene& s) {
                     s.app.sources_refreshing = true;
                     s.app.sources.windows.clear();
                     s.app.show_windows = true;
                     s.app.preview_image.reset();
                     // The notice appears together with an empty, still refreshing list.
                     s.app.idle_notice = "Não foi possível listar as janelas: o servidor gráfico não respondeu.";
                   });
                 }});
  out.push_back({"15-ocioso-sem-foco", [] { return with(idle(), [](Scene& s) { s.app.main_window_focused = false; }); }});
  out.push_back({"16-iniciando", [] {
                   return with(idle(), [](Scene& s) {
                     s.app.phase = control::BroadcastPhase::Starting;
                     s.app.preview_image.reset();
                   });
                 }});
  out.push_back({"17-ao-vivo", [] { return live(); }});
  out.push_back({"18-ao-vivo-remover", [] {
                   // The id is given without the "guest-" prefix that the entries in live() carry.
                   return with(live(), [](Scene& s) { s.app.live->removal_prompt = "g2"; });
                 }});
  out.push_back({"19-ao-vivo-pausada", [] {
                   return with(live(), [](Scene& s) { s.app.live->status->paused = control::PauseReason::Host; });
                 }});
  out.push_back({"20-ao-vivo-avisos", [] {
                   return with(live(), [](Scene& s) {
                     // The pause, warnings and notices are set together, so one picture shows how
                     // they share the space.
                     auto& l = *s.app.live;
                     l.status->paused = control::PauseReason::Source;
                     l.status->overloaded = true;
                     l.status->gpu_failed = true;
                     l.status->dropped_fps = 4.4f;
                     l.republishing = true;
                     l.stream_notice = control::StreamNotice{control::StreamNotice::Kind::Trouble, "tempo esgotado"};
                     l.guest_notice = "Não foi possível remover Tomás: o servidor recusou (500).";
                     s.app.main_window_focused = false;
                   });
                 }});
  out.push_back({"21-ao-vivo-trocar", [] {
                   return with(live(), [](Scene& s) {
                     auto& l = *s.app.live;
                     l.change_panel_open = true;
                     l.change_panel.retarget(true, s.now());
                     // Differs from the running preset 4, so the panel has something to apply.
                     l.pending_quality = eight_presets()[2];
                   });
                 }});
  out.push_back({"22-ao-vivo-trocar-pausada", [] {
                   return with(live(), [](Scene& s) {
                     auto& l = *s.app.live;
                     l.status->paused = control::PauseReason::Source;
                     l.change_panel_open = true;
                     l.change_panel.retarget(true, s.now());
                     // Keeps only the first of the three requests, which gives the singular badge.
                     l.pending_requests.resize(1);
                     s.app.show_windows = true;
                     s.app.selected_window = s.app.sources.windows[4];
                   });
                 }});
  out.push_back({"23-ao-vivo-painel-deslizando", [] {
                   return with(live(), [](Scene& s) {
                     // Same opening as in shot 21, but only 60 ms pass after retarget(), so the
                     // panel is caught while sliding.
                     auto& l = *s.app.live;
                     l.change_panel_open = true;
                     l.change_panel.retarget(true, s.now());
                   }, milliseconds(60));
                 }});
  out.push_back({"24-ao-vivo-encerrando", [] {
                   return with(live(), [](Scene& s) { s.app.live->ending = true; }, milliseconds(100));
                 }});
  // Needs two changes in turn, which with() cannot do. The first choice settles on the lowest
  // preset; the second is seen by one post-step and drawn 50 ms later, on its way to the highest.
  out.push_back({"26-ocioso-qualidade-movendo", [] {
                   auto s = idle();
                   s->app.selected_quality = eight_presets()[0];
                   s->settle();
                   s->app.selected_quality = eight_presets()[7];
                   control::post_step(s->app);
                   s->clock->advance(milliseconds(50));
                   return s;
                 }});
  out.push_back({"27-ocioso-trocando-para-janelas", [] {
                   auto s = idle();
                   // Set by hand because no layout has measured the list yet when post_step runs.
                   s->app.list_height = 600;
                   s->app.show_windows = true;
                   control::post_step(s->app);
                   s->clock->advance(milliseconds(150));
                   return s;
                 }});
  out.push_back({"25-vinheta", [] {
                   return with(live(), [](Scene& s) {
                     control::VignettePlayback v;
                     // Puts 200 ms between the first and latest frame of the playback.
                     v.first_frame = s.now() - milliseconds(200);
                     v.latest_frame = s.now();
                     v.shown = picture(440, 440, 21);
                     s.app.vignette = v;
                   });
                 }});
  return out;
}

}  // namespace dc::ui::fixture

namespace dc::ui::fixture {

// Does nothing if an application object exists, as when main() has made its own. argc and argv are
// static because QGuiApplication keeps references to them for its whole life.
void ensure_qt() {
  static int argc = 1;
  static char name[] = "screens";
  static char* argv[] = {name, nullptr};
  if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
}

}  // namespace dc::ui::fixture
