// The intro animation as rlottie draws it: its properties, markers, matted layers and straight RGBA output.
#include "app/lottie/pool.h"
#include "app/vignette/vignette.h"

#include <QImage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Falls back to the current directory, which then has to be the top of the source tree.
std::string source_dir() {
  const char* d = std::getenv("DC_SOURCE_DIR");
  return d ? d : ".";
}

struct Rgba {
  int r, g, b, a;
};
Rgba pixel(const std::vector<std::uint8_t>& bytes, std::uint32_t size, int x, int y) {
  std::size_t i = (std::size_t(y) * size + x) * 4;
  return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
}
void expect_near(Rgba got, Rgba want, int tolerance, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
  EXPECT_NEAR(got.a, want.a, tolerance) << what;
}

TEST(IntroAnimation, HasTheCanvasRateFramesLayersAndMarkers) {
  json doc = json::parse(vignette::animation());
  EXPECT_EQ(doc["v"], "5.7.4");
  EXPECT_EQ(doc["fr"], 60);
  EXPECT_EQ(doc["ip"], 0);
  EXPECT_EQ(doc["op"], 156);
  EXPECT_EQ(doc["w"], 512);
  EXPECT_EQ(doc["h"], 512);
  EXPECT_EQ(doc["nm"], "Lumora Stream - vinheta");
  EXPECT_TRUE(doc["assets"].empty());

  std::vector<std::string> names;
  // Layers name their parent by its ind. The map is filled completely before the second loop, as a
  // child can come before its parent: headset is listed ahead of head-rig.
  std::map<int, std::string> by_index;
  for (const auto& l : doc["layers"]) {
    names.push_back(l["nm"]);
    by_index[l["ind"]] = l["nm"];
    EXPECT_EQ(l["ip"], 0);
    EXPECT_EQ(l["op"], 156);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"headset", "eyes-fade-matte", "eyes", "head-fade-matte", "head", "head-rig",
                                              "live-ring", "live-dot", "flash", "screen-on", "screen"}));
  for (const auto& l : doc["layers"]) {
    std::string name = l["nm"];
    std::string parent = l.contains("parent") ? by_index[l["parent"]] : "";
    if (name == "headset" || name == "eyes" || name == "head") {
      EXPECT_EQ(parent, "head-rig") << name;
    } else if (name == "live-ring" || name == "live-dot" || name == "flash" || name == "screen-on") {
      EXPECT_EQ(parent, "screen") << name;
    } else {
      EXPECT_EQ(parent, "") << name;
    }
    // Type 3 is a null object, which draws nothing and only passes its movement on to its
    // children; 4 is a shape layer.
    EXPECT_EQ(l["ty"], name == "head-rig" ? 3 : 4) << name;
    bool matte = name.ends_with("-matte"), matted = name == "eyes" || name == "head";
    // td marks a layer that serves as a matte and tt 1 the layer whose visibility follows its
    // alpha. A matte belongs to the layer right after it, so the order of the names above matters.
    EXPECT_EQ(l.value("td", 0), matte ? 1 : 0) << name;
    EXPECT_EQ(l.value("tt", 0), matted ? 1 : 0) << name;
    // Debian's rlottie draws a matted layer with a single drawable empty.
    if (matte || matted) {
      EXPECT_GE(l["shapes"].size(), 2u) << name;
    }
  }
  // A marker holds a start and a length: 0 + 96, and 96 + 60 = 156, the end of the animation. The
  // player turns them into start and end.
  json want = json::parse(R"([{"tm":0,"cm":"in","dr":96},{"tm":96,"cm":"out","dr":60}])");
  EXPECT_EQ(doc["markers"], want);
}

TEST(IntroAnimation, CommittedTextIsWhatItsGeneratorWrites) {
  // The process id keeps test runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("intro-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "intro.json";
  std::string cmd = "/usr/bin/python3 '" + source_dir() + "/assets/intro/make_intro.py' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // Compared byte for byte, so the stored animation and its generator have to be changed together.
  EXPECT_EQ(text.str(), std::string(vignette::animation()));
  fs::remove_all(dir);
}

TEST(IntroAnimation, RlottiePlayerReportsFramesRateAndMarkers) {
  auto player = lottie::make_rlottie_player(0);
  // Before a load the player reports an empty animation and refuses a frame.
  EXPECT_EQ(player->duration_ms(), 0);
  EXPECT_EQ(player->total_frames(), 0);
  EXPECT_FALSE(player->set_frame(1));
  ASSERT_TRUE(player->load(vignette::animation()));
  EXPECT_EQ(player->total_frames(), 156);
  EXPECT_FLOAT_EQ(player->duration_ms(), 2600);
  ASSERT_EQ(player->markers().size(), 2u);
  EXPECT_EQ(player->markers()[0].name, "in");
  EXPECT_EQ(player->markers()[0].start, 0);
  EXPECT_EQ(player->markers()[0].end, 96);
  EXPECT_EQ(player->markers()[1].name, "out");
  EXPECT_EQ(player->markers()[1].start, 96);
  EXPECT_EQ(player->markers()[1].end, 156);

  // Frames that are not finite or lie outside the animation are refused; the current one changes nothing.
  for (float bad : {std::nanf(""), INFINITY, -INFINITY, -1.0f, 155.5f, 156.0f})
    EXPECT_EQ(player->set_frame(bad).error(), lottie::PlayerFailure::InvalidArguments) << bad;
  EXPECT_EQ(player->set_frame(0).error(), lottie::PlayerFailure::InsufficientCondition);
  // With 156 frames the last index is 155; 155.5 above is already too far.
  EXPECT_TRUE(player->set_frame(155));
  EXPECT_EQ(player->current_frame(), 155);

  // Binding checks the buffer's length; rendering needs a bound buffer.
  EXPECT_FALSE(player->render());
  // The player is given a raw pointer to these words, so they have to live until render() has
  // drawn into them. Ten rows of ten words need 100, and 99 are refused.
  std::vector<std::uint32_t> px(10 * 10);
  EXPECT_EQ(player->bind_target(px.data(), px.size() - 1, 10, 10, 10).error(), lottie::PlayerFailure::InvalidArguments);
  EXPECT_TRUE(player->bind_target(px.data(), px.size(), 10, 10, 10));
  EXPECT_TRUE(player->render());

  EXPECT_FALSE(lottie::make_rlottie_player(0)->load("{ not json"));
}

TEST(IntroAnimation, PoolOverRlottieDrawsTheMattedMascotInStraightRgba) {
  auto pool = lottie::Pool::create(vignette::animation(), 2, 1);
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(pool->worker_count(), 2u);
  EXPECT_FLOAT_EQ(pool->frame_rate(), 60);
  EXPECT_EQ(pool->markers(), (std::vector<lottie::LottieMarker>{{"in", 0, 96}, {"out", 96, 156}}));

  // Frame 95: the whole mascot. The face and the eyes are track-matted layers: both must be drawn.
  auto full = pool->request_frame(95, 512).wait();
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 512u * 512 * 4);
  // rlottie's blending leaves opaque areas at an alpha of 250 to 254.
  expect_near(pixel(*full, 512, 256, 196), {0xf2, 0xef, 0xec, 251}, 4, "face");
  // An expected alpha of 251 with a tolerance of 4 takes in 247 to 255, and so the whole range
  // named above.
  expect_near(pixel(*full, 512, 226, 238), {0x1c, 0x1a, 0x18, 251}, 4, "left eye");
  expect_near(pixel(*full, 512, 286, 238), {0x1c, 0x1a, 0x18, 251}, 4, "right eye");
  expect_near(pixel(*full, 512, 5, 5), {0, 0, 0, 0}, 0, "corner");

  // Straight alpha: the ear's anti-aliased edge keeps the ear's colour at every coverage (premultiplied
  // words would darken it towards black as alpha falls).
  int partial = 0;
  for (int y = 158; y < 195; ++y) {
    for (int x = 170; x < 206; ++x) {
      Rgba p = pixel(*full, 512, x, y);
      // Only the partly covered edge is of use: at a low alpha the colour is restored from few
      // steps and rounds badly, and at a high one premultiplied and straight values hardly differ.
      // At alpha 128 a premultiplied red of 221 would read about 111, far outside the tolerance of
      // 6.
      if (p.a <= 40 || p.a >= 215) continue;
      ++partial;
      // Alpha is set to 0 on both sides so that only the colours are compared.
      expect_near({p.r, p.g, p.b, 0}, {0xdd, 0xd6, 0xcf, 0}, 6, "ear edge at " + std::to_string(x) + "," + std::to_string(y));
    }
  }
  EXPECT_GT(partial, 10);

  // The first and the last frames are empty; frames past the end draw the last one.
  for (float f : {0.0f, 155.0f, 1000.0f}) {
    // The pool accepts 1000 and draws the last frame, whereas the player itself refuses a frame
    // past the end.
    auto bytes = pool->request_frame(f, 64).wait();
    ASSERT_TRUE(bytes);
    bool empty = std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; });
    EXPECT_TRUE(empty) << f;
  }
}

TEST(IntroAnimation, StripScriptWritesThePngOfTheFrames) {
  const char* tool = std::getenv("DC_LOTTIE_STRIP");
  ASSERT_TRUE(tool && *tool);
  fs::path dir = fs::temp_directory_path() / ("strip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "strip.png";
  std::string cmd = "'" + source_dir() + "/scripts/lottie-strip' --size 64 --frames 0,48,95,126,155 '" + out.string() +
                    "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  QImage strip(QString::fromStdString(out.string()));
  ASSERT_FALSE(strip.isNull());
  EXPECT_EQ(strip.width(), 5 * 64);
  EXPECT_EQ(strip.height(), 64);
  // Here frame is the tile's place in the strip, 0 to 4, and not the animation's frame number:
  // tile 2 shows frame 95. 240 is low enough to count solid areas, which rlottie leaves just below
  // 255.
  auto opaque_in = [&](int frame) {
    int n = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = frame * 64; x < frame * 64 + 64; ++x) n += qAlpha(strip.pixel(x, y)) >= 240;
    return n;
  };
  EXPECT_EQ(opaque_in(0), 0);
  // More than 512 of the tile's 4096 pixels.
  EXPECT_GT(opaque_in(1), 64 * 64 / 8);
  EXPECT_GT(opaque_in(2), 64 * 64 / 8);
  EXPECT_EQ(opaque_in(4), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dc
