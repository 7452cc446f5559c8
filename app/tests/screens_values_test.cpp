// The screens' pure values: sizes, clocks, texts, tile colours and letters, animation curves.
#include <gtest/gtest.h>

#include "app/tests/screens_fixture.h"
#include "app/views/screens.h"
#include "app/views/values.h"

namespace dc::ui {
namespace {

using control::UpdateStatus;
using std::chrono::milliseconds;
using K = UpdateStatus::Kind;

// Turns fractional seconds into the clock's own unit. The cast may drop part of a tick, which is
// one reason why values at such times are compared with a tolerance.
control::Duration secs(double s) { return std::chrono::duration_cast<control::Duration>(std::chrono::duration<double>(s)); }

TEST(ScreenValues, PreviewFitKeepsTheAspectAndFloors) {
  struct Case { float W, H, w, h; FitBox want; };
  // The smaller of W/w and H/h sets the scale. For 1000×300 that is 300/1080, and 1920 × 300/1080
  // = 533.3 becomes 533. For 333×333 the height is 332.67 and becomes 332, so the box never
  // exceeds the room. A zero or negative side gives an empty box and avoids the division.
  const Case cases[] = {
      {400, 400, 1920, 1080, {400, 225}}, {400, 400, 1080, 1920, {225, 400}}, {1000, 300, 1920, 1080, {533, 300}},
      {333, 333, 1000, 999, {333, 332}},  {0, 400, 1920, 1080, {0, 0}},      {400, 400, 0, 1080, {0, 0}},
      {400, -1, 1920, 1080, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_fit_box(c.W, c.H, c.w, c.h), c.want) << c.W << "×" << c.H;
}

TEST(ScreenValues, ClocksAndTexts) {
  EXPECT_EQ(live_clock(0), "00:00:00");
  EXPECT_EQ(live_clock(59), "00:00:59");
  EXPECT_EQ(live_clock(3723), "01:02:03");
  // Hours are not wrapped into days: they go on past 24 and take a third digit when needed, while
  // minutes and seconds keep two.
  EXPECT_EQ(live_clock(100 * 3600 + 2 * 60 + 3), "100:02:03");
  EXPECT_EQ(live_clock(86400), "24:00:00");

  EXPECT_EQ(invite_link_text("https://lumora.stream/a/1", 35), "lumora.stream/a/1");
  EXPECT_EQ(invite_link_text("http://x.io/a", 35), "x.io/a");
  EXPECT_EQ(invite_link_text("https://https://x", 35), "https://x");  // one prefix only
  // The limit includes the "…": 36 characters against a limit of 35 leave 34 and the sign.
  const std::string long_link = "https://" + std::string(36, 'a');
  EXPECT_EQ(invite_link_text(long_link, 35), std::string(34, 'a') + "…");

  // Unlike the invite link, the sign-in address loses a second scheme as well, even when the two
  // differ. Its limit is 48: a text of 48 stays whole, one of 49 is cut to 47 and "…".
  EXPECT_EQ(login_address_text("https://https://site/x"), "site/x");
  EXPECT_EQ(login_address_text("https://http://site/x"), "site/x");
  EXPECT_EQ(login_address_text("http://site/x"), "site/x");
  EXPECT_EQ(login_address_text("https://" + std::string(49, 'b')), std::string(47, 'b') + "…");
  EXPECT_EQ(login_address_text("https://" + std::string(48, 'b')), std::string(48, 'b'));

  EXPECT_EQ(requests_badge(1), "1 pedido");
  EXPECT_EQ(requests_badge(5), "5 pedidos");
  EXPECT_EQ(requests_badge(12), "12 pedidos");

  // Below one frame per second there is no text at all. From there on the rate is rounded to the
  // nearest whole number, 4.4 to 4 and 12.6 to 13.
  EXPECT_EQ(dropped_frames_text(0.99f), std::nullopt);
  EXPECT_EQ(dropped_frames_text(1.0f), "1 quadros/s descartados");
  EXPECT_EQ(dropped_frames_text(4.4f), "4 quadros/s descartados");
  EXPECT_EQ(dropped_frames_text(12.6f), "13 quadros/s descartados");

  EXPECT_EQ(removal_question("Ana Souza"), "Remover Ana da transmissão?");
  // The question uses the first word of the name. A name of blanks has none, so it is kept as it
  // is: its three spaces plus one on either side. A long first word is cut to 20 characters
  // including the "…".
  EXPECT_EQ(removal_question("   "), "Remover     da transmissão?");
  EXPECT_EQ(removal_question("Maximiliano-Alexandre-Souza Lima"), "Remover Maximiliano-Alexand… da transmissão?");
}

TEST(ScreenValues, TileColourLetterAndPop) {
  // h = h·31 + byte over the lower-cased UTF-8 name; the colour is entry h mod 6.
  const auto h = [](std::string s) {
    std::uint32_t v = 0;
    for (unsigned char c : s) v = v * 31 + c;
    return v % 6;
  };
  const std::uint32_t table[6] = {0x5fb8f2, 0x73c385, 0xba9cef, 0xf09080, 0xcbaa4b, 0x2ac4cc};
  for (std::string name : {"notepad.exe", "mapa", "spotify.exe", "a", ""})
    EXPECT_EQ(tile_colour(name), gui::Color::hex(table[h(name)])) << name;
  EXPECT_EQ(tile_colour("NotePad.EXE"), tile_colour("notepad.exe"));
  EXPECT_EQ(tile_colour("Ação"), tile_colour("ação"));

  // The first argument is searched for a letter or digit, then the second, and "?" is the last
  // resort. "--" has none, so the title is used, where the underscores and the blank are skipped
  // too.
  EXPECT_EQ(tile_letter("notepad.exe", "Sem título"), "N");
  EXPECT_EQ(tile_letter("Mapa", "Mapa"), "M");
  EXPECT_EQ(tile_letter("--", "__ ölá"), "Ö");
  EXPECT_EQ(tile_letter("", "--"), "?");
  EXPECT_EQ(tile_letter("ßeta", ""), "SS");  // the whole upper-case form
  EXPECT_EQ(tile_letter("7zip", ""), "7");

  EXPECT_FLOAT_EQ(selection_pop(0), 0.92f);
  EXPECT_FLOAT_EQ(selection_pop(0.16), 1.0f);
  EXPECT_FLOAT_EQ(selection_pop(1.0), 1.0f);
  // Halfway through the 0.16 s, the distance to the end is −0.5, its cube −0.125 and its square
  // 0.25. The bracket is 1 − 0.425 + 0.6 = 1.175, so the scale is 0.92 + 0.08 × 1.175 = 1.014,
  // already above 1.
  EXPECT_NEAR(selection_pop(0.08), 0.92 + 0.08 * (1 + 3.4 * -0.125 + 2.4 * 0.25), 1e-6);
  EXPECT_GT(selection_pop(0.12), 1.0f);  // overshoots before settling

  EXPECT_EQ(kind_switch_weight(0), 0);
  // The weight is a whole number of thousandths, rounded and not cut: 499.6 becomes 500. Progress
  // outside 0 to 1 is clamped first.
  EXPECT_EQ(kind_switch_weight(0.4996), 500);
  EXPECT_EQ(kind_switch_weight(1.7), 1000);
  EXPECT_EQ(kind_switch_weight(-1), 0);
}

TEST(ScreenValues, QualityMarkerWeights) {
  // The five values are the gap and space before the marker, the marker, then the space and gap
  // after it. Column 0.5 gives 3 px and 500 before, 1500 and 9 px after. The gaps add up to 12 and
  // the weights to 3000 at any column, so the marker keeps its width while it slides.
  EXPECT_EQ(marker_weights(0), (MarkerWeights{0, 0, 1000, 2000, 12}));
  EXPECT_EQ(marker_weights(1), (MarkerWeights{6, 1000, 1000, 1000, 6}));
  EXPECT_EQ(marker_weights(2), (MarkerWeights{12, 2000, 1000, 0, 0}));
  EXPECT_EQ(marker_weights(0.5), (MarkerWeights{3, 500, 1000, 1500, 9}));
}

TEST(ScreenValues, StartupProgressAndVignette) {
  struct Case { UpdateStatus s; double t; BarSegment want; };
  // Known progress fills from the left, and 255 counts as 100 %. While checking, a segment travels
  // instead: it has no width at 0 s and is 56 px wide at offset 70 halfway through the 1.3 s
  // round.
  const Case cases[] = {
      {{K::Progress, 37, {}}, 0, {0, 51.8f}}, {{K::Progress, 100, {}}, 0, {0, 140}}, {{K::Progress, 255, {}}, 0, {0, 140}},
      {{K::ReadyToInstall, 0, {}}, 0, {0, 140}}, {{K::Checking, 0, {}}, 0, {0, 0}},
      {{K::Checking, 0, {}}, 0.65, {70, 56}}, {{K::UpToDate, 0, {}}, 1.3, {0, 0}},
  };
  for (const auto& c : cases) {
    BarSegment b = progress_bar(c.s, c.t);
    EXPECT_NEAR(b.offset, c.want.offset, 1e-4) << c.t;
    EXPECT_NEAR(b.width, c.want.width, 1e-4) << c.t;
  }
  EXPECT_EQ(update_status_text({K::Progress, 37, {}}), "Baixando atualização… 37%");
  EXPECT_EQ(update_status_text({K::ReadyToInstall, 0, {}}), "Instalando atualização…");
  EXPECT_EQ(update_status_text({K::UpToDate, 0, {}}), "Preparando tudo…");

  auto s = fixture::startup({K::Checking, 0, {}}, 0);
  // Before the first frame the animation has no start time, so the values stay at their beginning.
  // In the scenes below the second argument is the time since that frame in seconds.
  s->app.startup_first_frame.reset();
  StartupValues v = startup_values(s->app);
  EXPECT_EQ(v.logo_opacity, 0);
  EXPECT_EQ(v.bob, 0);  // the logo sits 6 px low
  s = fixture::startup({K::Checking, 0, {}}, 1.5);
  v = startup_values(s->app);
  EXPECT_FLOAT_EQ(v.logo_opacity, 1);
  EXPECT_NEAR(v.bob, 6, 1e-5);
  s = fixture::startup({K::Checking, 0, {}}, 0.2);
  EXPECT_NEAR(startup_values(s->app).logo_opacity, 0.5, 1e-6);

  const control::Instant t0{};
  control::VignettePlayback p;
  EXPECT_EQ(vignette_opacity(p), 0);
  p.first_frame = t0;
  p.latest_frame = t0 + secs(0.175);
  EXPECT_NEAR(vignette_opacity(p), 0.5, 1e-6);
  p.latest_frame = t0 + secs(1);
  EXPECT_EQ(vignette_opacity(p), 1);
  // Leaving begins at 0.1 s, when the fade-in would have reached just 0.1 / 0.35 = 0.29. The
  // fade-out still starts from 1 and takes 0.35 s, so it ends at 0.45 s.
  p.leave = t0 + secs(0.1);
  p.latest_frame = t0 + secs(0.1);
  EXPECT_EQ(vignette_opacity(p), 1);  // fading out starts from 1
  p.latest_frame = t0 + secs(0.45);
  EXPECT_EQ(vignette_opacity(p), 0);
  p.latest_frame.reset();
  EXPECT_EQ(vignette_opacity(p), 0);
}

TEST(ScreenValues, SignInTransitionAndBadge) {
  auto s = fixture::idle();
  auto& app = s->app;
  app.session.reset();
  const control::Instant at = s->now();
  app.screen_fade = control::ScreenFade{control::Screen::WaitingForBrowser, control::Screen::SignedOut, at, std::nullopt};
  struct Case { double t; control::Screen screen; float opacity, offset; };
  using control::Screen;
  // One screen is drawn at a time. The old one fades out by 0.16 s and speeds up to the right: at
  // 0.08 s it is at 28 × (0.08 / 0.26)² = 2.65 px. The new one takes over at 0.16 s, but its
  // movement from −28 counts from 0.06 s and slows down over 0.38 s, so it arrives at 0.44 s.
  const Case cases[] = {
      {0, Screen::WaitingForBrowser, 1, 0},
      {0.08, Screen::WaitingForBrowser, 0.5f, float(28 * std::pow(0.08 / 0.26, 2))},
      {0.16, Screen::SignedOut, 0, float(-28 * std::pow(1 - 0.1 / 0.38, 3))},
      {0.28, Screen::SignedOut, 0.5f, float(-28 * std::pow(1 - 0.22 / 0.38, 3))},
      {0.44, Screen::SignedOut, 1, 0},
  };
  for (const auto& c : cases) {
    ScreenDraw d = login_screen_draw(app, at + secs(c.t));
    EXPECT_EQ(d.screen, c.screen) << c.t;
    EXPECT_NEAR(d.opacity, c.opacity, 1e-5) << c.t;
    EXPECT_NEAR(d.offset, c.offset, 1e-4) << c.t;
  }

  EXPECT_FLOAT_EQ(waiting_dot_alpha(0), 1);
  EXPECT_NEAR(waiting_dot_alpha(0.6), 0.35, 1e-6);
  EXPECT_FLOAT_EQ(waiting_dot_alpha(1.2), 1);

  struct Badge { double t; float scale, opacity, uncovered; };
  // The badge grows from 0.6 to 1.08 within 60 % of 0.42 s, at 0.252 s, then returns to 1. The
  // tick starts at 0.34 s, before that has ended, and takes 0.38 s. At 0.53 s it is halfway, and 1
  // − 0.5² = 0.75 of its 34 px are uncovered.
  const Badge badges[] = {
      {0, 0.6f, 0, 0},
      {0.252, 1.08f, 1, 0},
      {0.42, 1.0f, 1, float(34 * (1 - std::pow(1 - 0.08 / 0.38, 2)))},
      {0.53, 1.0f, 1, 34 * 0.75f},
      {0.72, 1.0f, 1, 34},
  };
  for (const auto& b : badges) {
    BadgeValues v = ready_badge(b.t);
    EXPECT_NEAR(v.scale, b.scale, 1e-5) << b.t;
    EXPECT_NEAR(v.opacity, b.opacity, 1e-5) << b.t;
    EXPECT_NEAR(v.uncovered, b.uncovered, 1e-4) << b.t;
  }
  BadgeValues mid = ready_badge(0.126);  // p = 0.3: halfway to the first key
  EXPECT_NEAR(mid.scale, 0.6 + 0.48 * (1 - 0.125), 1e-5);
  // Without a time there is nothing to animate, and the badge is drawn in its final state.
  BadgeValues rest = ready_badge(std::nullopt);
  EXPECT_EQ(rest.scale, 1);
  EXPECT_EQ(rest.uncovered, 34);
}

TEST(ScreenValues, CardAndRowMotion) {
  struct Case { double e; std::optional<double> leaving; ItemMotion want; };
  const auto smooth = [](double q) { return (3 - 2 * q) * q * q; };
  // Entering, the card's room opens over 0.26 s while its scale goes 0.55, 1.06, 0.975 and 1 at 0,
  // 45, 72 and 100 % of 0.48 s. Leaving, it first swells to 1.04 at 0.091 s and shrinks away by
  // 0.26 s. Then the room closes over another 0.26 s: at 0.39 s, halfway, 0.5³ = 0.125 of it is
  // left.
  const Case cards[] = {
      {0, {}, {0, 0.55f, 0, 0, false}},
      {0.13, {}, {float(1 - std::pow(0.5, 3)), float(0.55 + 0.51 * smooth(0.13 / 0.48 / 0.45)),
                  float(smooth(0.13 / 0.48 / 0.45)), 0, false}},
      {0.216, {}, {float(1 - std::pow(1 - 0.216 / 0.26, 3)), 1.06f, 1, 0, false}},
      {0.3456, {}, {1, 0.975f, 1, 0, false}},
      {0.48, {}, {1, 1, 1, 0, false}},
      {5, 0, {1, 1, 1, 0, false}},
      {5, 0.091, {1, 1.04f, 1, 0, false}},
      {5, 0.13, {1, float(1.04 - 0.44 * std::pow(0.15 / 0.65, 2)), float(1 - std::pow(0.15 / 0.65, 2)), 0, false}},
      {5, 0.26, {1, 0.6f, 0, 0, true}},
      {5, 0.39, {0.125f, 1, 0, 0, true}},
      {5, 0.52, {0, 1, 0, 0, true}},
  };
  for (const auto& c : cards) {
    ItemMotion m = card_motion(c.e, c.leaving);
    EXPECT_NEAR(m.presence, c.want.presence, 1e-5) << c.e << " " << c.leaving.value_or(-1);
    // A collapsed card is just a closing gap, so its scale and opacity have no meaning and are not
    // compared.
    if (!c.want.collapsed) {
      EXPECT_NEAR(m.scale, c.want.scale, 1e-5) << c.e << " " << c.leaving.value_or(-1);
      EXPECT_NEAR(m.opacity, c.want.opacity, 1e-5) << c.e << " " << c.leaving.value_or(-1);
    }
    EXPECT_EQ(m.collapsed, c.want.collapsed);
  }
  // Rows open their room over 0.22 s. Content waits 0.06 s and then appears over 0.3 s: at 0.21 s,
  // halfway, opacity is 1 − 0.5³ = 0.875 and the offset −6 × 0.125 = −0.75. On leaving, the gap
  // closes from 0.26 s to 0.48 s.
  const Case rows[] = {
      {0, {}, {0, 1, 0, -6, false}},
      {0.06, {}, {float(1 - std::pow(1 - 0.06 / 0.22, 3)), 1, 0, -6, false}},
      {0.21, {}, {float(1 - std::pow(1 - 0.21 / 0.22, 3)), 1, 0.875f, -0.75f, false}},
      {0.36, {}, {1, 1, 1, 0, false}},
      {5, 0.37, {0.125f, 1, 0, 0, true}},
      {5, 0.48, {0, 1, 0, 0, true}},
  };
  for (const auto& c : rows) {
    ItemMotion m = row_motion(c.e, c.leaving);
    EXPECT_NEAR(m.presence, c.want.presence, 1e-5) << c.e;
    EXPECT_NEAR(m.opacity, c.want.opacity, 1e-5) << c.e;
    EXPECT_NEAR(m.offset, c.want.offset, 1e-5) << c.e;
    EXPECT_EQ(m.collapsed, c.want.collapsed) << c.e;
  }

  EXPECT_FLOAT_EQ(live_dot_alpha(0), 1);
  EXPECT_NEAR(live_dot_alpha(0.8), 0.35, 1e-6);
  EXPECT_EQ(settings_icon_colour(0, false), gui::Color::hex(0xa39b94));
  EXPECT_EQ(settings_icon_colour(1, true).rgba8(), gui::Color::hex(0xffa05b).rgba8());
  EXPECT_EQ(settings_icon_colour(3, false).rgba8(), gui::Color::hex(0xffa05b).rgba8());  // clamped
}

}  // namespace
}  // namespace dc::ui

namespace dc::ui {
namespace {

TEST(ScreenImages, HandlesAreKeptByPictureIdAndLetOldPixelsGo) {
  const control::Image icon = fixture::picture(32, 32, 1);
  const gui::ImageHandle first = image_handle(icon);
  EXPECT_EQ(first.width(), 32);
  EXPECT_EQ(image_handle(icon).id(), first.id());  // drawn again: no copy
  // Kept pictures are bounded in bytes: the oldest go.
  std::weak_ptr<const std::vector<std::uint8_t>> oldest;
  {
    // The picture lives in this block alone, so after it the cache is the last possible owner of
    // the pixels and the weak pointer shows when it lets go.
    const control::Image big = fixture::picture(1024, 1024, 2);
    oldest = big.rgba;
    image_handle(big);
  }
  // Each picture is 1024 × 1024 × 4 bytes, 4 MiB, and needs an id of its own, or the kept handle
  // would be returned. Four more of them must push out the first.
  for (std::uint32_t i = 0; i < 4; ++i) image_handle(fixture::picture(1024, 1024, 3 + i));
  EXPECT_TRUE(oldest.expired());
  EXPECT_TRUE(image_handle(control::Image{}).empty());

  // A frame's buffer goes back to its producer once the next frame is drawn, however small it is.
  const control::Image preview = fixture::picture(480, 270, 10);
  // Just the id is kept. Holding the handle itself could keep the pixels alive and upset the count
  // at the end.
  const std::uint64_t preview_handle = frame_handle(preview, Frames::Preview).id();
  std::weak_ptr<const std::vector<std::uint8_t>> previous;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // About 0.77 MB a frame, so four of them stay below one of the big pictures above. A limit in
    // bytes would not release them this soon; replacing the frame does.
    const control::Image frame = fixture::picture(440, 440, 20 + i);
    const gui::ImageHandle h = frame_handle(frame, Frames::Vignette);
    EXPECT_EQ(frame_handle(frame, Frames::Vignette).id(), h.id());  // redrawn: no copy
    // By now the last round's frame and handle are destroyed and the new frame has been drawn, so
    // nothing may still hold the old buffer. The first round has no earlier frame to check.
    if (i > 0) EXPECT_TRUE(previous.expired()) << "frame " << i;
    previous = frame.rgba;
  }
  EXPECT_EQ(frame_handle(preview, Frames::Preview).id(), preview_handle);  // each picture keeps its own
  std::weak_ptr<const std::vector<std::uint8_t>> shown = preview.rgba;
  frame_handle(fixture::picture(480, 270, 30), Frames::Preview);
  EXPECT_EQ(shown.use_count(), 1);  // only the test's own copy is left
}

}  // namespace
}  // namespace dc::ui
