/*
 * Checks how settings go to configuracoes.json and back, and how the folder and the file itself
 * are made. Disk tests work in a TempDataFolder, put a file there by hand or through save, then
 * look at the raw text, the result of load, or both. A log capture tells apart the silent
 * outcomes, such as a missing file, from those that must warn. The table tests that use the disk
 * make a new folder for each case, so a file left by one cannot affect the next. The float tests
 * call the JSON helpers directly, because the exact text and the 32-bit range decide whether a
 * saved window can be read again.
 */
#include "app/settings.h"
#include "app/stored_json.h"
#include "app/tests/data_folder.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

namespace {

using dc::settings::Settings;
using dc::settings::WindowGeometry;
using dc::testing::EnvVar;
using dc::testing::TempDataFolder;
namespace fs = std::filesystem;

// A failed stat is reported but does not stop the test. The zeroed struct then gives mode 0, which
// also fails the comparisons with 0600 and 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Pins the whole text: two-space indent, fixed key order, unset values written as null rather than
// left out, and no newline at the end.
TEST(SettingsFile, WrittenByteExact) {
  struct Case {
    const char* name;
    Settings settings;
    std::string text;
  };
  Settings full;
  full.quality = "720p30";
  full.use_gpu = false;
  full.codec = "vp8";
  full.send_sound = true;
  full.window = WindowGeometry{1180, 740, -8.5f, std::nullopt, true};
  Settings odd;
  odd.quality = "a\"b\\c\n\x01ção";
  odd.window = WindowGeometry{0.1f, 1e-7f, 16777216.0f, -0.0f, false};
  Settings nan_pos;
  // JSON has no NaN or infinity. A position may be null, so both coordinates are written that way
  // and read back as unset.
  nan_pos.window = WindowGeometry{800, 600, std::numeric_limits<float>::quiet_NaN(), INFINITY, false};
  Settings nan_size;
  nan_size.use_gpu = true;
  // Width and height are required numbers and a null there is refused on reading, so one bad size
  // drops the window while use_gpu is still saved.
  nan_size.window = WindowGeometry{std::numeric_limits<float>::quiet_NaN(), 600, 1, 2, false};
  const Case cases[] = {
      {"unset", Settings{},
       "{\n  \"quality\": null,\n  \"use_gpu\": null,\n  \"codec\": null,\n  \"send_sound\": null,\n  \"window\": null\n}"},
      {"full", full,
       "{\n  \"quality\": \"720p30\",\n  \"use_gpu\": false,\n  \"codec\": \"vp8\",\n  \"send_sound\": true,\n"
       "  \"window\": {\n    \"width\": 1180.0,\n    \"height\": 740.0,\n    \"x\": -8.5,\n    \"y\": null,\n"
       "    \"maximized\": true\n  }\n}"},
      {"escapes and float forms", odd,
       "{\n  \"quality\": \"a\\\"b\\\\c\\n\\u0001ção\",\n  \"use_gpu\": null,\n  \"codec\": null,\n  \"send_sound\": null,\n"
       "  \"window\": {\n    \"width\": 0.1,\n    \"height\": 1e-7,\n    \"x\": 16777216.0,\n    \"y\": -0.0,\n"
       "    \"maximized\": false\n  }\n}"},
      {"non-finite position", nan_pos,
       "{\n  \"quality\": null,\n  \"use_gpu\": null,\n  \"codec\": null,\n  \"send_sound\": null,\n"
       "  \"window\": {\n    \"width\": 800.0,\n    \"height\": 600.0,\n    \"x\": null,\n    \"y\": null,\n"
       "    \"maximized\": false\n  }\n}"},
      // A size that would not read back leaves the window unset instead of spoiling the whole file.
      {"non-finite size", nan_size,
       "{\n  \"quality\": null,\n  \"use_gpu\": true,\n  \"codec\": null,\n  \"send_sound\": null,\n  \"window\": null\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataFolder data;
    dc::settings::save(c.settings);
    EXPECT_EQ(data.read("configuracoes.json"), c.text);
    Settings back = dc::settings::load();
    // Compared as text because the NaN position comes back as unset, so the two records differ
    // although they write the same file.
    EXPECT_EQ(dc::settings::to_json(back), c.text);
  }
}

// Covers the switch between plain and exponent form: 1e12 is written out in full and 1e13 is not,
// 1e-6 is plain and 1e-7 is not. Plain whole numbers keep a ".0", and the digits are the few
// needed to get the same float back, so 0.1f gives "0.1".
TEST(SettingsFile, FloatForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1180, "1180.0"},          {-8.5f, "-8.5"},           {0.1f, "0.1"},
      {1e6f, "1000000.0"},       {1e12f, "1000000000000.0"}, {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},       {123456.79f, "123456.79"},  {0.0001f, "0.0001"},
      {1.25e-6f, "0.00000125"},  {1e-6f, "0.000001"},       {1e-7f, "1e-7"},
      {-2.5e-7f, "-2.5e-7"},     {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"},
      {0.0f, "0.0"},             {-0.0f, "-0.0"},           {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) {
    // The text check is the one that pins the sign of -0.0, since the value comparison below
    // treats it as equal to 0.0.
    EXPECT_EQ(dc::json::f32_text(c.value), c.text) << c.text;
    // Each form reads back to the same 32-bit value.
    EXPECT_EQ(dc::json::as_f32(dc::json::parse(c.text)), c.value) << c.text;
  }
}

TEST(SettingsFile, LargestFloatsStillRead) {
  // Up to half a step above the largest float the value rounds down to it.
  for (const char* text : {"3.4028235e38", "3.40282356e38", "-3.40282356e38"}) {
    // The largest float is about 3.40282347e38 and half a step more is about 3.40282357e38. So
    // 3.40282356e38 still rounds down to it, while 3.4028236e38 in the next loop is past the
    // limit.
    const float f = dc::json::as_f32(dc::json::parse(text));
    EXPECT_EQ(std::fabs(f), std::numeric_limits<float>::max()) << text;
  }
  // The last two values fit a double, so the range must be checked against the 32-bit type;
  // otherwise the conversion could give infinity.
  for (const char* text : {"3.4028236e38", "1.5e39", "-1e300"}) {
    EXPECT_THROW(dc::json::as_f32(dc::json::parse(text)), dc::json::Error) << text;
  }
}

TEST(SettingsFile, FullRecordReadsBack) {
  TempDataFolder data;
  Settings s;
  s.quality = "1080p60";
  s.use_gpu = true;
  s.codec = "h264";
  s.send_sound = false;
  s.window = WindowGeometry{1181.25f, 740, 3.0e5f, -20, false};
  dc::settings::save(s);
  EXPECT_EQ(dc::settings::load(), s);
}

// A missing key means the same as null, and a missing "maximized" means false. Unknown keys are
// skipped at both levels, whatever they hold, key order is free, and integers or exponents serve
// as floats: 2e1 reads as 20.
TEST(SettingsFile, ReadingValidFiles) {
  struct Case {
    const char* text;
    Settings expected;
  };
  Settings only_window;
  only_window.window = WindowGeometry{1180, 740, std::nullopt, std::nullopt, false};
  Settings some;
  some.quality = "720p30";
  some.send_sound = false;
  some.window = WindowGeometry{10.5f, 20, 3, std::nullopt, true};
  const Case cases[] = {
      {R"({"window": {"width": 1180, "height": 740}})", only_window},
      {"  {}  \r\n\t", Settings{}},
      {R"({"quality": null, "use_gpu": null, "codec": null, "send_sound": null, "window": null})", Settings{}},
      {R"({"extra": {"deep": [1, {"x": null}]}, "quality": "720p30", "send_sound": false,
          "window": {"y": null, "width": 10.5, "height": 2e1, "x": 3, "maximized": true, "other": "x"}})",
       some},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDataFolder data;
    data.write("configuracoes.json", c.text);
    dc::log::Capture logs;
    EXPECT_EQ(dc::settings::load(), c.expected);
    EXPECT_TRUE(logs.records().empty());
  }
}

// The columns count from 1 and point at the character where the fault shows. In the case without
// height, column 47 is the brace that closes the window object; in the trailing "x" case, column
// 23 is the x itself.
TEST(SettingsFile, UnreadableFileWarnsAndGivesDefaults) {
  struct Case {
    const char* text;
    const char* fault;  // part of the reader's description
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"[]", "expected struct Settings"},
      {R"({"quality": "720p30", "window": {"width": 1180}})", "missing field `height` at line 1 column 47"},
      {R"({"use_gpu": "sim"})", "invalid type: string \"sim\", expected a boolean"},
      {R"({"use_gpu": true, "use_gpu": true})", "duplicate field `use_gpu`"},
      {R"({"window": {"width": null, "height": 1}})", "invalid type: null, expected f32"},
      {R"({"window": {"width": 1, "height": 1, "maximized": null}})", "expected a boolean"},
      {R"({"window": true})", "invalid type: boolean `true`, expected struct WindowGeometry"},
      {R"({"quality": "720p30"} x)", "trailing characters at line 1 column 23"},
      {R"({"quality": "720p30"} {})", "trailing characters"},
      {"{\"quality\": \"\xff\"}", "invalid unicode code point"},
      {R"({"quality": 720})", "invalid type: integer `720`, expected a string"},
      // Beyond the range of a 32-bit float: not read as infinity (the next save would lose the window).
      {R"({"quality": "720p30", "window": {"width": 1.5e39, "height": 740}})", "number out of range at line 1 column"},
      {R"({"window": {"width": 1180, "height": -3.4028236e38}})", "number out of range"},
      {R"({"window": {"width": 1180, "height": 740, "x": 1e999}})", "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDataFolder data;
    data.write("configuracoes.json", c.text);
    dc::log::Capture logs;
    // One fault discards the whole file: the valid quality "720p30" placed before a bad window is
    // not kept either.
    EXPECT_EQ(dc::settings::load(), Settings{});
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, dc::log::Level::Warn);
    EXPECT_EQ(records[0].target, "app::settings");
    EXPECT_TRUE(records[0].message.starts_with("configurações ilegíveis, usando os padrões: ")) << records[0].message;
    EXPECT_NE(records[0].message.find(c.fault), std::string::npos) << records[0].message;
  }
}

TEST(SettingsFile, MissingFileAndLeftoverTemporary) {
  TempDataFolder data;
  dc::log::Capture logs;
  EXPECT_EQ(dc::settings::load(), Settings{});
  // load must ignore the temporary name: garbage there neither warns nor changes the defaults. The
  // save that follows has to succeed despite the leftover and leave no temporary behind.
  data.write("configuracoes.json.tmp", "{garbage");
  EXPECT_EQ(dc::settings::load(), Settings{});
  EXPECT_TRUE(logs.records().empty());
  Settings s;
  s.codec = "h264";
  dc::settings::save(s);
  EXPECT_FALSE(fs::exists(data.file("configuracoes.json.tmp")));
  EXPECT_EQ(dc::settings::load(), s);
}

// APPDATA wins over XDG_CONFIG_HOME, which wins over HOME with ".config" added. An empty variable
// counts as unset: in the second case APPDATA is "" and the folder comes from /x/cfg.
TEST(DataFolder, ChosenFromTheEnvironment) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/a/roaming", "/x", "/h", "/a/roaming/desk-cast"},
      {"", "/x/cfg", "/h", "/x/cfg/desk-cast"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/desk-cast"},
      {std::nullopt, "", "/home/u", "/home/u/.config/desk-cast"},
      {"", "", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar a("APPDATA", c.appdata), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto dir = dc::settings::data_dir();
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.expected);
  }
}

TEST(DataFolder, WithoutOneNothingIsReadOrWritten) {
  TempDataFolder data;
  // With these values data_dir() gives nothing, as in the last table rows above. Both save and
  // load must then do nothing, without a warning, and the folder must not appear.
  EnvVar a("APPDATA", ""), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
  dc::log::Capture logs;
  Settings s;
  s.quality = "720p30";
  dc::settings::save(s);
  EXPECT_EQ(dc::settings::load(), Settings{});
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(fs::exists(data.dir()));
}

TEST(AtomicSave, CreatesPrivateFoldersAndFiles) {
  TempDataFolder data;
  fs::path target = data.root() / "a" / "b" / "file.json";
  // write_atomic returns an error code that is false on success, hence ASSERT_FALSE. It also has
  // to create both missing parent folders.
  ASSERT_FALSE(dc::settings::write_atomic(target, "um"));
  EXPECT_EQ(mode_of(data.root() / "a"), 0700u);
  EXPECT_EQ(mode_of(data.root() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(data.root() / "a" / "b" / "file.json.tmp"));
  // A wider leftover temporary file does not make the new file readable by others.
  {
    std::ofstream(data.root() / "a" / "b" / "file.json.tmp") << "old";
  }
  // If the leftover were reused with its 0777 mode, the finished file would take that mode along.
  // The second write also shows that existing content is replaced in full.
  fs::permissions(data.root() / "a" / "b" / "file.json.tmp", fs::perms::all);
  ASSERT_FALSE(dc::settings::write_atomic(target, "dois"));
  EXPECT_EQ(mode_of(target), 0600u);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dois");
}

TEST(AtomicSave, UnwritableTargetWarnsAndKeepsWhatIsOnDisk) {
  TempDataFolder data;
  // A folder that is not empty stands where the file should go, so the file cannot replace it.
  fs::create_directories(data.file("configuracoes.json") / "inner");
  {
    std::ofstream(data.file("configuracoes.json") / "inner" / "keep") << "precioso";
  }
  dc::log::Capture logs;
  Settings s;
  s.quality = "480p30";
  dc::settings::save(s);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, dc::log::Level::Warn);
  EXPECT_EQ(records[0].target, "app::settings");
  // The system's own text for the error is used instead of a literal.
  EXPECT_EQ(records[0].message, "não foi possível guardar as configurações: " +
                                    std::make_error_code(std::errc::is_a_directory).message());
  std::ifstream in(data.file("configuracoes.json") / "inner" / "keep");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precioso");

  // A failed save leaves an existing file as it was.
  fs::remove_all(data.file("configuracoes.json"));
  Settings before;
  before.codec = "vp8";
  dc::settings::save(before);
  // Here the folder blocks the temporary name instead, so the save fails before it reaches the
  // real file and "vp8" is still what loads.
  fs::create_directories(data.file("configuracoes.json.tmp"));
  dc::settings::save(s);
  EXPECT_EQ(dc::settings::load(), before);
}

// A regular file takes the place of the parent folder, so x.json cannot be made inside it. The
// failure has to come back as an error code, not as an exception.
TEST(AtomicSave, FolderInPlaceOfTheDataFolderIsAnError) {
  TempDataFolder data;
  {
    std::ofstream(data.dir()) << "not a folder";
  }
  auto ec = dc::settings::write_atomic(data.file("x.json"), "{}");
  EXPECT_TRUE(ec);
}

}  // namespace
