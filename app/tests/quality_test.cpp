/*
 * Checks the quality table in memory and on disk: validation, lookups in the plan row, choosing
 * again after a table change, and the JSON cache file. Small builders make presets and rows, and
 * tables are then compared whole, so an unexpected change in a compared field fails the test.
 * Deserializing covers form and types, while validate_table covers ranges and repeats; load_cache
 * applies both in that order. The cache tests need a TempDataFolder in place before they touch the
 * file.
 */
#include "app/quality.h"
#include "app/stored_json.h"
#include "app/tests/data_folder.h"
#include "base/log.h"

#include <gtest/gtest.h>

namespace {

using dc::quality::PlanQualities;
using dc::quality::Quality;
using dc::quality::QualityTable;
using dc::testing::EnvVar;
using dc::testing::TempDataFolder;

// The default rate of 2000000 lies inside the accepted range, so a case that leaves it out is
// judged by size and frame rate alone. Comparisons include the rate and both quantiser limits.
Quality q(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint64_t rate = 2000000,
          std::optional<std::uint32_t> min_qp = std::nullopt, std::optional<std::uint32_t> max_qp = std::nullopt) {
  Quality out;
  out.width = w;
  out.height = h;
  out.fps = fps;
  out.max_bitrate = rate;
  out.min_qp = min_qp;
  out.max_qp = max_qp;
  return out;
}

// Leaves name, max_guests and p2p_min_pct at the type's own defaults, which the cache test below
// shows to be an empty text, 5 and 50.
PlanQualities row(std::string plan, std::vector<Quality> presets, std::string def = "") {
  PlanQualities r;
  r.plan = std::move(plan);
  r.qualities = std::move(presets);
  r.default_key = std::move(def);
  return r;
}

QualityTable table(std::vector<PlanQualities> rows) { return QualityTable{std::move(rows)}; }

TEST(QualityValidation, PresetTests) {
  struct Case {
    Quality preset;
    bool kept;
  };
  // Pairs on both sides of each limit: 120 frames pass and 121 do not, and the rate runs from
  // 100000 to 100000000 inclusive. Width and height must be even and not zero. 1080x1920 is even
  // and within 7680x4320, so it is refused for being taller than wide, while the square 2x2
  // passes.
  const Case cases[] = {
      {q(1920, 1081, 30), false}, {q(1080, 1920, 30), false}, {q(7682, 4320, 30), false},
      {q(7680, 4320, 30), true},  {q(1921, 1080, 30), false}, {q(0, 0, 30), false},
      {q(2, 0, 30), false},       {q(2, 2, 30), true},        {q(1280, 720, 0), false},
      {q(1280, 720, 121), false}, {q(1280, 720, 1), true},    {q(1280, 720, 120), true},
      {q(1280, 720, 30, 99999), false},    {q(1280, 720, 30, 100000001), false},
      {q(1280, 720, 30, 100000), true},    {q(1280, 720, 30, 100000000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preset.width << "x" << c.preset.height << "@" << c.preset.fps << " "
                                    << c.preset.max_bitrate);
    // Without a second valid preset, a refused case would leave the "free" row empty and the whole
    // table would be refused, hiding which preset was dropped. No case has its size and rate of 25
    // frames, so it cannot count as a repeat.
    Quality anchor = q(640, 360, 25);
    auto valid = dc::quality::validate_table(table({row("free", {c.preset, anchor})}));
    ASSERT_TRUE(valid);
    auto expected = c.kept ? std::vector<Quality>{c.preset, anchor} : std::vector<Quality>{anchor};
    EXPECT_EQ(valid->plans[0].qualities, expected);
  }
}

// Quantiser limits are repaired inside a preset, whereas a bad size, frame rate or bitrate drops
// the preset. The range test comes before the order test: 52/40 loses only the 52, but 30/20 are
// both in range and contradict each other, so both go. Equal limits such as 30/30 are allowed.
TEST(QualityValidation, QuantiserLimitsAndRepeats) {
  auto valid = dc::quality::validate_table(table({
      row("outro", {q(1280, 720, 30), q(1280, 720, 30, 3000000)}),
      row("free",
          {q(1280, 720, 30, 2000000, 52, 40), q(1280, 720, 60, 2000000, 30, 20), q(1920, 1080, 30, 2000000, 30, 30),
           q(854, 480, 30, 2000000, 10, 60), q(1280, 720, 30, 9000000), q(960, 720, 30), q(1280, 720, 0),
           q(1280, 720, 60)}),
  }));
  ASSERT_TRUE(valid);
  // Each row keeps its own record of repeats; the first of equal presets stays.
  EXPECT_EQ(valid->plans[0].qualities, (std::vector<Quality>{q(1280, 720, 30)}));
  // Repeats are judged by width, height and frame rate, not by bitrate or key. The 9000000 preset
  // is dropped as a second 1280x720 at 30, while 960x720 at 30 stays although its key is also
  // 720p30. The last 1280x720 at 60 repeats the one that lost its limits.
  EXPECT_EQ(valid->plans[1].qualities,
            (std::vector<Quality>{q(1280, 720, 30, 2000000, std::nullopt, 40), q(1280, 720, 60),
                                  q(1920, 1080, 30, 2000000, 30, 30), q(854, 480, 30, 2000000, 10, std::nullopt),
                                  q(960, 720, 30)}));
}

TEST(QualityValidation, TableRefusedWhole) {
  const std::string refusal = "sem configurações válidas no plano \"free\"";
  // Validity hangs on the "free" row alone: a good preset in another plan does not save the table,
  // and the plan name is matched with regard to case.
  const QualityTable cases[] = {
      table({}),
      table({row("outro", {q(1280, 720, 30)})}),
      table({row("free", {q(1280, 721, 30), q(0, 0, 30)}), row("outro", {q(1280, 720, 30)})}),
      // Only the first row of the plan counts.
      table({row("free", {}), row("free", {q(1280, 720, 30)})}),
      table({row("Free", {q(1280, 720, 30)})}),
  };
  for (const auto& t : cases) {
    auto valid = dc::quality::validate_table(t);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), refusal);
  }
  // Rows left empty elsewhere stay.
  auto valid = dc::quality::validate_table(table({row("outro", {q(1, 1, 30)}), row("free", {q(1280, 720, 30)})}));
  ASSERT_TRUE(valid);
  // The emptied row keeps its place, so indexes into plans mean the same before and after
  // validation.
  EXPECT_EQ(valid->plans.size(), 2u);
  EXPECT_TRUE(valid->plans[0].qualities.empty());
}

TEST(QualityTable, BuiltinTable) {
  auto t = dc::quality::builtin_table();
  ASSERT_EQ(t.plans.size(), 1u);
  const auto& r = t.plans[0];
  EXPECT_EQ(r.plan, dc::quality::kPlanInUse);
  EXPECT_EQ(r.default_key, "1080p30");
  EXPECT_EQ(r.max_guests, 10u);
  EXPECT_EQ(r.p2p_min_pct, 80u);
  std::vector<std::string> keys;
  // The limits 20 and 51 are both within the range that validation accepts. A server_bitrate of 0
  // is the value left out when the table is written.
  for (const auto& p : r.qualities) {
    keys.push_back(p.key());
    EXPECT_EQ(p.min_qp, 20u);
    EXPECT_EQ(p.max_qp, 51u);
    EXPECT_EQ(p.server_bitrate, 0u);
  }
  // A key is the height, the letter p and the frame rate; the width is not part of it. The indexes
  // 0, 3 and 5 used below depend on this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"480p30", "480p60", "720p30", "720p60", "1080p30", "1080p60"}));
  EXPECT_EQ(r.qualities[0], q(854, 480, 30, 1500000, 20, 51));
  EXPECT_EQ(r.qualities[3], q(1280, 720, 60, 4000000, 20, 51));
  EXPECT_EQ(r.qualities[5], q(1920, 1080, 60, 8000000, 20, 51));
  EXPECT_EQ(dc::quality::builtin_default_preset(), q(1920, 1080, 30, 5000000, 20, 51));
  EXPECT_EQ(dc::quality::plan_entry(t), 80u);
  EXPECT_TRUE(dc::quality::validate_table(t));
}

TEST(QualityTable, Lookups) {
  // The first "free" row is empty and the lookups pass over it to the next one. Validation differs
  // here, since it looks at the first row only and would refuse this table.
  auto t = table({row("outro", {q(640, 480, 30)}), row("free", {}),
                  row("free", {q(1280, 720, 30), q(960, 720, 30), q(1920, 1080, 60)}, "1080p60")});
  EXPECT_EQ(q(1280, 720, 30).key(), "720p30");
  EXPECT_EQ(dc::quality::resolve_preset(t), q(1920, 1080, 60));
  EXPECT_EQ(dc::quality::find_by_key(t, "720p30"), q(1280, 720, 30));
  EXPECT_EQ(dc::quality::find_by_key(t, "480p30"), std::nullopt);
  // The result has one entry for each preset of the row, but 960x720 shares the key 720p30 with
  // the preset before it. The first match for a key wins, so 1280x720 appears twice and 960x720
  // not at all.
  EXPECT_EQ(dc::quality::presets(t), (std::vector<Quality>{q(1280, 720, 30), q(1280, 720, 30), q(1920, 1080, 60)}));

  // An empty default and a default that names no preset end the same way, with the first preset of
  // the row.
  t.plans[2].default_key = "";
  EXPECT_EQ(dc::quality::resolve_preset(t), q(1280, 720, 30));
  t.plans[2].default_key = "2160p30";
  EXPECT_EQ(dc::quality::resolve_preset(t), q(1280, 720, 30));

  // The percentage is held within 1 to 100 when it is read: 0 gives 1 and 250 gives 100. The
  // stored field is not changed by this, which is why the cache can hold a 0.
  for (auto [pct, expected] : {std::pair{0u, 1u}, {250u, 100u}, {70u, 70u}, {100u, 100u}, {1u, 1u}}) {
    t.plans[2].p2p_min_pct = pct;
    EXPECT_EQ(dc::quality::plan_entry(t), expected);
  }

  // Without the row in use: the built-in table, except for the search by key.
  auto none = table({row("outro", {q(640, 480, 30)})});
  EXPECT_EQ(dc::quality::resolve_preset(none), dc::quality::builtin_default_preset());
  EXPECT_EQ(dc::quality::find_by_key(none, "1080p30"), std::nullopt);
  EXPECT_EQ(dc::quality::plan_entry(none), 80u);
  EXPECT_EQ(dc::quality::presets(none), dc::quality::builtin_table().plans[0].qualities);
}

TEST(QualityTable, SelectionAfterANewTable) {
  auto t = table({row("free", {q(1280, 720, 30, 3000000), q(1920, 1080, 30)}, "1080p30")});
  Quality mine = q(1280, 720, 30);
  // With true the old choice is looked up by key, and the new table's version is returned: 720p30
  // now carries 3000000 instead of 2000000. With false, or when the key is gone as for 480p60, the
  // row's default is taken.
  EXPECT_EQ(dc::quality::reselect(t, mine, true), q(1280, 720, 30, 3000000));
  EXPECT_EQ(dc::quality::reselect(t, mine, false), q(1920, 1080, 30));
  EXPECT_EQ(dc::quality::reselect(t, q(854, 480, 60), true), q(1920, 1080, 30));
  // The same search by key, but with the third argument as the way out instead of the row's
  // default. That argument comes back untouched: its rate stays 1 although the table has its own
  // 1080p30.
  EXPECT_EQ(dc::quality::repending(t, mine, q(1, 1, 1)), q(1280, 720, 30, 3000000));
  EXPECT_EQ(dc::quality::repending(t, q(854, 480, 60), q(1920, 1080, 30, 1)), q(1920, 1080, 30, 1));
}

// Fixes the file format to the byte, including two-space indents, key order and the lack of a
// final line break. A change in the writer that still reads back correctly fails here too.
TEST(QualityCache, WrittenByteExactAndReadBack) {
  TempDataFolder data;
  Quality with_all = q(1280, 720, 30, 2500000, 20, 51);
  // An absent quantiser limit and a server_bitrate of 0 are left out of the file, so the three
  // presets cover all keys present, both limits absent, and only the upper limit present. Zero is
  // not left out everywhere: p2p_min_pct 0 is written.
  with_all.server_bitrate = 1200000;
  PlanQualities r = row("free", {with_all, q(854, 480, 30, 1500000), q(960, 540, 30, 1000000, std::nullopt, 40)},
                        "720p30");
  r.name = "Plano \"pró\"";
  r.max_guests = 3;
  r.p2p_min_pct = 0;
  auto t = table({r, row("vazio", {})});
  ASSERT_TRUE(dc::quality::save_cache(t));
  const std::string expected = R"({
  "plans": [
    {
      "plan": "free",
      "name": "Plano \"pró\"",
      "default": "720p30",
      "qualities": [
        {
          "width": 1280,
          "height": 720,
          "fps": 30,
          "max_bitrate": 2500000,
          "min_qp": 20,
          "max_qp": 51,
          "server_bitrate": 1200000
        },
        {
          "width": 854,
          "height": 480,
          "fps": 30,
          "max_bitrate": 1500000
        },
        {
          "width": 960,
          "height": 540,
          "fps": 30,
          "max_bitrate": 1000000,
          "max_qp": 40
        }
      ],
      "max_guests": 3,
      "p2p_min_pct": 0
    },
    {
      "plan": "vazio",
      "name": "",
      "default": "",
      "qualities": [],
      "max_guests": 5,
      "p2p_min_pct": 50
    }
  ]
})";
  EXPECT_EQ(data.read("qualidades.json"), expected);
  // Reading back must be silent as well as equal. The presets of this table are valid already, so
  // the validation inside load_cache changes nothing.
  dc::log::Capture logs;
  EXPECT_EQ(dc::quality::load_cache(), t);
  EXPECT_TRUE(logs.records().empty());
  auto again = dc::quality::QualityTable::deserialize(expected);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, t);

  // Saving does not validate. A table without rows is written as it is, though validate_table
  // would refuse it.
  ASSERT_TRUE(dc::quality::save_cache(table({})));
  EXPECT_EQ(data.read("qualidades.json"), "{\n  \"plans\": []\n}");
}

TEST(QualityCache, Reading) {
  // Defaults of absent keys; null quantiser limits; unknown keys at every level.
  auto read = QualityTable::deserialize(R"( {"x": 1, "plans": [{"plan": "free", "qualities": [
      {"width": 2, "height": 2, "fps": 1, "max_bitrate": 100000, "min_qp": null, "max_qp": null, "y": [{}]}]}]} )");
  ASSERT_TRUE(read) << read.error();
  const auto& t = *read;
  ASSERT_EQ(t.plans.size(), 1u);
  EXPECT_EQ(t.plans[0].max_guests, 5u);
  EXPECT_EQ(t.plans[0].p2p_min_pct, 50u);
  EXPECT_EQ(t.plans[0].name, "");
  EXPECT_EQ(t.plans[0].qualities, (std::vector<Quality>{q(2, 2, 1, 100000)}));

  // Pairs of a text and a fragment its failure must contain. Null stands for absence only in the
  // quantiser limits; for server_bitrate and max_guests it is a type error. Integers must fit u32
  // and be written as integers, so 4294967296, one above the maximum, and 2.0 are both refused.
  const std::pair<const char*, const char*> bad[] = {
      {"[]", "expected struct QualityTable"},
      {R"({"plans": [1]})", "expected struct PlanQualities"},
      {R"({"plans": [{"plan": "p", "qualities": ["x"]}]})", "expected struct Quality"},
      {R"({"plans": [{"plan": "p"}]})", "missing field `qualities`"},
      {R"({"plans": [{"qualities": []}]})", "missing field `plan`"},
      {R"({})", "missing field `plans`"},
      {R"({"plans": null})", "sequence"},
      {R"({"plans": [{"plan": "p", "qualities": [{"width": 2, "height": 2, "fps": 1}]}]})", "missing field `max_bitrate`"},
      {R"({"plans": [{"plan": "p", "qualities": [{"width": 2, "height": 2, "fps": 1, "max_bitrate": 1, "server_bitrate": null}]}]})",
       "invalid type: null"},
      {R"({"plans": [{"plan": "p", "qualities": [{"width": -2, "height": 2, "fps": 1, "max_bitrate": 1}]}]})",
       "invalid value: integer `-2`, expected u32"},
      {R"({"plans": [{"plan": "p", "qualities": [{"width": 4294967296, "height": 2, "fps": 1, "max_bitrate": 1}]}]})",
       "expected u32"},
      {R"({"plans": [{"plan": "p", "qualities": [{"width": 2.0, "height": 2, "fps": 1, "max_bitrate": 1}]}]})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"plans": [{"plan": "p", "max_guests": null, "qualities": []}]})", "invalid type: null, expected u32"},
      {R"({"plans": [{"plan": "p", "plan": "p", "qualities": []}]})", "duplicate field `plan`"},
      {R"({"plans": []} [])", "trailing characters"},
  };
  for (const auto& [text, fault] : bad) {
    SCOPED_TRACE(text);
    auto read = QualityTable::deserialize(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(fault), std::string::npos) << read.error();
  }
}

TEST(QualityCache, LoadWarningsAndMissingFolder) {
  {
    // The inner block ends the lives of the folder and the log capture before the environment
    // variables are removed below.
    TempDataFolder data;
    dc::log::Capture logs;
    EXPECT_EQ(dc::quality::load_cache(), std::nullopt);  // no file: no warning
    EXPECT_TRUE(logs.records().empty());

    data.write("qualidades.json", "{\"plans\": [}");
    EXPECT_EQ(dc::quality::load_cache(), std::nullopt);
    // This text is well formed, but 3x3 has odd sides. The only preset falls, the "free" row is
    // empty and the table is refused after reading, with a different warning from the malformed
    // text above.
    data.write("qualidades.json", R"({"plans": [{"plan": "free", "qualities": [{"width": 3, "height": 3, "fps": 30, "max_bitrate": 200000}]}]})");
    EXPECT_EQ(dc::quality::load_cache(), std::nullopt);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "app::quality");
    EXPECT_EQ(records[0].level, dc::log::Level::Warn);
    // Only the opening is compared, because the parser's own description follows it. The second
    // warning ends with the exact refusal from validate_table and can be compared whole.
    EXPECT_TRUE(records[0].message.starts_with("cache da tabela de qualidade ilegível: ")) << records[0].message;
    EXPECT_EQ(records[1].message, "cache da tabela de qualidade ignorado: sem configurações válidas no plano \"free\"");

    // The validated form is what load gives.
    data.write("qualidades.json", R"({"plans": [{"plan": "free", "qualities": [
      {"width": 2, "height": 2, "fps": 30, "max_bitrate": 200000, "min_qp": 60, "max_qp": 50},
      {"width": 2, "height": 2, "fps": 30, "max_bitrate": 300000}]}]})");
    auto cached = dc::quality::load_cache();
    ASSERT_TRUE(cached);
    // The out-of-range 60 is gone and 50 stays. The second preset has the same size and frame
    // rate, so it is dropped as a repeat despite its higher bitrate.
    EXPECT_EQ(cached->plans[0].qualities, (std::vector<Quality>{q(2, 2, 30, 200000, std::nullopt, 50)}));
  }
  // With none of the three variables set there is no data folder to work out. Loading then gives
  // nothing, as it does for a missing file, but saving reports an error because the table was not
  // kept.
  EnvVar a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_EQ(dc::quality::load_cache(), std::nullopt);
  auto saved = dc::quality::save_cache(dc::quality::builtin_table());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "pasta de dados desconhecida");
}

TEST(QualityCache, SaveFailureGivesTheSystemError) {
  TempDataFolder data;
  // A directory with the cache file's name makes the write fail even for a user with full rights,
  // which a read-only file would not ensure.
  std::filesystem::create_directories(data.file("qualidades.json"));
  auto saved = dc::quality::save_cache(dc::quality::builtin_table());
  ASSERT_FALSE(saved);
  // The expected text is taken from the standard library, so the test does not fix the system's
  // wording.
  EXPECT_EQ(saved.error(), std::make_error_code(std::errc::is_a_directory).message());
}

}  // namespace
