// Themes and named styles: status tables, clamping rules, the morphing and tone buttons.
#include <gtest/gtest.h>

#include "app/views/style.h"

namespace dc {
namespace {

using gui::ButtonStatus;
using gui::Color;
// Lets a test walk through the four button states, as the theme comparison at the end does.
constexpr ButtonStatus kAll[] = {ButtonStatus::Active, ButtonStatus::Hovered, ButtonStatus::Pressed, ButtonStatus::Disabled};

// Compares channel by channel with a tolerance of 1e-5, because the expected decimals are rounded
// to about six digits. Exact equality would fail on the last float bits.
void expect_color(Color got, Color want, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, 1e-5) << what;
  EXPECT_NEAR(got.g, want.g, 1e-5) << what;
  EXPECT_NEAR(got.b, want.b, 1e-5) << what;
  EXPECT_NEAR(got.a, want.a, 1e-5) << what;
}

// The reference outlives the pointer returned by this call, so main_theme has to keep the theme
// alive itself.
const gui::Theme& th() { return *ui::main_theme(); }

// The splash theme needs both conditions: the flag is true and the two numbers are equal. Changing
// either one, as in (false, 1, 1) or (true, 1, 2), selects the main theme.
TEST(Theme, StartupWindowIsSplashOnlyWhileTheStartupStateIsHeld) {
  EXPECT_EQ(ui::theme(true, 1, 1)->name, "Splash");
  EXPECT_EQ(ui::theme(false, 1, 1)->name, "Lumora Stream");
  EXPECT_EQ(ui::theme(true, 1, 2)->name, "Lumora Stream");
  // Compares the pointers and not the contents, so building an equal theme on each call would
  // fail.
  EXPECT_EQ(ui::theme(true, 1, 1), ui::splash_theme());  // one shared value
  EXPECT_EQ(ui::main_theme()->palette.background, Color::hex(0x141211));
  EXPECT_EQ(ui::splash_theme()->palette.background, Color(0, 0, 0, 0));
  EXPECT_EQ(ui::splash_theme()->palette.primary, Color::hex(0xfb7b28));
  EXPECT_EQ(ui::main_theme()->palette.danger, Color::hex(0xf0414a));
}

TEST(Style, PrimaryStatusTable) {
  struct Row {
    ButtonStatus s;
    Color bg, text;
  };
  // Hovering adds 0.08 to each colour channel and pressing subtracts 0.06, limited to 0..1. For
  // #fb7b28 the red 0.984314 would become 1.064 on hover and stops at 1.0; pressed, it is
  // 0.924314. Disabling keeps the colour and lowers the alpha.
  const Row rows[] = {
      {ButtonStatus::Active, Color::hex(0xfb7b28), Color::hex(0x1a0f08)},
      {ButtonStatus::Hovered, {1.0f, 0.562353f, 0.236863f, 1}, Color::hex(0x1a0f08)},
      {ButtonStatus::Pressed, {0.924314f, 0.422353f, 0.0968627f, 1}, Color::hex(0x1a0f08)},
      {ButtonStatus::Disabled, Color::hex(0xfb7b28, 0.35f), Color::hex(0x1a0f08, 0.6f)},
  };
  for (const auto& r : rows) {
    // The normal and small variants share the whole colour table and differ here in the radius
    // alone, so each row is checked against both.
    for (auto [style, radius] : {std::pair{style::primary_button(), 10.0f}, {style::primary_button_small(), 6.0f}}) {
      const auto l = style(th(), r.s);
      expect_color(*l.background, r.bg, "background");
      expect_color(l.text, r.text, "text");
      EXPECT_EQ(l.border.radius, radius);
      EXPECT_EQ(l.border.width, 0);
    }
  }
}

TEST(Style, ToneButtonTextRuleAndClamping) {
  const Color accent = Color::hex(0xfb7b28);
  // The dark text is reserved for a tone exactly equal to the accent. The loop below shows there
  // is no tolerance: an alpha of 0.99 or a blue channel 1e-6 higher already switches to white
  // text.
  EXPECT_EQ(style::tone_button(accent)(th(), ButtonStatus::Active).text, Color::hex(0x1a0f08));
  for (Color other : {accent.with_alpha(0.99f), Color{accent.r, accent.g, accent.b + 1e-6f, 1}, Color::hex(0x2fb67c)})
    EXPECT_EQ(style::tone_button(other)(th(), ButtonStatus::Active).text, Color::white());
  EXPECT_EQ(style::tone_button(Color::hex(0x2fb67c))(th(), ButtonStatus::Disabled).text, Color::white(0.6f));
  // The values are picked to hit both limits: red 0.95 + 0.08 stops at 1.0 on hover, and blue 0.03
  // - 0.06 stops at 0 when pressed. The alpha of 0.8 survives both changes.
  const Color tone{0.95f, 0.5f, 0.03f, 0.8f};
  expect_color(*style::tone_button(tone)(th(), ButtonStatus::Hovered).background, {1.0f, 0.58f, 0.11f, 0.8f}, "hovered");
  expect_color(*style::tone_button(tone)(th(), ButtonStatus::Pressed).background, {0.89f, 0.44f, 0.0f, 0.8f}, "pressed");
  // The disabled alpha replaces the tone's own and does not multiply it: 0.35, where 0.8 * 0.35
  // would give 0.28.
  expect_color(*style::tone_button(tone)(th(), ButtonStatus::Disabled).background, tone.with_alpha(0.35f), "disabled");
  EXPECT_EQ(style::tone_button(tone)(th(), ButtonStatus::Active).border.radius, 8);
}

TEST(Style, MorphButtonCornersAndDisabledAsActive) {
  // Colours for the u = 0 end: a is the text and b the border. At u = 1 neither shows, since the
  // primary colours have taken over.
  const Color a = Color::hex(0xf2efec), b = Color::hex(0x2a2623);
  // u = 0, v = 1: transparent with text A and border B, #2b2522 on hover.
  auto sec = style::morph_button(a, b, 0, 1, 1, 1);
  expect_color(*sec(th(), ButtonStatus::Active).background, Color(0, 0, 0, 0), "secondary rest");
  expect_color(*sec(th(), ButtonStatus::Hovered).background, Color::hex(0x2b2522), "secondary hover");
  expect_color(sec(th(), ButtonStatus::Active).text, a, "secondary text");
  expect_color(sec(th(), ButtonStatus::Active).border.color, b, "secondary border");
  // u = 1: the primary button with a border of its fill.
  auto pri = style::morph_button(a, b, 1, 1, 1, 1);
  // Disabled is left out on purpose: this button draws it like Active, whereas primary_button
  // fades it to 0.35, so the fills would not match.
  for (auto s : {ButtonStatus::Active, ButtonStatus::Hovered, ButtonStatus::Pressed}) {
    const auto l = pri(th(), s);
    // Takes the expected fill from primary_button itself, so a change to its hover or pressed
    // shade has to be carried over to the morphing button.
    expect_color(*l.background, *style::primary_button()(th(), s).background, "primary fill");
    expect_color(l.border.color, *l.background, "primary border");
    expect_color(l.text, Color::hex(0x1a0f08), "primary text");
    EXPECT_EQ(l.border.width, 1);
    EXPECT_EQ(l.border.radius, 9);
  }
  // v = 0: disabled look, no hover change.
  auto off = style::morph_button(a, b, 1, 0, 1, 1);
  EXPECT_EQ(off(th(), ButtonStatus::Hovered), off(th(), ButtonStatus::Active));
  EXPECT_NEAR(off(th(), ButtonStatus::Active).background->a, 0.35f, 1e-6);
  EXPECT_NEAR(off(th(), ButtonStatus::Active).text.a, 0.6f, 1e-6);
  // The faded text alpha depends on u: 0.5 at the secondary end against 0.6 at the primary end
  // above.
  EXPECT_NEAR(style::morph_button(a, b, 0, 0, 1, 1)(th(), ButtonStatus::Active).text.a, 0.5f, 1e-6);
  // Opacity and text opacity scale the alphas unclamped; u and v are clamped.
  const auto half = style::morph_button(a, b, 1, 1, 0.5f, 0.5f)(th(), ButtonStatus::Active);
  EXPECT_NEAR(half.background->a, 0.5f, 1e-6);
  EXPECT_NEAR(half.text.a, 0.25f, 1e-6);
  EXPECT_EQ(style::morph_button(a, b, 3, 7, 1, 1)(th(), ButtonStatus::Hovered), pri(th(), ButtonStatus::Hovered));
  // Disabled reads exactly as active at the same parameters.
  for (float u : {0.0f, 0.3f, 1.0f})
    for (float v : {0.0f, 0.6f, 1.0f}) {
      // The 0.9 and 0.8 factors keep both scalings active while the states are compared, at the
      // ends of u and v and at one point between.
      auto st = style::morph_button(a, b, u, v, 0.9f, 0.8f);
      EXPECT_EQ(st(th(), ButtonStatus::Disabled), st(th(), ButtonStatus::Active));
    }
}

TEST(Style, ListRowAndOptionButtons) {
  // The hover fill shows only while interactive and fade < 0.5; otherwise a transparent colour, never absent.
  expect_color(*style::list_row_button(0.25f, true)(th(), ButtonStatus::Hovered).background, Color::hex(0x1c1a18, 0.75f), "fill");
  // Each case breaks one condition for the fill: a fade exactly at the 0.5 boundary, a row that is
  // not interactive, and a status without hover. Above, a fade of 0.25 gave an alpha of 1 - 0.25 =
  // 0.75.
  for (auto [fade, interactive, status] : {std::tuple{0.5f, true, ButtonStatus::Hovered}, {0.0f, false, ButtonStatus::Pressed},
                                           {0.0f, true, ButtonStatus::Active}}) {
    const auto l = style::list_row_button(fade, interactive)(th(), status);
    // Asserted, because the next line dereferences the optional.
    ASSERT_TRUE(l.background.has_value());
    EXPECT_EQ(l.background->a, 0);
  }
  // A selected option shows no hover change; mix 1 makes the border transparent; the text mix is clamped.
  EXPECT_EQ(style::option_button(0.3f, true)(th(), ButtonStatus::Hovered), style::option_button(0.3f, true)(th(), ButtonStatus::Active));
  // The counterpart of the check above: the same mix does react to hovering when the option is not
  // selected.
  EXPECT_NE(style::option_button(0.3f, false)(th(), ButtonStatus::Hovered), style::option_button(0.3f, false)(th(), ButtonStatus::Active));
  EXPECT_EQ(style::option_button(1, false)(th(), ButtonStatus::Active).border.color.a, 0);
  // A mix of 2 gives the text colour of the far end and goes no further.
  EXPECT_EQ(style::option_button(2, false)(th(), ButtonStatus::Active).text, Color::hex(0xf2efec));
  // The border alpha is 1 - mix, so 1 gives 0 and 2 gives -1. The test pins this difference from
  // the clamped text.
  EXPECT_FLOAT_EQ(style::option_button(2, false)(th(), ButtonStatus::Active).border.color.a, -1);  // unclamped
  expect_color(style::option_button(0, false)(th(), ButtonStatus::Hovered).border.color, Color::hex(0x3a3431), "hover border");
}

TEST(Style, ClampedMixes) {
  // Values beyond either end must give the same look as the end itself, so an animation that
  // overshoots cannot produce a colour outside the range.
  EXPECT_EQ(style::select_card(5)(th(), ButtonStatus::Active), style::select_card(1)(th(), ButtonStatus::Active));
  EXPECT_EQ(style::select_card(-2)(th(), ButtonStatus::Hovered), style::select_card(0)(th(), ButtonStatus::Hovered));
  // The numbers equal 14% of #fb7b28 over #0f0e0d; for red, 0.14 * 0.984314 + 0.86 * 0.058824 =
  // 0.188392.
  expect_color(*style::select_card(1)(th(), ButtonStatus::Active).background, {0.188392f, 0.114745f, 0.0658039f, 1}, "select");
  EXPECT_EQ(style::selection_card(9)(th()), style::selection_card(1)(th()));
  expect_color(style::selection_card(1)(th()).border.color, Color::hex(0xfb7b28), "selection");
  // These two colours are the ends of the text mix, reached here from 4 and -1.
  EXPECT_EQ(style::segment_button(4)(th(), ButtonStatus::Active).text, Color::hex(0xf2efec));
  EXPECT_EQ(style::segment_button(-1)(th(), ButtonStatus::Active).text, Color::hex(0x8f8780));
}

TEST(Style, ButtonTableSpotChecks) {
  // One expected look. An empty bg means that the style sets no background at all, which is
  // distinct from a transparent colour.
  struct Row {
    const char* name;
    gui::ButtonStyle style;
    ButtonStatus status;
    std::optional<Color> bg;
    Color text;
    Color border;
    float width, radius;
  };
  const Color none(0, 0, 0, 0);
  // Some fills are blends worked out beforehand. The hovered primary pill is 85% of #fb7b28 over
  // #0f0e0d, so its red is 0.85 * 0.984314 + 0.15 * 0.058824 = 0.84549. The pressed secondary is
  // #2b2522 with 0.04 added to each channel. The disabled outline row passes text at alpha 0.9 and
  // expects 0.5, so that alpha is replaced and not multiplied.
  const Row rows[] = {
      {"secondary", style::secondary_button(), ButtonStatus::Pressed, Color{0.208627f, 0.185098f, 0.173333f, 1}, Color::hex(0xf2efec), none, 0, 6},
      {"pill primary", style::pill_button(true), ButtonStatus::Hovered, Color{0.84549f, 0.418235f, 0.14098f, 1}, Color::hex(0x0f0e0d), Color::hex(0xfb7b28), 1, 8},
      {"pill secondary", style::pill_button(false), ButtonStatus::Active, std::nullopt, Color::hex(0xf2ede8), Color::hex(0x2a2623), 1, 8},
      {"pill secondary hov", style::pill_button(false), ButtonStatus::Hovered, Color::white(0.06f), Color::hex(0xf2ede8), Color::hex(0x2a2623), 1, 8},
      {"icon", style::icon_button(), ButtonStatus::Active, std::nullopt, Color::black(), Color::hex(0x2a2623), 1, 9},
      {"danger disabled", style::danger_button(), ButtonStatus::Disabled, Color{0.209725f, 0.129412f, 0.12102f, 1}, Color::hex(0xf6a39a, 0.6f), Color{0.466667f, 0.2f, 0.190196f, 1}, 1, 8},
      {"outline disabled", style::outline_button(Color::hex(0xf2efec, 0.9f), Color::hex(0x2a2623)), ButtonStatus::Disabled, std::nullopt, Color::hex(0xf2efec, 0.5f), Color::hex(0x2a2623), 1, 9},
      {"quiet disabled", style::quiet_button(), ButtonStatus::Disabled, std::nullopt, Color::hex(0xa39b94, 0.4f), none, 0, 7},
      {"quiet hov", style::quiet_button(), ButtonStatus::Hovered, Color::hex(0x2b2522), Color::hex(0xf2efec), none, 0, 7},
      {"accent link", style::accent_link_button(), ButtonStatus::Active, std::nullopt, Color::hex(0xfb7b28), none, 0, 0},
      {"accent link disabled", style::accent_link_button(), ButtonStatus::Disabled, std::nullopt, Color::hex(0x8f8780, 0.4f), none, 0, 0},
      {"fading link", style::fading_link_button(0.25f), ButtonStatus::Hovered, std::nullopt, Color::hex(0xf2efec, 0.75f), none, 0, 0},
      {"muted link disabled", style::muted_link_button(), ButtonStatus::Disabled, std::nullopt, Color::hex(0x8f8780, 0.4f), none, 0, 0},
  };
  for (const auto& r : rows) {
    const auto l = r.style(th(), r.status);
    // Checks presence in both directions before the value is read; a mismatch ends the test at
    // that row.
    ASSERT_EQ(l.background.has_value(), r.bg.has_value()) << r.name;
    if (r.bg) expect_color(*l.background, *r.bg, r.name);
    expect_color(l.text, r.text, r.name);
    expect_color(l.border.color, r.border, r.name);
    EXPECT_EQ(l.border.width, r.width) << r.name;
    EXPECT_EQ(l.border.radius, r.radius) << r.name;
    // These two hold for every row, so they are checked here and take no column in the table.
    EXPECT_TRUE(l.snap) << r.name;
    EXPECT_EQ(l.shadow, gui::Shadow{}) << r.name;
  }
}

TEST(Style, ContainerTableSpotChecks) {
  const auto card = style::preview_card()(th());
  EXPECT_EQ(card.background, Color::hex(0x181614));
  EXPECT_EQ(card.shadow.color, Color::black(0.45f));
  EXPECT_EQ(card.shadow.offset, QPointF(0, 10));
  EXPECT_EQ(card.shadow.blur, 30);
  // No text colour is set, so the card leaves that choice to its surroundings.
  EXPECT_FALSE(card.text.has_value());
  // A single colour yields both parts: the fill at alpha 0.14 and the border at 0.5.
  const auto tb = style::tinted_box(Color::hex(0xf0414a))(th());
  EXPECT_EQ(tb.background, Color::hex(0xf0414a, 0.14f));
  EXPECT_EQ(tb.border, (gui::Border{Color::hex(0xf0414a, 0.5f), 1, 8}));
  // The radius is half the given size, which turns a square into a circle: 16 gives 8 here and 32
  // gives 16 for the avatar.
  EXPECT_EQ(style::dot(Color::hex(0xffffff), 16)(th()).border.radius, 8);
  EXPECT_EQ(style::avatar_disc(32)(th()).border.radius, 16);
  EXPECT_EQ(style::scrim(0.3f)(th()).background, Color::hex(0x0f0e0d, 0.3f));
  EXPECT_EQ(style::splash_frame()(th()).background, std::nullopt);
  EXPECT_EQ(style::accent_frame(0.5f)(th()).border.color, Color::hex(0xfb7b28, 0.5f));
  EXPECT_EQ(style::light_bar()(th()).border.radius, 1.5f);
  EXPECT_EQ(style::accent_text()(th()).color, Color::hex(0xff964b));
  // The second colour is the one used on hover; distinct values show which was picked.
  EXPECT_EQ(style::icon_tint(Color::hex(0x111111), Color::hex(0x222222))(th(), gui::SvgStatus::Hovered).fill, Color::hex(0x222222));
  // No style reads the theme: the splash theme gives the same looks.
  EXPECT_EQ(style::card()(*ui::splash_theme()), style::card()(th()));
  for (auto s : kAll) EXPECT_EQ(style::ghost_button()(*ui::splash_theme(), s), style::ghost_button()(th(), s));
}

}  // namespace
}  // namespace dc
