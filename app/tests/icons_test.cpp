// Icons and built-in images: the rewritten SVG texts, the computed glows and the stored pictures and sound.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "app/views/assets.h"
#include "app/views/icons.h"

namespace dc::ui {
namespace {

const std::string kHead =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)";

std::string text_of(const gui::SvgHandle& h) { return h.bytes().toStdString(); }

TEST(Icons, SvgIconRewritesTheFirstSizeRun) {
  const std::string doc = icon_document(R"(<path d="M15 18l-6-6 6-6"/>)");
  EXPECT_EQ(doc, kHead + R"(<path d="M15 18l-6-6 6-6"/></svg>)");
  EXPECT_EQ(svg_icon_text(doc, 16), doc);
  const std::string head_of = R"(<svg xmlns="http://www.w3.org/2000/svg" )";
  // The view box grows with the size so that the drawing keeps its scale and only gains a margin:
  // 24 * 28 / 16 = 42 units wide, starting at (24 - 42) / 2 = -9. In the same way 30 gives 45 and
  // -10.5, and 34 gives 51 and -13.5.
  EXPECT_TRUE(svg_icon_text(doc, 28).starts_with(head_of + R"(width="28" height="28" viewBox="-9 -9 42 42" fill="none")"));
  EXPECT_NE(svg_icon_text(doc, 30).find(R"(width="30" height="30" viewBox="-10.5 -10.5 45 45" fill)"), std::string::npos);
  EXPECT_NE(svg_icon_text(doc, 34).find(R"(width="34" height="34" viewBox="-13.5 -13.5 51 51" fill)"), std::string::npos);
  // Only the first occurrence; none leaves the text as it is.
  const std::string twice = doc + doc;
  const std::string out = svg_icon_text(twice, 28);
  EXPECT_NE(out.find(R"(viewBox="-9 -9 42 42")"), std::string::npos);
  EXPECT_NE(out.find(R"(width="16" height="16" viewBox="0 0 24 24")"), std::string::npos);
  EXPECT_EQ(svg_icon_text("<svg/>", 28), "<svg/>");
  EXPECT_EQ(short_float(16), "16");
  EXPECT_EQ(short_float(-13.5f), "-13.5");
  EXPECT_EQ(short_float(0.1f), "0.1");
}

TEST(Icons, CompiledDocuments) {
  EXPECT_EQ(text_of(ICON_BACK), svg_icon_text(kHead + R"(<path d="M15 18l-6-6 6-6"/></svg>)", 34));
  EXPECT_EQ(text_of(ICON_SOUND_OFF),
            kHead + R"(<path d="M4 9h4l5-4v14l-5-4H4z" fill="#000"/><path d="M16 9l5 6M21 9l-5 6"/></svg>)");
  EXPECT_NE(text_of(ICON_OPEN_EXTERNAL).find(R"(stroke-width="2.2")"), std::string::npos);
  EXPECT_NE(text_of(ICON_REFRESH).find(R"(viewBox="-9 -9 42 42")"), std::string::npos);
  EXPECT_NE(text_of(ICON_SETTINGS).find(R"(width="30" height="30" viewBox="-10.5 -10.5 45 45")"), std::string::npos);
  EXPECT_NE(text_of(ICON_SETTINGS).find(R"(<circle cx="12" cy="12" r="3"/>)"), std::string::npos);
  // The check mark keeps its view box and is drawn 34 pixels tall.
  const std::string check = text_of(ICON_CHECK);
  // ICON_BACK is 34 px as well, but there the view box is widened; here the same 24 units fill the
  // 34 px, so the mark itself is larger.
  EXPECT_NE(check.find(R"(width="34" height="34" viewBox="0 0 24 24")"), std::string::npos);
  EXPECT_NE(check.find(R"(stroke-width="2.4")"), std::string::npos);
  EXPECT_EQ(ICON_CHECK->natural_size(), QSizeF(34, 34));
  EXPECT_EQ(ICON_SETTINGS->natural_size(), QSizeF(30, 30));
  // One value, made once.
  EXPECT_EQ(ICON_BACK->id(), ICON_BACK->id());
  EXPECT_NE(ICON_BACK->id(), ICON_CHECK->id());
}

// Packs a pixel as 0xRRGGBB from RGBA bytes, stored row by row without padding, and also expects
// it to be opaque. EXPECT is used since ASSERT cannot return from a function with a result.
std::uint32_t rgb_at(const gui::ImageHandle& h, int x, int y) {
  const auto& p = h.pixels();
  const std::size_t i = (std::size_t(y) * std::size_t(h.width()) + std::size_t(x)) * 4;
  EXPECT_EQ(p[i + 3], 255);
  return (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
}

TEST(Images, StartupGlow) {
  const gui::ImageHandle& g = STARTUP_GLOW;
  ASSERT_EQ(g.width(), 280);
  ASSERT_EQ(g.height(), 190);
  // With an even width the centre line x = 140 runs between two pixels, whose centres 139.5 and
  // 140.5 are equally far from it, so both have the same colour.
  EXPECT_EQ(rgb_at(g, 139, 79), 0x512706u);
  EXPECT_EQ(rgb_at(g, 140, 79), 0x512706u);
  EXPECT_EQ(rgb_at(g, 140, 0), 0x17100bu);
  for (auto [x, y] : {std::pair{0, 0}, {279, 0}, {0, 189}, {279, 189}}) EXPECT_EQ(rgb_at(g, x, y), 0x0f0e0du);
  // Distances are taken from pixel centres. 178.16858 is the distance from (140, 79.8) to the
  // bottom corners, the root of 140 * 140 + 110.2 * 110.2, and from 0.7201 of it, about 128.3 px,
  // only the background colour is left. The count makes sure that the condition selected pixels at
  // all.
  int checked = 0;
  for (int y = 0; y < 190; ++y)
    for (int x = 0; x < 280; ++x)
      if (std::hypot(x + 0.5 - 140, y + 0.5 - 79.8) / 178.16858 >= 0.7201) {
        EXPECT_EQ(rgb_at(g, x, y), 0x0f0e0du) << x << "," << y;
        ++checked;
      }
  EXPECT_GT(checked, 1000);
}

TEST(Images, RoundGlow) {
  const gui::ImageHandle& g = ROUND_GLOW;
  ASSERT_EQ(g.width(), 256);
  EXPECT_EQ(rgb_at(g, 127, 127), 0x572905u);
  EXPECT_EQ(rgb_at(g, 128, 128), 0x572905u);
  for (int y = 0; y < 256; y += 3)
    for (int x = 0; x < 256; x += 3)
      if (std::hypot(x + 0.5 - 128, y + 0.5 - 128) >= 90.88) EXPECT_EQ(rgb_at(g, x, y), 0x0f0e0du) << x << "," << y;
  EXPECT_EQ(rgb_at(g, 0, 0), 0x0f0e0du);
  EXPECT_EQ(rgb_at(g, 255, 255), 0x0f0e0du);
}

TEST(Images, GlowsAreMadeOnceAcrossThreads) {
  // Sized before the threads start, so that each one writes its own element without a lock; the
  // joins come before the ids are read.
  std::vector<std::uint64_t> ids(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ids, i] { ids[i] = ROUND_GLOW->id(); });
  for (auto& t : threads) t.join();
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(Images, StoredPicturesKeepTheirAlpha) {
  const Logo& l = LOGO;
  ASSERT_EQ(l.image.width(), 640);
  ASSERT_EQ(l.image.height(), 464);
  // Height over width: 464 / 640.
  EXPECT_FLOAT_EQ(l.aspect, 0.725f);
  const auto& lp = l.image.pixels();
  EXPECT_EQ(lp[3], 0);                       // top-left corner, around the artwork
  EXPECT_EQ(lp[lp.size() - 1], 0);           // bottom-right corner
  EXPECT_EQ(lp[(232 * 640 + 320) * 4 + 3], 255);  // the middle of the artwork
  const gui::ImageHandle& m = MASCOT_HEAD;
  ASSERT_EQ(m.width(), 128);
  ASSERT_EQ(m.pixels().size(), 65536u);
  // The greatest alpha in a row: 0 means that the whole row is transparent, 255 that at least one
  // pixel is opaque.
  auto row_alpha = [&](int y) {
    int a = 0;
    for (int x = 0; x < 128; ++x) a = std::max<int>(a, m.pixels()[(std::size_t(y) * 128 + std::size_t(x)) * 4 + 3]);
    return a;
  };
  EXPECT_EQ(row_alpha(0), 0);
  EXPECT_EQ(row_alpha(127), 0);
  EXPECT_EQ(row_alpha(64), 255);
}

// Little-endian, put together byte by byte so that neither alignment nor the host's byte order
// matters. The top byte is made unsigned first, as shifting a value of 128 or more by 24 would not
// fit an int.
std::uint32_t u32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

TEST(Assets, JoinSoundIsTheSpecifiedWav) {
  const auto wav = assets::join_sound_wav();
  ASSERT_EQ(wav.size(), 297026u);
  const std::uint8_t* p = wav.data();
  EXPECT_EQ(std::memcmp(p, "RIFF", 4), 0);
  // The RIFF size leaves out its own 8-byte header: 297026 - 8.
  EXPECT_EQ(u32(p + 4), 297018u);
  EXPECT_EQ(std::memcmp(p + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(p + 16), 16u);
  EXPECT_EQ(u16(p + 20), 1);  // PCM
  EXPECT_EQ(u16(p + 22), 2);
  EXPECT_EQ(u32(p + 24), 44100u);
  // 44100 frames a second of 2 channels with 2 bytes each: 4 bytes a frame, 176400 a second.
  EXPECT_EQ(u32(p + 28), 176400u);
  EXPECT_EQ(u16(p + 32), 4);
  EXPECT_EQ(u16(p + 34), 16);
  EXPECT_EQ(std::memcmp(p + 36, "data", 4), 0);
  EXPECT_EQ(u32(p + 40), 296296u);
  // Then the metadata chunks, each with a size that fits.
  std::size_t at = 44 + 296296;
  std::vector<std::string> ids;
  while (at + 8 <= wav.size()) {
    ids.emplace_back(reinterpret_cast<const char*>(p + at), 4);
    // Each chunk is a 4-byte id, a 4-byte size and its data. Ending exactly at the file's length
    // shows that no chunk runs past the end and no bytes are left over.
    at += 8 + u32(p + at + 4);
  }
  EXPECT_EQ(at, wav.size());
  EXPECT_EQ(ids, (std::vector<std::string>{"cue ", "LIST", "bext"}));
  // Not silent, and silent at the very end.
  int peak = 0;
  for (std::size_t i = 44; i < 44 + 296296; i += 2) peak = std::max(peak, std::abs(int(std::int16_t(u16(p + i)))));
  EXPECT_GT(peak, 3000);
  EXPECT_EQ(std::int16_t(u16(p + 44 + 296296 - 2)), 0);
}

}  // namespace
}  // namespace dc::ui
