/*
 * Computes the plain values that views draw: opacities, offsets, sizes, colours and short texts.
 * The functions read the application state and times passed to them and change neither, so the
 * same input gives the same frame. Animations follow one pattern: elapsed seconds are divided by a
 * duration, limited to 0..1, and sent through an easing curve or a keyframe table. Times are in
 * seconds, and the durations must agree where two functions describe the same motion.
 */
#include "app/views/values.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "app/control/post_step.h"
#include "app/views/helpers.h"

namespace dc::ui {
namespace {

using control::App;
using control::BroadcastPhase;
using control::LiveBroadcast;
using control::Screen;
using gui::Color;

constexpr Color hex(std::uint32_t rgb, float a = 1) { return Color::hex(rgb, a); }

double ease_cubic_out(double p) { return 1 - std::pow(1 - p, 3); }

// Gives the screens a rank, which login_screen_draw compares to choose the direction of the slide.
int screen_order(Screen s) {
  switch (s) {
    case Screen::SignedOut: return 0;
    case Screen::WaitingForBrowser: return 1;
    case Screen::Ready: return 2;
    case Screen::Main: return 3;
  }
  return 3;
}

// Keyframes blended by a curve of the local progress q.
template <class Curve, std::size_t N>
float keyed(const double (&keys)[N][2], double p, Curve curve) {
  // Keys must be sorted by time. Before the first and after the last the end values hold, so p
  // needs no clamping.
  if (p <= keys[0][0]) return float(keys[0][1]);
  for (std::size_t i = 1; i < N; ++i) {
    if (p <= keys[i][0]) {
      // The curve works within one segment, not over the whole time. With keys (0, 0.6) and (0.6,
      // 1.08), p = 0.3 gives q = 0.5; cubic ease-out makes that 0.875, so the value is 0.6 + 0.48
      // * 0.875 = 1.02.
      const double q = (p - keys[i - 1][0]) / (keys[i][0] - keys[i - 1][0]);
      return float(keys[i - 1][1] + (keys[i][1] - keys[i - 1][1]) * curve(q));
    }
  }
  return float(keys[N - 1][1]);
}

double smooth_q(double q) { return (3 - 2 * q) * q * q; }
double square_q(double q) { return q * q; }

std::string strip_prefix_once(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url);
}

}  // namespace

double seconds_between(Instant a, Instant b) { return std::chrono::duration<double>(b - a).count(); }

double smoothstep(double x) { return x * x * (3 - 2 * x); }

FitBox preview_fit_box(float W, float H, float w, float h) {
  // Written as a negation so that NaN fails it as well as zero and negative sizes; this also
  // guards the divisions below.
  if (!(W > 0 && H > 0 && w > 0 && h > 0)) return {};
  // The smaller ratio keeps the whole picture visible: 1600x900 in 400x300 gives min(0.25, 0.33) =
  // 0.25, so 400x225. Rounding down keeps the box from growing past the area.
  const float s = std::min(W / w, H / h);
  return {std::floor(w * s), std::floor(h * s)};
}

std::string live_clock(std::int64_t s) {
  // Negative times show as zero. Hours are not wrapped at a day: 3661 gives 01:01:01 and 360000
  // gives 100:00:00.
  if (s < 0) s = 0;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string invite_link_text(std::string_view url, std::size_t max_chars) {
  return truncate(strip_prefix_once(url), max_chars);
}

std::string login_address_text(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  return truncate(url, 48);
}

std::string requests_badge(std::size_t n) { return n == 1 ? "1 pedido" : fmt::format("{} pedidos", n); }

std::optional<std::string> dropped_frames_text(float rate) {
  // The negated test hides the text for NaN too, and from 1 up the rounded number is never 0.
  if (!(rate >= 1.0f)) return std::nullopt;
  return fmt::format("{:.0f} quadros/s descartados", rate);
}

StartupValues startup_values(const App& app) {
  StartupValues v;
  // Until both frame times are known, t keeps its default.
  if (app.startup_first_frame && app.startup_last_frame)
    v.t = seconds_between(*app.startup_first_frame, *app.startup_last_frame);
  v.logo_opacity = float(smoothstep(std::min(1.0, v.t / 0.4)));
  // Swings between 0 and 6 with a period of 3 s, starting at 0 so that the motion begins without a
  // jump; at 1.5 s it is 6.
  v.bob = float(3 * (1 - std::cos(2 * M_PI * v.t / 3)));
  return v;
}

BarSegment progress_bar(const control::UpdateStatus& status, double t) {
  using K = control::UpdateStatus::Kind;
  switch (status.kind) {
    // The track is 140 wide, so 50% gives 70. Values above 100 are cut, or the bar would leave the
    // track.
    case K::Progress: return {0, float(std::min<int>(status.progress, 100)) * 140.0f / 100.0f};
    case K::ReadyToInstall: return {0, 140};
    case K::Failed: return {0, 0};
    // With no known progress these two go on to the sweeping segment below.
    case K::Checking:
    case K::UpToDate: break;
  }
  const double s = std::fmod(t, 1.3) / 1.3;
  // The left edge of a segment 56 wide travels from -56 to 196 every 1.3 s. Clamping both ends to
  // the track makes it grow in at the left and shrink out at the right: halfway it starts at 70
  // with width 56, and at s = 0 the width is 0.
  const double a = smoothstep(s) * 252 - 56;
  const double u = std::clamp(a, 0.0, 140.0);
  const double w = std::clamp(a + 56, 0.0, 140.0) - u;
  return {float(u), float(w)};
}

std::string update_status_text(const control::UpdateStatus& status) {
  using K = control::UpdateStatus::Kind;
  switch (status.kind) {
    case K::Progress: return fmt::format("Baixando atualização… {}%", int(status.progress));
    case K::ReadyToInstall: return "Instalando atualização…";
    // A failure brings its own text, which is shown unchanged.
    case K::Failed: return status.text;
    default: return "Preparando tudo…";
  }
}

float vignette_opacity(const control::VignettePlayback& p) {
  // Leaving is tested first, since first_frame can still be set then. The fade-out starts from
  // full opacity.
  if (p.leave && p.latest_frame) {
    const double x = std::clamp(seconds_between(*p.leave, *p.latest_frame) / 0.35, 0.0, 1.0);
    return float(1 - smoothstep(x));
  }
  if (p.first_frame && p.latest_frame) {
    const double x = std::clamp(seconds_between(*p.first_frame, *p.latest_frame) / 0.35, 0.0, 1.0);
    return float(smoothstep(x));
  }
  return 0;
}

ScreenDraw login_screen_draw(const App& app, Instant now) {
  // Used when no fade is running: a session means Ready, otherwise a login in progress decides
  // between waiting and signed out.
  Screen current = !app.session ? (app.login ? Screen::WaitingForBrowser : Screen::SignedOut) : Screen::Ready;
  if (app.screen_fade) {
    const double t = seconds_between(app.screen_fade->at, now);
    if (t < 0.44) {
      // Moving to a higher rank slides the old screen left and brings the new one in from the
      // right; moving back mirrors it.
      const double d = screen_order(app.screen_fade->to) > screen_order(app.screen_fade->from) ? 1 : -1;
      if (t < 0.16) {
        // The old screen fades fully within 0.16 s, but its slide is timed over 0.26 s, so it is
        // still speeding up when it vanishes, about 10.6 away.
        const double x = std::min(std::max(t, 0.0) / 0.26, 1.0);
        return {app.screen_fade->from, float(1 - smoothstep(std::min(std::max(t, 0.0) / 0.16, 1.0))),
                float(-28 * d * x * x)};
      }
      // The new screen's slide counts from 0.06 s, before it is drawn. At 0.16 s, where its
      // opacity is still 0, it is already about 11.2 from its place, near the distance at which
      // the old one left.
      const double x = std::min((t - 0.06) / 0.38, 1.0);
      return {app.screen_fade->to, float(smoothstep(std::min((t - 0.16) / 0.24, 1.0))),
              float(28 * d * std::pow(1 - x, 3))};
    }
  }
  return {current, 1, 0};
}

float waiting_dot_alpha(double t) { return float(0.35 + 0.65 * (0.5 + 0.5 * std::cos(2 * M_PI * t / 1.2))); }

BadgeValues ready_badge(std::optional<double> t) {
  if (!t) return {};
  const double p = std::min(std::max(*t, 0.0) / 0.42, 1.0);
  static const double scale_keys[3][2] = {{0, 0.6}, {0.6, 1.08}, {1, 1.0}};
  static const double opacity_keys[3][2] = {{0, 0}, {0.6, 1}, {1, 1}};
  BadgeValues v;
  v.scale = keyed(scale_keys, p, ease_cubic_out);
  v.opacity = keyed(opacity_keys, p, ease_cubic_out);
  // The uncovering starts at 0.34 s, before the pop ends at 0.42 s, so the two overlap. It eases
  // out to 34 at 0.72 s.
  const double q = std::min(std::max(*t - 0.34, 0.0) / 0.38, 1.0);
  v.uncovered = float(34 * (1 - (1 - q) * (1 - q)));
  return v;
}

bool vignette_holds(const App& app) {
  if (!app.vignette || app.vignette->closing) return false;
  const auto& v = *app.vignette;
  // Holds until the fade-in has been drawn in full; no frame yet counts as not drawn. The 350 ms
  // must match the 0.35 s in vignette_opacity.
  if (!v.first_frame || !v.latest_frame) return true;
  return *v.latest_frame - *v.first_frame < std::chrono::milliseconds(350);
}

std::string placeholder_text(const App& app) {
  // The first match wins, so a starting broadcast hides a preview error, and an error hides the
  // search text.
  if (app.phase != BroadcastPhase::Idle) return "Iniciando a transmissão...";
  if (app.preview_error) return *app.preview_error;
  if (app.sources_refreshing) return "Procurando telas e janelas...";
  if (!app.selection()) return "Escolha no painel ao lado o que transmitir.";
  if (app.main_window_focused) return "Carregando a prévia...";
  return "A prévia volta quando esta janela estiver em foco.";
}

bool start_enabled(const App& app) { return app.phase == BroadcastPhase::Idle && !app.sources_refreshing && app.selection(); }

StatusBadge status_badge(const LiveBroadcast& live, double seconds_live) {
  (void)seconds_live;
  std::string word;
  // The order is the priority: ending beats reconnecting, which beats a missing status. The room
  // state counts just when none of these apply.
  if (live.ending) word = "ENCERRANDO";
  else if (live.republishing || live.republish_error) word = "RECONECTANDO";
  else if (!live.status) word = "CONECTANDO";
  else {
    using K = control::RoomState::Kind;
    switch (live.status->room.kind) {
      case K::Connected: word = live.status->paused ? "PAUSADA" : "AO VIVO"; break;
      case K::Reconnecting: word = "RECONECTANDO"; break;
      case K::Disconnected: word = "DESCONECTADO"; break;
    }
  }
  // The colours are chosen by comparing the word, so a wording changed above must be changed here
  // too, or the badge falls through to amber.
  if (word == "DESCONECTADO") return {word, hex(0xf0414a), hex(0xf0414a), hex(0xf0414a), false};
  if (word == "AO VIVO") return {word, hex(0xfb7b28), hex(0xfb7b28), hex(0xffa05b), true};
  return {word, hex(0xf2a93b), hex(0xf2a93b), hex(0xf2a93b), false};
}

float live_dot_alpha(double t) { return float((std::cos(2 * M_PI * t / 1.6) * 0.5 + 0.5) * 0.65 + 0.35); }

Color settings_icon_colour(double panel, bool hovered) {
  const float p = float(std::clamp(panel, 0.0, 1.0));
  Color c = gui::mix(hovered ? hex(0xf2efec) : hex(0xa39b94), hex(0xffa05b), p);
  c.a = 1;
  return c;
}

Color tile_colour(std::string_view name) {
  static constexpr std::uint32_t table[6] = {0x5fb8f2, 0x73c385, 0xba9cef, 0xf09080, 0xcbaa4b, 0x2ac4cc};
  // Lower case first, so that names differing just in case share a colour.
  const QByteArray lower = QString::fromUtf8(name.data(), qsizetype(name.size())).toLower().toUtf8();
  std::uint32_t h = 0;
  // The unsigned sum wraps on overflow by definition, and the cast keeps bytes above 127 from
  // turning negative where char is signed. For "a" the hash is 97, and 97 % 6 = 1 picks the second
  // colour.
  for (char c : lower) h = h * 31u + std::uint32_t(static_cast<unsigned char>(c));
  return hex(table[h % 6]);
}

std::string tile_letter(std::string_view name, std::string_view title) {
  for (std::string_view s : {name, title}) {
    // Works on whole code points, so a letter stored as a surrogate pair is not split. The title
    // is searched if the name has no letter or digit.
    const QList<uint> points = QString::fromUtf8(s.data(), qsizetype(s.size())).toUcs4();
    for (uint cp : points) {
      const char32_t c = char32_t(cp);
      if (QChar::isLetterOrNumber(c)) return QString::fromUcs4(&c, 1).toUpper().toStdString();
    }
  }
  return "?";
}

float selection_pop(double since_change_s) {
  const double t = since_change_s / 0.160;
  // Runs from 0.92 to 1 in 0.16 s and overshoots on the way, peaking near 1.014 at about 85 ms.
  // Later times stay at 1, so an old change needs no clearing.
  const double u = std::min(t, 1.0) - 1;
  return float(0.92 + 0.08 * (1 + 3.4 * u * u * u + 2.4 * u * u));
}

int kind_switch_weight(double k) { return int(std::lround(std::clamp(k, 0.0, 1.0) * 1000)); }

// Splits a three-cell row around a marker at x in 0..2. The weights add up to 3000 and the two
// gaps to 12 at each position: x = 1 gives 6, 1000, 1000, 1000, 6.
MarkerWeights marker_weights(double x) {
  return {float(6 * x), int(std::lround(1000 * x)), 1000, int(std::lround(1000 * (2 - x))), float(6 * (2 - x))};
}

float option_mix(const App& app, const quality::Quality& preset, Instant now) {
  const double q = app.quality_marker.value(now);
  // The new preset gains what the previous one loses, so the two mixes add up to 1 during the
  // slide; others stay at 0.
  if (preset == app.displayed_quality) return float(q);
  if (app.quality_marker_cell && app.previous_quality && preset == *app.previous_quality) return float(1 - q);
  return 0;
}

ItemMotion card_motion(double e, std::optional<double> leaving) {
  ItemMotion m;
  // Leaving takes precedence over e, so a card removed while still entering starts its exit from
  // full size.
  if (leaving) {
    const double l = *leaving;
    if (l < 0.26) {
      const double p = std::max(l, 0.0) / 0.26;
      static const double scale_keys[3][2] = {{0, 1}, {0.35, 1.04}, {1, 0.6}};
      static const double opacity_keys[3][2] = {{0, 1}, {0.35, 1}, {1, 0}};
      m.scale = keyed(scale_keys, p, square_q);
      m.opacity = keyed(opacity_keys, p, square_q);
      return m;
    }
    m.collapsed = true;
    // After shrinking for 0.26 s, the invisible card gives up its space over another 0.26 s: at l
    // = 0.39 presence is 0.5 cubed, 0.125.
    m.presence = float(std::pow(1 - std::min(1.0, (l - 0.26) / 0.26), 3));
    m.opacity = 0;
    return m;
  }
  if (e < 0.48) {
    e = std::max(e, 0.0);
    // Space opens faster than the card grows: presence is full at 0.26 s, while the scale
    // overshoots to 1.06 and settles at 0.48 s.
    const double p1 = e / 0.26, p2 = e / 0.48;
    m.presence = p1 < 1 ? float(1 - std::pow(1 - p1, 3)) : 1;
    static const double scale_keys[4][2] = {{0, 0.55}, {0.45, 1.06}, {0.72, 0.975}, {1, 1}};
    static const double opacity_keys[3][2] = {{0, 0}, {0.45, 1}, {1, 1}};
    m.scale = keyed(scale_keys, p2, smooth_q);
    m.opacity = keyed(opacity_keys, p2, smooth_q);
  }
  return m;
}

ItemMotion row_motion(double e, std::optional<double> leaving) {
  if (leaving) {
    ItemMotion m = card_motion(0, leaving);
    // Shares the shrinking phase with cards but closes its gap in 0.22 s instead of 0.26 s. The
    // replacement is limited to the collapsed phase, where the elapsed time is at least 0.26 s.
    if (m.collapsed) m.presence = float(std::pow(1 - std::min(1.0, (*leaving - 0.26) / 0.22), 3));
    return m;
  }
  ItemMotion m;
  if (e < 0.36) {
    e = std::max(e, 0.0);
    // Space opens first; opacity and offset follow 0.06 s later and end at 0.36 s, the limit
    // tested above, so the switch to the resting values is not seen.
    const double q1 = std::min(1.0, e / 0.22), q2 = std::min(1.0, std::max(0.0, e - 0.06) / 0.3);
    m.presence = float(1 - std::pow(1 - q1, 3));
    m.opacity = float(1 - std::pow(1 - q2, 3));
    m.offset = float(-6 * std::pow(1 - q2, 3));
  }
  return m;
}

std::string removal_question(std::string_view name) {
  std::string_view first = name;
  const QString q = QString::fromUtf8(name.data(), qsizetype(name.size()));
  const QStringList words = q.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  // Takes the first word of the name. A name that is empty or all spaces has no words and is used
  // as it stands.
  std::string word = words.isEmpty() ? std::string(first) : words.front().toStdString();
  return fmt::format("Remover {} da transmissão?", truncate(word, 20));
}

ChangeState change_state(const App& app, const LiveBroadcast& live) {
  ChangeState s;
  s.busy = live.applying || live.source_change_pending || live.pause_pending || live.ending;
  s.in_progress = live.applying || live.source_change_pending;
  s.paused = live.status && live.status->paused.has_value();
  const auto& selection = app.selection();
  if (!selection) {
    // With nothing selected there is no other source to apply, so just changed settings can enable
    // the button.
    s.same_source = true;
  } else {
    // Sound is wanted just for a window with the sound switch on. If the window is no longer in
    // the list, no process is found and this stays none.
    capture::AudioSource wanted = capture::AudioSource::none();
    if (selection->target.is_window() && app.send_sound) {
      for (const auto& w : app.sources.window_sources)
        if (w.hwnd == selection->target.hwnd) {
          wanted = capture::AudioSource::process(w.pid);
          break;
        }
    }
    // A paused broadcast never counts as the same source, so choosing the current one again can
    // resume it.
    s.same_source = selection->target == live.source.target && wanted == live.source.audio && !s.paused;
  }
  // Compares the resulting video path, not the two flags, so different flags that lead to the same
  // path are not a change.
  s.changed = !(live.pending_quality == live.quality) ||
              control::video_path_for(live.pending_codec_vp8, live.pending_use_gpu) !=
                  control::video_path_for(live.codec_vp8, live.use_gpu);
  if (s.in_progress) s.caption = "Aplicando...";
  else if (s.same_source || !s.paused || s.changed) s.caption = "Aplicar";
  else s.caption = "Continuar com esta";
  // One of the two differences is enough, but nothing may be pending. A pending pause or an ending
  // disables the button without showing the "Aplicando..." caption.
  s.enabled = !s.busy && (!s.same_source || s.changed);
  s.flicker_hint = s.changed && !live.applying;
  return s;
}

}  // namespace dc::ui
