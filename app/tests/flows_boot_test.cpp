// Boot from data folders, the start-up batch, the main window's opening rule, size and saved position.
#include "app/control/boot.h"
#include "app/tests/control_fakes.h"
#include "app/tests/data_folder.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dc::control::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks how start-up state is built from saved files, what the first command batch holds, and how
// the main window is sized, placed, opened and saved. The boot cases go through boot_from, which
// writes the given files to a temporary folder and reads them back, so parsing is exercised as
// well as defaults. Window size and position are checked by calling functions on tables of saved
// values. The opening rule and the save on close instead send messages to a Fixture and look at
// the commands or recorded saves that result.
App boot_from(const std::map<std::string, std::string>& files) {
  // Must outlive read_boot_files. The return expression is evaluated in full before this folder is
  // destroyed.
  dc::testing::TempDataFolder data;
  for (const auto& [name, bytes] : files) data.write(name, bytes);
  return boot_state(read_boot_files(), Ports{}, nullptr);
}

TEST(FlowsBoot, FromDataFolders) {
  auto builtin_default = quality::resolve_preset(quality::builtin_table());
  {
    App app = boot_from({});
    EXPECT_EQ(app.selected_quality, builtin_default);
    EXPECT_FALSE(app.quality_chosen);
    EXPECT_TRUE(app.send_sound && app.use_gpu);
    EXPECT_TRUE(app.sound_switch.target() && app.gpu_switch.target());
    EXPECT_FALSE(app.codec_vp8);
    EXPECT_FALSE(app.session);
    EXPECT_FALSE(app.window_geometry);
    EXPECT_EQ(app.update_status, UpdateStatus{});
    EXPECT_EQ(app.preview_fps->load(), builtin_default.fps);
    WindowSettings w = main_window_settings(app.window_geometry);
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1180.f, 740.f));
    EXPECT_FALSE(w.x || w.maximized);
  }
  {
    // Both texts are cut-off JSON. Each file falls back to its own defaults, and boot still yields
    // a usable state.
    App app = boot_from({{"configuracoes.json", "{ isto não é json"}, {"qualidades.json", "[1,"}});
    EXPECT_EQ(app.settings, settings::Settings{});
    EXPECT_EQ(app.quality_table, quality::builtin_table());
  }
  auto presets = quality::presets(quality::builtin_table());
  ASSERT_GE(presets.size(), 2u);
  // Takes a preset that differs from the default, so that the next case cannot pass by falling
  // back. This needs at least two presets.
  const auto& other = presets.back() == builtin_default ? presets.front() : presets.back();
  {
    App app = boot_from({{"configuracoes.json", R"({"quality":")" + other.key() +
                                                    R"(","use_gpu":false,"codec":"vp8","send_sound":false})"}});
    EXPECT_EQ(app.selected_quality, other);
    EXPECT_TRUE(app.quality_chosen);
    EXPECT_FALSE(app.use_gpu || app.send_sound || app.codec_vp8);
    EXPECT_EQ(app.settings.codec, "vp8") << "kept in the file until the next save";
  }
  {
    // A key that matches no preset gives the default and does not count as a choice, so
    // quality_chosen stays false.
    App app = boot_from({{"configuracoes.json", R"({"quality":"4320p240"})"}});  // a stale key
    EXPECT_EQ(app.selected_quality, builtin_default);
    EXPECT_FALSE(app.quality_chosen);
  }
}

TEST(FlowsBoot, StartupBatch) {
  Fixture f;
  App app = boot_state(BootFiles{}, f.app.ports, nullptr);
  app.ports.updater = nullptr;
  EXPECT_EQ(describe(boot_command(app)).find("fetch_account"), std::string::npos);
  // A session is the only difference from the batch above, and it alone adds fetch_account.
  app.session = backend::Session{"t", {}};
  Command c = boot_command(app);
  auto actions = actions_of(c);
  ASSERT_FALSE(actions.empty());
  auto* open = std::get_if<action::OpenWindow>(actions[0]);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->window, app.startup_window);
  EXPECT_EQ(std::pair(open->settings.width, open->settings.height), std::pair(560.f, 380.f));
  EXPECT_TRUE(open->settings.transparent);
  EXPECT_FALSE(open->settings.decorations || open->settings.resizable);
  EXPECT_TRUE(find_task(c, "list_sources"));
  EXPECT_TRUE(find_task(c, "fetch_qualities"));
  EXPECT_TRUE(find_task(c, "fetch_account"));
}

class FakeDisplays : public Displays {
 public:
  double system_scale() const override { return scale; }
  // One 1920 by 1080 monitor at the origin. The comparisons are strict, so a rectangle that merely
  // touches an edge is off the monitor.
  bool monitor_at(const PixelRect& r) const override {
    asked.push_back(r);
    return r.right > 0 && r.left < 1920 && r.bottom > 0 && r.top < 1080;
  }
  double scale = 1.0;
  mutable std::vector<PixelRect> asked;
};

TEST(FlowsBoot, MainWindowSizeAndSavedPosition) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    settings::WindowGeometry saved;
    float width, height;
    std::optional<float> x, y;
    bool maximized;
  };
  // 800x500 is raised to the 960x600 minimum. A NaN width discards the valid height too, giving
  // 1180x740. At x 5000 the position is dropped but size and maximized stay. At y 1040 the title
  // strip covers 1040 to 1072 and still meets the monitor. At y -40 it ends at -8, so the position
  // is dropped although the window's body would show.
  std::vector<Case> cases = {
      {"small", {800, 500, 10.f, 20.f, false}, 960, 600, 10.f, 20.f, false},
      {"not a number", {kNaN, 700, std::nullopt, std::nullopt, false}, 1180, 740, std::nullopt, std::nullopt, false},
      {"monitor gone", {1200, 800, 5000.f, 200.f, true}, 1200, 800, std::nullopt, std::nullopt, true},
      {"x without y", {1200, 800, 100.f, std::nullopt, false}, 1200, 800, std::nullopt, std::nullopt, false},
      {"top strip on the monitor", {1000, 700, -900.f, 1040.f, false}, 1000, 700, -900.f, 1040.f, false},
      {"strip above the monitor", {1000, 700, 100.f, -40.f, false}, 1000, 700, std::nullopt, std::nullopt, false},
  };
  FakeDisplays displays;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowSettings w = main_window_settings(c.saved, &displays);
    EXPECT_EQ(w.width, c.width);
    EXPECT_EQ(w.height, c.height);
    EXPECT_EQ(w.x, c.x);
    EXPECT_EQ(w.y, c.y);
    EXPECT_EQ(w.maximized, c.maximized);
    EXPECT_EQ(w.min_width, 960);
    EXPECT_EQ(w.min_height, 600);
  }
  // The strip is 32 units high before scaling: 50 * 1.5 = 75 at the top and (50 + 32) * 1.5 = 123
  // at the bottom.
  EXPECT_EQ(title_strip(100, 50, 1000, 1.5), (PixelRect{150, 75, 1650, 123}));
  EXPECT_EQ(title_strip(100, 50, 1000, 0.5), (PixelRect{100, 50, 1100, 82})) << "scale at least 1";
  EXPECT_EQ(title_strip(-0.5f, 0.5f, kNaN, 1.0), (PixelRect{-1, 1, 0, 33})) << "half away from zero; NaN gives 0";
  // Values beyond the int range are clamped to its limits instead of overflowing in the
  // conversion.
  EXPECT_EQ(title_strip(3e9f, -3e9f, 0, 1.0).left, 2147483647);
  EXPECT_EQ(title_strip(3e9f, -3e9f, 0, 1.0).top, -2147483647 - 1);
}

TEST(FlowsBoot, MainWindowOpeningRule) {
  struct Case {
    const char* name;
    std::optional<milliseconds> up_to_date, listed;
    std::optional<milliseconds> opens;
  };
  // Opening needs an up-to-date result. A missing listing only delays it, to 6000 ms, while a
  // failed update leaves the window unopened for the whole run.
  std::vector<Case> cases = {
      {"listed at 1 s", milliseconds(500), milliseconds(1000), milliseconds(1600)},
      {"never listed", milliseconds(500), std::nullopt, milliseconds(6000)},
      {"update late", milliseconds(3000), milliseconds(100), milliseconds(3000)},
      {"update failed", std::nullopt, milliseconds(100), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Clears what the Fixture has already set up, so each case begins before any frame, listing or
    // update result.
    f.app.main_window.reset();
    f.app.update_status = UpdateStatus{};
    f.app.startup_first_frame.reset();
    f.app.startup_last_frame.reset();
    f.app.sources_listed_once = false;
    const Instant t0 = f.clock.now();
    std::optional<milliseconds> opened;
    // Steps of 100 ms, so the times in the table must be multiples of 100 to be matched. The 8000
    // ms end lies past the 6000 ms wait, and the loop stops at the first opening.
    for (milliseconds t{0}; t <= milliseconds(8000) && !opened; t += milliseconds(100)) {
      if (c.up_to_date && t == *c.up_to_date) f.send(msg::UpdaterProgress{UpdateStatus{UpdateStatus::Kind::UpToDate}});
      if (!c.up_to_date && t == milliseconds(200))
        f.send(msg::UpdaterProgress{UpdateStatus{UpdateStatus::Kind::Failed, 0, "sem rede"}});
      if (c.listed && t == *c.listed) f.send(msg::SourcesListed{std::make_shared<SourceLists>(f.lister->lists)});
      // The frame goes last in each step, so an event at the same time already counts. That is why
      // "update late" opens at 3000 and not 3100.
      Command cmd = f.send(msg::StartupFrame{t0 + t});
      for (const Action* a : actions_of(cmd))
        if (std::holds_alternative<action::OpenWindow>(*a)) opened = t;
    }
    EXPECT_EQ(opened, c.opens);
  }
}

TEST(FlowsBoot, GeometrySavedOnCloseOnlyWhenChanged) {
  Fixture f;
  f.app.settings.window = settings::WindowGeometry{1180, 740, 10.f, 20.f, false};
  f.app.window_geometry = f.app.settings.window;
  f.send(msg::CloseRequested{*f.app.main_window});
  EXPECT_TRUE(f.files->settings_saves.empty());
  Fixture g;
  g.app.settings.window = settings::WindowGeometry{1180, 740, 10.f, 20.f, false};
  g.app.window_geometry = g.app.settings.window;
  g.send(msg::WindowGeometryChanged{false, Moved{30, 40}});
  // This size belongs to the maximized window. Storing it would lose the 1180x740 to return to.
  g.send(msg::WindowGeometryChanged{true, Resized{3000, 2000}});
  EXPECT_TRUE(g.app.window_geometry->maximized);
  EXPECT_EQ(g.app.window_geometry->width, 1180) << "maximized: only the flag";
  g.send(msg::CloseRequested{*g.app.main_window});
  ASSERT_EQ(g.files->settings_saves.size(), 1u);
  EXPECT_EQ(g.files->settings_saves[0].window, (settings::WindowGeometry{1180, 740, 30.f, 40.f, true}));
}

}  // namespace
}  // namespace dc::control::testing
