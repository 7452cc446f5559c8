// The source listing, reselection by identity and the preview generations.
#include "app/control/sources.h"
#include "app/tests/control_fakes.h"

#include <gtest/gtest.h>

namespace dc::control::testing {
namespace {

using capture::CaptureError;
using capture::MonitorSource;
using capture::WindowSource;
using Monitors = capture::Result<std::vector<MonitorSource>>;
using Windows = capture::Result<std::vector<WindowSource>>;

std::vector<std::string> titles(const std::vector<SourceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title + " | " + r.subtitle);
  return out;
}

TEST(FlowsSources, ScreenRowsOrderAndLabels) {
  struct Case {
    const char* name;
    std::vector<MonitorSource> monitors;
    std::vector<std::string> rows;
    std::vector<std::uint32_t> ids;
  };
  std::vector<Case> cases = {
      {"second primary",
       {{"A", 10, 1280, 1024, false}, {"B", 20, 2560, 1440, true}},
       {"Tela 1 · principal | 2560×1440", "Tela 2 | 1280×1024"},
       {20, 10}},
      {"no primary",
       {{"A", 10, 1280, 1024, false}, {"B", 20, 1920, 1080, false}},
       {"Tela 1 | 1280×1024", "Tela 2 | 1920×1080"},
       {10, 20}},
      {"stable among the others",
       {{"A", 1, 800, 600, false}, {"B", 2, 800, 600, false}, {"C", 3, 800, 600, true}, {"D", 4, 800, 600, false}},
       {"Tela 1 · principal | 800×600", "Tela 2 | 800×600", "Tela 3 | 800×600", "Tela 4 | 800×600"},
       {3, 1, 2, 4}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceLists l = build_source_lists(Monitors(c.monitors), Windows(std::vector<WindowSource>{}), nullptr);
    EXPECT_EQ(titles(l.screens), c.rows);
    std::vector<std::uint32_t> ids;
    for (const auto& r : l.screens) ids.push_back(r.target.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_TRUE(l.errors.empty());
  }
}

TEST(FlowsSources, WindowRowsIconsAndFailures) {
  auto icon = std::make_shared<const capture::WindowIcon>(
      capture::WindowIcon{std::make_shared<const std::vector<std::uint8_t>>(16, 0xff), 2, 2});
  std::vector<WindowSource> windows = {{" Editor ", 11, "editor", 501}, {"Sem ícone", 12, "desconhecido", 0}};
  auto icon_of = [&](const WindowSource& w) { return w.hwnd == 11 ? icon : nullptr; };
  SourceLists a = build_source_lists(Monitors(std::vector<MonitorSource>{}), Windows(windows), icon_of);
  ASSERT_EQ(a.windows.size(), 2u);
  EXPECT_EQ(a.windows[0].title, " Editor ") << "not trimmed";
  EXPECT_EQ(a.windows[0].subtitle, "editor");
  EXPECT_EQ(a.window_sources, windows);
  ASSERT_TRUE(a.windows[0].icon);
  EXPECT_FALSE(a.windows[1].icon);
  // The same icon object gives the same image on the next listing.
  SourceLists b = build_source_lists(Monitors(std::vector<MonitorSource>{}), Windows(windows), icon_of);
  EXPECT_EQ(b.windows[0].icon->id, a.windows[0].icon->id);

  SourceLists both = build_source_lists(Monitors(CaptureError::system("falha ao listar monitores: x")),
                                        Windows(CaptureError::system("falha ao enumerar janelas: y")), nullptr);
  EXPECT_EQ(both.errors, (std::vector<std::string>{
                             "Não foi possível listar as telas: " + CaptureError::system("falha ao listar monitores: x").display(),
                             "Não foi possível listar as janelas: " + CaptureError::system("falha ao enumerar janelas: y").display()}));
  EXPECT_TRUE(both.screens.empty() && both.windows.empty());
}

TEST(FlowsSources, ListingErrorsWhileIdleOnlyAndReselectionByIdentity) {
  Fixture f;
  SourceLists next = f.lister->lists;
  next.screens[0].subtitle = "3840×2160";
  next.windows.erase(next.windows.begin());  // the chosen window closed
  next.window_sources.erase(next.window_sources.begin());
  next.errors = {"Não foi possível listar as janelas: falha do sistema: z"};
  f.send(msg::SourcesListed{std::make_shared<SourceLists>(next)});
  EXPECT_EQ(f.app.selected_screen->subtitle, "3840×2160");
  EXPECT_EQ(f.app.selected_window->target, capture::CaptureTarget::window(12));
  EXPECT_EQ(f.app.idle_notice, "Não foi possível listar as janelas: falha do sistema: z");

  Fixture g;
  g.go_live();
  g.send(msg::SourcesListed{std::make_shared<SourceLists>(next)});
  EXPECT_FALSE(g.app.idle_notice);
}

TEST(FlowsSources, FrameRateOnlyChangeKeepsTheCapture) {
  Fixture f;
  auto base = f.app.selected_quality;
  auto faster = base;
  faster.fps = base.fps == 60 ? 30 : 60;
  auto gen = f.app.preview_generation;
  Command c = f.send(msg::SelectQuality{faster});
  EXPECT_FALSE(find_task(c, "start_preview")) << describe(c);
  EXPECT_EQ(f.app.preview_generation, gen);
  EXPECT_EQ(f.app.preview_fps->load(), faster.fps);
  auto larger = base;
  larger.width += 2;
  c = f.send(msg::SelectQuality{larger});
  EXPECT_TRUE(find_task(c, "start_preview")) << describe(c);
  EXPECT_EQ(f.app.preview_generation, gen + 1);
}

}  // namespace
}  // namespace dc::control::testing
