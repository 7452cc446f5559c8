// Project headers come before the X11 headers, whose macros (None, Status, Always) clash with names.
#include "base/log.h"
#include "capture/list.h"
#include "capture/tests/fixtures.h"
#include "capture/video.h"
#include "rtc_base/logging.h"

#include <gtest/gtest.h>

#include "capture/x11/windows.h"  // after GoogleTest: its names clash with X11 macros

#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace dc::capture {
namespace {

using testing::eventually;
using testing::pattern_pixel;

// Frames a sink received, kept (and so held) until cleared.
struct Frames {
  // Guards both fields below: the sink runs on the capture's thread while the test polls from its
  // own.
  std::mutex mutex;
  std::vector<CapturedFrame> frames;
  // Total arrivals. Neither clear() nor a sink that keeps nothing lowers it, so size() can be
  // larger than the number of frames held.
  size_t count = 0;

  // The returned sink holds a pointer to this object, so a Frames must outlive the capture it
  // feeds; the tests declare it before the capture. With keep false a frame is counted and let go
  // at once, which leaves its pooled texture free for reuse.
  FrameSink sink(bool keep = true) {
    return [this, keep](CapturedFrame f) {
      std::lock_guard lock(mutex);
      ++count;
      if (keep) frames.push_back(std::move(f));
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return count;
  }
  // Hands out a copy, so the caller can examine the frame without the lock while new ones arrive.
  // The copy of a GPU frame also keeps its texture in use until it is dropped.
  std::optional<CapturedFrame> last() {
    std::lock_guard lock(mutex);
    if (frames.empty()) return std::nullopt;
    return frames.back();
  }
  void clear() {
    std::lock_guard lock(mutex);
    frames.clear();
  }
};

FrameWanted always() {
  return [] { return true; };
}

// Number of pixels that differ from the pattern of `seed`, rows of `stride` bytes, offset (ox, oy).
size_t mismatches(const CapturedFrame& f, uint32_t seed, uint32_t w, uint32_t h, uint32_t ox = 0, uint32_t oy = 0,
                  uint32_t frame_x = 0, uint32_t frame_y = 0) {
  // There is no bounds check: frame_x + w and frame_y + h must lie within the frame, so callers
  // that can't be sure of the size compare it first. The frame offset picks where to read, while
  // ox and oy shift only the expected pattern.
  size_t bad = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t px;
      // Rows are found by stride, not by width * 4, because a memory frame may have padding at the
      // end of its rows. Copying the four bytes avoids an unaligned or aliased read.
      std::memcpy(&px, f.data.data() + size_t(frame_y + y) * f.stride + size_t(frame_x + x) * 4, 4);
      // Compares all four bytes, so a wrong alpha counts as a mismatch just like a wrong colour.
      if (px != pattern_pixel(seed, x + ox, y + oy)) ++bad;
    }
  }
  return bad;
}

// Runs all its tests against one X server and one window helper, made once for the suite. Windows,
// the pointer's place and added monitors therefore carry over from test to test, and each test has
// to undo what it changed.
class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::XServer(1920, 1080, true);
    windows_ = new testing::TestWindows();
    windows_->command("warp 1910 1070");  // keep the cursor off the test windows
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, so the window helper goes while its server is still there.
    delete windows_;
    delete server_;
  }
  // Returns once the window is mapped, so a capture can start on it right away. It uses EXPECT
  // because the ASSERT macros work only in functions that return void; after a failure the test
  // goes on with the id.
  static uint64_t window(const std::string& args) {
    uint64_t id = windows_->create(args);
    EXPECT_EQ(windows_->command("wait_mapped " + std::to_string(id)), "ok");
    return id;
  }
  static testing::TestWindows* windows_;
  static testing::XServer* server_;
};
testing::TestWindows* VideoTest::windows_;
testing::XServer* VideoTest::server_;

TEST_F(VideoTest, WindowIsCapturedPixelExactAlsoWhenCovered) {
  uint64_t target = window("100 100 320 240 seed=3 title=Alvo");
  // By the requested geometry the cover hides x 250 to 420 and y 180 to 340 of the target, a
  // corner of 170 by 160 pixels. If the capture read the screen instead of the window, seed 9
  // would show up there.
  uint64_t cover = window("250 180 300 200 seed=9 title=Cobre");
  Frames bytes;
  auto cap = start_video(CaptureTarget::window(target), always(), bytes.sink());
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  // A window that starts being captured gets its covered part back when its program repaints it: the
  // frames are pixel-exact from then on.
  auto exact = [](const CapturedFrame& f, uint32_t seed) {
    // The size comes first: the && stops before mismatches() could read past the end of a smaller
    // frame.
    return f.width == 320 && f.height == 240 && mismatches(f, seed, 320, 240) == 0;
  };
  ASSERT_TRUE(eventually([&] {
    auto l = bytes.last();
    return l && exact(*l, 3);
  }));
  // The optional can't be empty here, since the wait above saw a frame and nothing clears this
  // collection. The copy is used again far below, after its capture has stopped.
  auto f = *bytes.last();
  ASSERT_EQ(f.width, 320u);
  ASSERT_EQ(f.height, 240u);
  EXPECT_GE(f.stride, f.width * 4);
  // The buffer covers whole rows including their padding, the last row too.
  EXPECT_EQ(f.data.size(), size_t(f.stride) * f.height);
  EXPECT_FALSE(f.texture);
  EXPECT_GT(f.timestamp_us, 0);
  EXPECT_EQ(mismatches(f, 3, 320, 240), 0u);
  // A repaint arrives as a new frame with the new picture.
  windows_->command("paint " + std::to_string(target) + " 4");
  ASSERT_TRUE(eventually([&] {
    auto l = bytes.last();
    return l && mismatches(*l, 4, 320, 240) == 0;
  }));
  cap->stop();
  EXPECT_TRUE(cap->is_finished());

  // The GPU path delivers pooled textures with the same pixels.
  auto flag = make_gpu_frames_flag(true);
  Frames gpu;
  auto cap2 = start_video_with_gpu(CaptureTarget::window(target), always(), flag, gpu.sink());
  ASSERT_TRUE(cap2.ok());
  std::optional<CapturedFrame> shown;
  ASSERT_TRUE(eventually([&] {
    // After each clear this is empty until another frame comes, and the poll then just tries
    // again. The frame found stays alive in shown, outside the collection, so it survives the
    // clear on the next line.
    shown = gpu.last();
    gpu.clear();  // frames held keep their pooled textures busy
    if (!shown || !shown->texture) return false;
    auto p = read_frame_pixels(*shown);
    return p && exact(**p, 4);
  }));
  auto g = *shown;
  ASSERT_TRUE(g.texture);
  // A frame carries either a texture or bytes: with a texture, data is empty and stride is 0, so
  // code that wants pixels has to go through read_frame_pixels().
  EXPECT_TRUE(g.data.empty());
  EXPECT_EQ(g.stride, 0u);
  EXPECT_EQ(g.texture->width, 320u);
  // The texture is read back on the test's thread while the capture goes on using the same device
  // on its own, so the device has to serialise its calls.
  EXPECT_TRUE(g.texture->device->multithread()->get_multithread_protected());
  auto pixels = read_frame_pixels(g);
  ASSERT_TRUE(pixels);
  // Reading a texture back makes a new frame that the result owns. Its rows are packed without
  // padding: 320 * 4 = 1280 bytes each, 307200 for all 240.
  EXPECT_FALSE(pixels->is_borrowed());
  EXPECT_EQ((*pixels)->stride, 320u * 4);
  EXPECT_EQ((*pixels)->data.size(), 320u * 4 * 240);
  EXPECT_EQ((*pixels)->timestamp_us, g.timestamp_us);
  EXPECT_EQ(mismatches(**pixels, 4, 320, 240), 0u);
  {
    // A failed read-back gives nothing, with a warning.
    dc::log::Capture logs;
    // The fault hits only this read-back. The capture shares the device and has to carry on,
    // because the flag switch below still waits for frames from it.
    g.texture->device->inject_fault(gfx::FaultPoint::Map, gfx::Error::of(gfx::kDxgiErrorDeviceRemoved));
    EXPECT_FALSE(read_frame_pixels(g));
    EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "capture",
                              "não foi possível ler o quadro da placa de vídeo: falha do sistema: Map (leitura): O "
                              "dispositivo de vídeo foi removido. (0x887A0005)"));
  }
  // A memory frame is returned as it is.
  auto same = read_frame_pixels(f);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->is_borrowed());
  // Same address, so no copy was made: the result points into f and is valid only as long as f
  // lives.
  EXPECT_EQ(&**same, &f);
  // Switching the flag off brings bytes with the next frame.
  flag->store(false);
  // A still window brings no new frame, so the switched flag would go unnoticed without a repaint.
  // The new seed also tells this frame from the earlier ones.
  windows_->command("paint " + std::to_string(target) + " 5");
  ASSERT_TRUE(eventually([&] {
    auto l = gpu.last();
    return l && !l->texture && mismatches(*l, 5, 320, 240) == 0;
  }));
  cap2->stop();
  windows_->command("destroy " + std::to_string(cover));
  windows_->command("destroy " + std::to_string(target));
}

// Window contents stay exact at any size and place: partly off the screen, one pixel, odd sides; on
// both paths, every alpha byte 255.
TEST_F(VideoTest, WindowPixelsAreExactAtOddSizesAndPlaces) {
  struct Case {
    const char* name;
    const char* geometry;
    uint32_t w, h;
    // Null leaves the window where it was created.
    const char* move;  // where it goes once mapped
  } cases[] = {
      {"metade fora da tela", "300 300 301 203", 301, 203, "-150 950"},
      {"um pixel", "300 300 1 1", 1, 1, nullptr},
      {"lados ímpares", "500 200 33 17", 33, 17, nullptr},
  };
  for (const auto& c : cases) {
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (gpu ? ", placa" : ", memória"));
      uint64_t win = window(std::string(c.geometry) + " seed=12 title=Tamanho");
      if (c.move) {
        windows_->command("move " + std::to_string(win) + " " + c.move);
        // The move takes effect some time after the command, so the capture waits for it. From
        // -150 950 a height of 203 reaches down to 1153, past the screen's 1080, and the left edge
        // is negative: the window hangs over two sides.
        ASSERT_TRUE(eventually([&] {
          auto d = x11::XDisplay::open();
          auto r = x11::window_rect(*d, win);
          return r && r->x < 0 && r->y + int(r->height) > 1080;
        }));
      }
      Frames frames;
      auto cap = gpu ? start_video_with_gpu(CaptureTarget::window(win), always(), make_gpu_frames_flag(true),
                                            frames.sink())
                     : start_video(CaptureTarget::window(win), always(), frames.sink());
      ASSERT_TRUE(cap.ok()) << cap.error().display();
      // Makes sure there is a frame before last() is dereferenced below. This collection is never
      // cleared, so it stays true.
      ASSERT_TRUE(eventually([&] { return frames.size() >= 1; }));
      // A first frame can come before the window has redrawn what a move uncovered: wait for an exact one.
      std::string seen = "no readable frame";
      const bool exact = eventually([&] {
        const auto f = *frames.last();  // the pixels read may point into it
        auto pixels = read_frame_pixels(f);
        if (!pixels) return false;
        const auto w = (*pixels)->width, h = (*pixels)->height;
        // A frame of another size counts as wrong in every pixel. That keeps mismatches() from
        // reading outside it and gives the failure message a sensible number.
        const auto wrong = w == c.w && h == c.h ? mismatches(**pixels, 12, c.w, c.h) : std::size_t(w) * h;
        seen = std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(wrong) + " pixels wrong";
        return w == c.w && h == c.h && wrong == 0;
      });
      EXPECT_TRUE(exact) << seen;
      // Stopping before the window is destroyed keeps the capture from ending by itself through
      // the closed-window path, which has its own test.
      cap->stop();
      windows_->command("destroy " + std::to_string(win));
    }
  }
}

// The pointer is drawn into the frames where it stands, and its moves bring new frames.
TEST_F(VideoTest, ThePointerIsDrawnAndItsMovesBringFrames) {
  uint64_t win = window("700 500 200 150 seed=13 title=Ponteiro");
  // Asks the server where the window really is, since decorations may have moved it from the
  // requested place. The pointer is warped in screen coordinates and would miss its mark
  // otherwise.
  auto rect = [&] {
    auto d = x11::XDisplay::open();
    return x11::window_rect(*d, win);
  }();
  ASSERT_TRUE(rect);
  Frames frames;
  auto cap = start_video(CaptureTarget::window(win), always(), frames.sink());
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  // Clean starting point: with the pointer parked in the screen's corner all 30000 pixels match,
  // so differences seen after the warp come from the pointer.
  ASSERT_TRUE(eventually([&] {
    auto l = frames.last();
    return l && mismatches(*l, 13, 200, 150) == 0;
  }));
  windows_->command("warp " + std::to_string(rect->x + 100) + " " + std::to_string(rect->y + 75));
  ASSERT_TRUE(eventually([&] {
    auto l = frames.last();
    if (!l) return false;
    // The pointer stands at (100, 75) of the window. Some pixels must differ, but fewer than 4096,
    // and the 90 by 70 area up and to the left of it must still match exactly.
    size_t bad = mismatches(*l, 13, 200, 150);
    // Only pixels around the pointer differ.
    return bad > 0 && bad < 64 * 64 && mismatches(*l, 13, 90, 70) == 0;
  }));
  windows_->command("warp 1910 1070");
  // The place the pointer left has to be restored, so nothing of it may stay behind in the next
  // frames.
  EXPECT_TRUE(eventually([&] {
    auto l = frames.last();
    return l && mismatches(*l, 13, 200, 150) == 0;
  }));
  cap->stop();
  windows_->command("destroy " + std::to_string(win));
}

TEST_F(VideoTest, MonitorIsCaptured) {
  uint64_t win = window("400 300 200 150 seed=6 title=No_monitor");
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  const auto& m = (*monitors)[0];
  Frames frames;
  auto cap = start_video(CaptureTarget::monitor(m.id), always(), frames.sink());
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  ASSERT_TRUE(eventually([&] { return frames.size() >= 1; }));
  auto f = *frames.last();
  EXPECT_EQ(f.width, m.width);
  EXPECT_EQ(f.height, m.height);
  // The window's client area at its place on the screen.
  auto list = list_windows();
  ASSERT_TRUE(list.ok());
  // Tries 41 * 21 = 861 origins, because a title bar and borders can push the client area down and
  // to the right by an amount the test doesn't know. The mismatch count must be zero at one of
  // them.
  ASSERT_TRUE(eventually([&] {
    auto l = frames.last();
    if (!l) return false;
    // Find the pattern's origin: the client area sits at (400, 300) or is moved by the decorations.
    for (uint32_t dy = 0; dy <= 40; ++dy)
      for (uint32_t dx = 0; dx <= 20; ++dx)
        if (mismatches(*l, 6, 200, 150, 0, 0, 400 + dx, 300 + dy) == 0) return true;
    return false;
  }));
  uint32_t alpha_low = 0;
  // Starts at the fourth byte and steps by four, so it looks at alpha alone and counts each value
  // that isn't 255.
  for (size_t i = 3; i < f.data.size(); i += 4) alpha_low += f.data[i] != 255;
  EXPECT_EQ(alpha_low, 0u);
  // A still screen brings no frames; a repaint brings one with the new picture.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first pause lets the frames caused by mapping the window drain away. Only then is the
  // count a fair base for the second pause.
  size_t still = frames.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames.size(), still);
  windows_->command("paint " + std::to_string(win) + " 7");
  ASSERT_TRUE(eventually([&] {
    auto l = frames.last();
    // Skips the costly search over all origins until something new has arrived.
    if (!l || frames.size() == still) return false;
    for (uint32_t dy = 0; dy <= 40; ++dy)
      for (uint32_t dx = 0; dx <= 20; ++dx)
        if (mismatches(*l, 7, 200, 150, 0, 0, 400 + dx, 300 + dy) == 0) return true;
    return false;
  }));
  cap->stop();
  windows_->command("destroy " + std::to_string(win));
}

// A monitor that is part of the screen: its own rectangle only, and changes outside it bring no frame.
TEST_F(VideoTest, AMonitorBesideAnotherSeesOnlyItsPart) {
  Display* keeper = XOpenDisplay(nullptr);  // the monitor lives while its client is connected
  ASSERT_TRUE(keeper);
  // Zero outputs: the monitor is only a named rectangle, here the right half of the 1920 pixel
  // wide screen.
  XRRMonitorInfo* m = XRRAllocateMonitor(keeper, 0);
  m->name = XInternAtom(keeper, "METADE", False);
  m->x = 960;
  m->width = 960;
  m->height = 1080;
  // Millimetres that fit 96 dots per inch: 960 pixels are 10 inches or 254 mm, and 1080 pixels are
  // 11.25 inches or about 286 mm.
  m->mwidth = 254;
  m->mheight = 286;
  XRRSetMonitor(keeper, DefaultRootWindow(keeper), m);
  XFree(m);
  // Waits until the server has handled the request. The capture uses another connection and might
  // look for the monitor before it exists.
  XSync(keeper, False);
  // A monitor's id is the atom of its name. Interning the same name again gives the same atom,
  // which serves both to start the capture and to delete the monitor.
  const uint32_t id = static_cast<uint32_t>(XInternAtom(keeper, "METADE", False));

  // x 1200 to 1360 lies inside the monitor that starts at 960; the other window, at 100 to 260,
  // lies wholly outside it.
  uint64_t right = window("1200 300 160 120 seed=14 title=Direita");
  uint64_t left = window("100 300 160 120 seed=15 title=Esquerda");
  auto rect = [&] {
    auto d = x11::XDisplay::open();
    return x11::window_rect(*d, right);
  }();
  ASSERT_TRUE(rect);
  Frames frames;
  auto cap = start_video(CaptureTarget::monitor(id), always(), frames.sink());
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  // Screen coordinates become monitor coordinates by taking off the monitor's left edge: a client
  // area at x 1200 is looked for at 240. The size check before it keeps the read inside the frame.
  ASSERT_TRUE(eventually([&] {
    auto l = frames.last();
    return l && l->width == 960 && l->height == 1080 &&
           mismatches(*l, 14, 160, 120, 0, 0, uint32_t(rect->x - 960), uint32_t(rect->y)) == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t before = frames.size();
  windows_->command("paint " + std::to_string(left) + " 16");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames.size(), before);
  // Counterpart to the silence just checked: a repaint inside the rectangle must still arrive,
  // which shows that the capture was alive and had only ignored the other window.
  windows_->command("paint " + std::to_string(right) + " 17");
  EXPECT_TRUE(eventually([&] {
    auto l = frames.last();
    return l && mismatches(*l, 17, 160, 120, 0, 0, uint32_t(rect->x - 960), uint32_t(rect->y)) == 0;
  }));
  cap->stop();
  // The server is shared by the suite and other tests take the first monitor listed, so the extra
  // one must not stay.
  XRRDeleteMonitor(keeper, DefaultRootWindow(keeper), id);
  XCloseDisplay(keeper);
  windows_->command("destroy " + std::to_string(left));
  windows_->command("destroy " + std::to_string(right));
}

TEST_F(VideoTest, ResizeDropsTheFirstFrameOfTheNewSizeAndThePoolFollows) {
  uint64_t win = window("100 100 200 100 seed=2 title=Redimensiona");
  auto flag = make_gpu_frames_flag(true);
  Frames frames;
  auto cap = start_video_with_gpu(CaptureTarget::window(win), always(), flag, frames.sink());
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(eventually([&] { return frames.size() >= 1; }));
  frames.clear();  // release the old size's texture
  windows_->command("resize " + std::to_string(win) + " 260 140");
  ASSERT_TRUE(eventually([&] {
    auto l = frames.last();
    return l && l->width == 260 && l->height == 140;
  }));
  // Read after a frame of the new size has been delivered, by which time the drop has already been
  // counted. One resize must cost exactly one frame.
  auto stats = cap->stats();
  EXPECT_EQ(stats.size_drops, 1u);
  // Every frame the sink saw has a texture of its own size.
  {
    // The capture is still running and may append to the vector, so walking it needs the lock that
    // size() and last() take for themselves. The flag stays on throughout, so each frame has a
    // texture to look at.
    std::lock_guard lock(frames.mutex);
    for (const auto& f : frames.frames) {
      EXPECT_EQ(f.texture->width, f.width);
      EXPECT_EQ(f.texture->height, f.height);
    }
  }
  // The frame of the new size may come before the program has repainted at that size.
  ASSERT_TRUE(eventually([&] {
    auto l = frames.last();
    frames.clear();  // frames held keep their pooled textures busy
    if (!l || l->width != 260 || l->height != 140) return false;
    auto pixels = read_frame_pixels(*l);
    return pixels && mismatches(**pixels, 2, 260, 140) == 0;
  }));
  cap->stop();
  windows_->command("destroy " + std::to_string(win));
}

TEST_F(VideoTest, HoldingEveryPooledFrameDropsTheNextWithOneWarning) {
  uint64_t win = window("100 100 160 120 seed=1 title=Anima");
  windows_->command("animate " + std::to_string(win) + " 60");
  dc::log::Capture logs;
  auto flag = make_gpu_frames_flag(true);
  Frames frames;
  std::atomic<int> wanted_calls{0};
  auto cap = start_video_with_gpu(
      CaptureTarget::window(win), [&] { return ++wanted_calls, true; }, flag, frames.sink());
  ASSERT_TRUE(cap.ok());
  // Thirteen or more asks against six delivered frames: the capture had plenty of chances to
  // deliver a seventh, or to warn again, before the counts are checked.
  ASSERT_TRUE(eventually([&] { return frames.size() >= 6 && wanted_calls > 12; }));
  EXPECT_EQ(frames.size(), 6u);
  // Counts exact matches of the message, since the point is how often it is logged and not just
  // whether it is.
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& r : logs.records())
      n += r.message == "todas as texturas do pool da captura em uso; descartando quadro";
    return n;
  };
  EXPECT_EQ(warnings(), 1u);
  // Releasing one texture lets the next frame reuse it.
  std::shared_ptr<gfx::Texture2D> released;
  {
    std::lock_guard lock(frames.mutex);
    // Holds the inner texture but not the frame's pooled wrapper, so the pool may hand it out
    // again. Keeping this pointer also stops its address from being given to a new texture, so
    // equality below really means reuse.
    released = frames.frames.front().texture->texture;
    frames.frames.erase(frames.frames.begin());
  }
  // size() counts arrivals and isn't lowered by the erase, so the next frame is the seventh
  // although only six are held.
  ASSERT_TRUE(eventually([&] { return frames.size() >= 7; }));
  {
    std::lock_guard lock(frames.mutex);
    // The seventh frame fills the pool again, so no later one can take its place at the back.
    EXPECT_EQ(frames.frames.back().texture->texture, released);
  }
  EXPECT_EQ(warnings(), 1u);
  cap->stop();
  windows_->command("destroy " + std::to_string(win));
}

TEST_F(VideoTest, UnwantedFramesCostNothingAndClosingEndsTheCapture) {
  uint64_t win = window("100 100 160 120 seed=1 title=Fecha");
  windows_->command("animate " + std::to_string(win) + " 30");
  dc::log::Capture logs;
  std::atomic<int> asked{0};
  Frames frames;
  // Counts the question and then refuses, so the capture keeps asking and never gets to deliver.
  auto cap = start_video_with_gpu(
      CaptureTarget::window(win), [&] { return ++asked, false; }, make_gpu_frames_flag(true), frames.sink());
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(eventually([&] { return asked >= 5; }));
  EXPECT_EQ(frames.size(), 0u);
  EXPECT_EQ(cap->stats().arrived, 0u);  // asked before the grab: nothing was read
  EXPECT_FALSE(cap->is_finished());

  windows_->command("destroy " + std::to_string(win));
  // Nobody has called stop() yet: the capture must notice the lost window and finish by itself.
  ASSERT_TRUE(eventually([&] { return cap->is_finished(); }));
  EXPECT_TRUE(logs.contains(dc::log::Level::Info, "capture::windows::video",
                            "o item capturado foi fechado; encerrando a captura de vídeo (a janela não existe mais)"));
  cap->stop();
  cap->stop();  // the second stop does nothing
  EXPECT_TRUE(cap->is_finished());
  // A closed window is a normal end and must not be reported as a failure, not even by the stops
  // that follow it.
  EXPECT_FALSE(logs.any_contains("terminou com erro"));
}

TEST_F(VideoTest, AMinimizedWindowKeepsItsCaptureAndResumes) {
  uint64_t win = window("100 100 160 120 seed=1 title=Minimiza");
  Frames frames;
  // Only the count matters here, so the frames are let go as they come.
  auto cap = start_video(CaptureTarget::window(win), always(), frames.sink(false));
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(eventually([&] { return frames.size() >= 1; }));
  windows_->command("minimize " + std::to_string(win));
  ASSERT_TRUE(eventually([&] { return is_minimized(win); }));
  // Several liveness checks pass while it is minimized.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(cap->is_finished());
  bring_to_front(win);
  // Waits for the window to be back before taking the count, so that the repaint falls on a
  // visible window and its frame is counted as new.
  ASSERT_TRUE(eventually([&] { return !is_minimized(win); }));
  size_t before = frames.size();
  windows_->command("paint " + std::to_string(win) + " 7");
  EXPECT_TRUE(eventually([&] { return frames.size() > before; }));
  EXPECT_FALSE(cap->is_finished());
  cap->stop();
  windows_->command("destroy " + std::to_string(win));
}

TEST_F(VideoTest, StartErrors) {
  // 0x7FFFFFF0 is 2147483632, the decimal number the message must show.
  auto w = start_video(CaptureTarget::window(0x7FFFFFF0), always(), [](CapturedFrame) {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "não encontrado: janela 2147483632");
  auto m = start_video(CaptureTarget::monitor(999999), always(), [](CapturedFrame) {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().display(), "não encontrado: monitor 999999");
  // A capture that was never started counts as finished, and stopping it does nothing, so an owner
  // needs no special case for it.
  VideoCapture empty;
  EXPECT_TRUE(empty.is_finished());
  empty.stop();
  // The value is divided by ten and cut toward zero: -15 gives -1, not -2, and 123456789 loses its
  // last digit. A missing time becomes 0.
  EXPECT_EQ(video::timestamp_us(-15), -1);
  EXPECT_EQ(video::timestamp_us(123456789), 12345678);
  EXPECT_EQ(video::timestamp_us(std::nullopt), 0);
}

TEST_F(VideoTest, AFrameFailureEndsTheCaptureWithItsText) {
  uint64_t win = window("100 100 160 120 seed=1 title=Falha");
  windows_->command("animate " + std::to_string(win) + " 30");
  dc::log::Capture logs;
  auto flag = make_gpu_frames_flag(true);
  Frames frames;
  auto cap = start_video_with_gpu(CaptureTarget::window(win), always(), flag, frames.sink());
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(eventually([&] { return frames.size() >= 1; }));
  // The capture's device refuses new textures: the memory path cannot make its staging copy.
  frames.last()->texture->device->inject_fault(gfx::FaultPoint::CreateTexture2D, gfx::Error::of(gfx::kEOutOfMemory), -1);
  flag->store(false);
  ASSERT_TRUE(eventually([&] { return cap->is_finished(); }));
  cap->stop();
  std::string expected =
      "falha ao ler o quadro capturado: CreateTexture2D (cópia): Memória insuficiente para concluir esta operação. "
      "(0x8007000E)";
  // One failure leaves two records: the error with the bare text, and a warning that the capture
  // ended, with the same text after its prefix.
  EXPECT_TRUE(logs.contains(dc::log::Level::Error, "capture::windows::video", expected));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "capture::windows::video",
                            "captura de vídeo terminou com erro: " + expected));
  frames.clear();
  windows_->command("destroy " + std::to_string(win));
}

// Warnings and errors among the captured lines.
std::vector<dc::log::Record> problems(const dc::log::Capture& logs) {
  // Relies on the levels being ordered by severity, with Warn below Error.
  std::vector<dc::log::Record> out;
  for (auto& r : logs.records())
    if (r.level >= dc::log::Level::Warn) out.push_back(r);
  return out;
}

// One line per record. Compared with an empty string, it makes a failed check print the very
// messages that shouldn't be there.
std::string describe(const std::vector<dc::log::Record>& records) {
  std::string out;
  for (const auto& r : records) out += r.target + ": " + r.message + "\n";
  return out;
}

TEST_F(VideoTest, ANormalStopLogsNothingWrong) {
  uint64_t win = window("120 120 200 150 seed=8 title=Parada");
  windows_->command("animate " + std::to_string(win) + " 30");
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  struct Case {
    const char* name;
    CaptureTarget target;
    bool gpu;
    // False stops the capture straight after its start, perhaps before a first frame, where
    // start-up and shutdown can overlap.
    bool wait_for_frames;
  };
  const Case cases[] = {
      {"janela, memória", CaptureTarget::window(win), false, true},
      {"janela, placa", CaptureTarget::window(win), true, true},
      {"monitor, memória", CaptureTarget::monitor((*monitors)[0].id), false, true},
      {"monitor, placa", CaptureTarget::monitor((*monitors)[0].id), true, true},
      {"janela, parada logo após o início", CaptureTarget::window(win), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, opened before the start, so that messages from starting count too
    // and a failure belongs to the case named in the trace.
    dc::log::Capture logs;
    Frames frames;
    auto cap = c.gpu ? start_video_with_gpu(c.target, always(), make_gpu_frames_flag(true), frames.sink(false))
                     : start_video(c.target, always(), frames.sink(false));
    ASSERT_TRUE(cap.ok()) << cap.error().display();
    if (c.wait_for_frames) ASSERT_TRUE(eventually([&] { return frames.size() >= 2; }));
    cap->stop();
    EXPECT_TRUE(cap->is_finished());
    cap->stop();
    EXPECT_EQ(describe(problems(logs)), "");
  }
  // Stops that meet: the capture is dropped from two threads at once while a third polls it.
  for (int i = 0; i < 20; ++i) {
    dc::log::Capture logs;
    Frames frames;
    auto cap = start_video(CaptureTarget::window(win), always(), frames.sink(false));
    ASSERT_TRUE(cap.ok());
    // go holds the second thread back until the main thread is about to stop, so the two calls
    // meet; done keeps the poller running across both.
    std::atomic<bool> go{false}, done{false};
    std::thread poller([&] {
      while (!done) (void)cap->is_finished();
    });
    std::thread other([&] {
      while (!go) std::this_thread::yield();
      cap->stop();
      // Each caller must find the capture finished when its own stop() returns, even if the other
      // thread did the work.
      EXPECT_TRUE(cap->is_finished());
    });
    go = true;
    cap->stop();
    EXPECT_TRUE(cap->is_finished());
    other.join();
    // Set after the second stop has returned. Both threads are joined before the ASSERT below,
    // because leaving the scope with a joinable thread would terminate the program.
    done = true;
    poller.join();
    ASSERT_EQ(describe(problems(logs)), "") << "round " << i;
  }
  windows_->command("destroy " + std::to_string(win));
}

TEST_F(VideoTest, AStoppedControlStopsAgainWithoutAnError) {
  // Reports no error from either callback, so whatever stop() returns in this test comes from the
  // control itself.
  class Quiet : public x11::CaptureHandler {
   public:
    std::optional<std::string> on_frame_arrived(const x11::ArrivedFrame&, gfx::DeviceContext&) override {
      return std::nullopt;
    }
    std::optional<std::string> on_closed() override { return std::nullopt; }
  };
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  x11::CaptureSettings settings;
  settings.item = x11::CaptureItem{true, (*monitors)[0].id, 0};
  // The result is a variant, either the running control or the text of the error, which the next
  // check prints if the start failed.
  auto started = x11::start_capture(
      settings, [](std::shared_ptr<gfx::Device>, gfx::DeviceContext&) { return std::make_unique<Quiet>(); });
  ASSERT_TRUE(std::holds_alternative<x11::CaptureControl>(started)) << std::get<std::string>(started);
  auto control = std::move(std::get<x11::CaptureControl>(started));
  // Moving out leaves the variant holding an emptied control. It has nothing left to stop and must
  // say so without an error, leaving the real one running for the next line.
  EXPECT_EQ(std::get<x11::CaptureControl>(started).stop(), std::nullopt);  // the moved-from one
  EXPECT_EQ(control.stop(), std::nullopt);
  // stop() returns after the thread has ended, not just after asking it to, and the halt flag
  // stays set.
  EXPECT_TRUE(control.thread_finished());
  EXPECT_TRUE(control.halt()->load());
  EXPECT_EQ(control.stop(), std::nullopt);
  x11::CaptureControl empty;
  EXPECT_EQ(empty.stop(), std::nullopt);
}

// libwebrtc's own log, in a program that uses it only for capture: warnings and errors reach our logger
// under their target, less is dropped, and nothing goes to standard error past it.
TEST_F(VideoTest, LibwebrtcLogGoesThroughOurLogger) {
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  Frames frames;
  auto cap = start_video(CaptureTarget::monitor((*monitors)[0].id), always(), frames.sink(false));
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  ASSERT_TRUE(eventually([&] { return frames.size() >= 1; }));

  testing::TempDir dir;
  const std::string path = dir.path() + "/stderr";
  // Text still buffered belongs to the real standard error and would otherwise end up in the file
  // and spoil the check that it is empty.
  fflush(stderr);
  int saved = dup(2);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // From here until descriptor 2 is restored there is no check that could return early, so a
  // failing test can't leave standard error pointing at the file. Descriptor 2 keeps the file open
  // after the close below.
  dup2(file, 2);
  close(file);
  std::vector<dc::log::Record> records;
  {
    dc::log::Capture logs;
    RTC_LOG(LS_INFO) << "informação da libwebrtc";
    RTC_LOG(LS_WARNING) << "aviso da libwebrtc\n";
    RTC_LOG(LS_ERROR) << "erro da libwebrtc";
    // Taken out of the scope because the checks run after standard error is back and the log
    // capture is gone.
    records = logs.records();
  }
  // Pushes anything still buffered into the file before descriptor 2 is switched back, so a stray
  // message can't slip past the check.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  cap->stop();

  // Returns a pointer into records, valid because that vector doesn't change any more.
  auto find = [&](std::string_view text) -> const dc::log::Record* {
    for (const auto& r : records)
      if (r.message.find(text) != std::string::npos) return &r;
    return nullptr;
  };
  const auto* warning = find("aviso da libwebrtc");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, dc::log::Level::Warn);
  EXPECT_EQ(warning->target, "rtc::webrtc");
  EXPECT_EQ(warning->message.back(), 'c');  // line ends trimmed
  const auto* error = find("erro da libwebrtc");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->level, dc::log::Level::Error);
  EXPECT_EQ(error->target, "rtc::webrtc");
  EXPECT_FALSE(find("informação da libwebrtc"));
  std::ifstream written(path);
  std::string raw((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(raw, "");
}

TEST_F(VideoTest, APoolTextureThatCannotBeMadeEndsTheCapture) {
  uint64_t win = window("100 100 160 120 seed=1 title=Pool");
  windows_->command("animate " + std::to_string(win) + " 30");
  dc::log::Capture logs;
  Frames frames;
  std::atomic<int> allowed{1};  // one frame, then none until the fault is in place
  // fetch_sub gives the value before the subtraction: 1 lets the first frame through, then 0, -1
  // and so on refuse. Storing 1000 later opens the gate again.
  auto cap = start_video_with_gpu(
      CaptureTarget::window(win), [&] { return allowed.fetch_sub(1) > 0; }, make_gpu_frames_flag(true),
      frames.sink());
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(eventually([&] { return frames.size() >= 1; }));
  // The first frame is held, so the next one needs a second pool texture, which the device refuses.
  frames.last()->texture->device->inject_fault(gfx::FaultPoint::CreateTexture2D, gfx::Error::of(gfx::kEOutOfMemory));
  allowed = 1000;
  ASSERT_TRUE(eventually([&] { return cap->is_finished(); }));
  cap->stop();
  std::string expected =
      "falha ao copiar o quadro na placa de vídeo: falha do sistema: CreateTexture2D (pool): Memória insuficiente "
      "para concluir esta operação. (0x8007000E)";
  EXPECT_TRUE(logs.contains(dc::log::Level::Error, "capture::windows::video", expected));
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "capture::windows::video",
                            "captura de vídeo terminou com erro: " + expected));
  frames.clear();
  windows_->command("destroy " + std::to_string(win));
}

// The frame handler on its own: multithread protection only for captures with a flag; a device without
// the interface warns and still delivers textures; the memory path gives the surface's rows.
TEST(FrameHandlerAlone, ProtectionPathsAndMissingInterface) {
  auto surface_of = [](const std::shared_ptr<gfx::Device>& d, uint32_t w, uint32_t h) {
    // Each byte has the same value, so a delivered row can be recognised without knowing the
    // channel order.
    std::vector<uint8_t> px(4ull * w * h, 0x42);
    gfx::Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.bind_flags = gfx::kBindShaderResource | gfx::kBindRenderTarget;
    gfx::SubresourceData init{px.data(), w * 4};
    return d->create_texture_2d(desc, &init).value();
  };
  dc::log::Capture logs;
  struct Case {
    bool flag, answers;
    // What each case must lead to. Protection can be checked only where the device offers the
    // interface, so the third case leaves it out.
    bool protected_after, texture;
  } cases[] = {{false, true, false, false}, {true, true, true, true}, {true, false, false, true}};
  for (const auto& c : cases) {
    auto device = gfx::Device::create_default().value();
    device->set_answers_multithread(c.answers);
    std::vector<CapturedFrame> got;
    FrameHandler handler(CaptureTarget::window(1), always(), [&](CapturedFrame f) { got.push_back(std::move(f)); },
                         device, device->immediate_context(), c.flag ? make_gpu_frames_flag(true) : nullptr);
    if (c.answers) EXPECT_EQ(device->multithread()->get_multithread_protected(), c.protected_after);
    x11::ArrivedFrame frame{surface_of(device, 8, 4), 8, 4, -15};
    // An empty result means that the handler had no error and the capture would go on.
    EXPECT_FALSE(handler.on_frame_arrived(frame, device->immediate_context()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].timestamp_us, -1);
    EXPECT_EQ(bool(got[0].texture), c.texture);
    if (!c.texture) {
      // Eight pixels need at least 32 bytes a row; the surface has four rows.
      EXPECT_GE(got[0].stride, 32u);
      EXPECT_EQ(got[0].data.size(), size_t(got[0].stride) * 4);
      EXPECT_EQ(got[0].data[0], 0x42);
    }
  }
  auto records = logs.records();
  // Exactly one warning in three cases: the capture without a flag doesn't need the interface, and
  // the second device has it.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) {
                            return r.level == dc::log::Level::Warn && r.target == "capture::windows::gpu" &&
                                   r.message == "dispositivo da captura sem ID3D11Multithread: Interface não suportada "
                                                "(0x80004002)";
                          }),
            1);
}

// Runs last in its own server: the X server going away ends the capture with an error, no hang.
TEST(VideoServerLoss, ServerThatGoesAwayEndsTheCapture) {
  std::string saved = std::getenv("DISPLAY");
  {
    testing::XServer server(640, 480, false);
    testing::TestWindows windows;
    uint64_t win = windows.create("10 10 100 80 seed=1 title=Perdida");
    windows.command("animate " + std::to_string(win) + " 30");
    dc::log::Capture logs;
    Frames frames;
    auto cap = start_video(CaptureTarget::window(win), always(), frames.sink(false));
    ASSERT_TRUE(cap.ok()) << cap.error().display();
    ASSERT_TRUE(eventually([&] { return frames.size() >= 2; }));
    server.kill_server();
    // stop() hasn't been called, so the capture itself must notice that its connection is gone.
    ASSERT_TRUE(eventually([&] { return cap->is_finished(); }));
    cap->stop();
    EXPECT_TRUE(logs.any_contains("captura de vídeo terminou com erro: "));
    // A new start with no server must come back with an error instead of hanging or crashing.
    auto again = start_video(CaptureTarget::window(win), always(), frames.sink(false));
    EXPECT_FALSE(again.ok());
  }
  // Restored after the inner scope, when the private server and its helper are gone, so that later
  // code finds the display it had before.
  setenv("DISPLAY", saved.c_str(), 1);
}

// Stopped before it noticed the loss (frames held, so nothing is captured): the capture still ends
// with the error and closes nothing on the dead connection.
TEST(VideoServerLoss, StopRightAfterTheServerWentAway) {
  std::string saved = std::getenv("DISPLAY");
  {
    testing::XServer server(640, 480, false);
    testing::TestWindows windows;
    uint64_t win = windows.create("10 10 100 80 seed=1 title=Parada");
    windows.command("animate " + std::to_string(win) + " 30");
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    bool released = false;
    // Blocks the capture's thread inside the delivery, so it can't notice the dead server. Waiting
    // gives up the mutex, which lets the test read arrived and later set released.
    FrameSink sink = [&](CapturedFrame) {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    dc::log::Capture logs;
    auto cap = start_video(CaptureTarget::window(win), always(), sink);
    ASSERT_TRUE(cap.ok()) << cap.error().display();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived > 0; }));
    }
    server.kill_server();
    // stop() waits for the capture's thread, which is stuck in the sink until this test releases
    // it. Called here directly it would never return, hence a thread of its own.
    std::thread stopper([&] { cap->stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets stop() halt the capture first
    {
      // The change is made under the mutex so that the sink can't check the old value and then
      // miss the wake-up.
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
    stopper.join();
    EXPECT_TRUE(cap->is_finished());
    EXPECT_TRUE(logs.any_contains("conexão com o servidor X perdida"));
  }
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace dc::capture
