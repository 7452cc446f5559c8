// The vignette: its pool's shape, the one-time build, the frame at a moment and the throttled requests.
#include "app/vignette/vignette.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace dc::vignette {
namespace {

using namespace std::chrono_literals;

// Checks the shape at the edges of each step. The expected values fit one worker below 8
// processors and two from there on, with a third of the processors, rounded down and capped at 4,
// as render threads: 7 gives 1 and 2, 9 gives 2 and 3, and 64 gives 2 and 4.
TEST(VignettePool, ShapeFollowsTheProcessorCount) {
  struct Case {
    unsigned processors, workers, render_threads;
  };
  for (Case c : {Case{1, 1, 0}, Case{2, 1, 0}, Case{3, 1, 1}, Case{5, 1, 1}, Case{6, 1, 2}, Case{7, 1, 2},
                 Case{8, 2, 2}, Case{9, 2, 3}, Case{11, 2, 3}, Case{12, 2, 4}, Case{64, 2, 4}}) {
    PoolShape s = pool_shape(c.processors);
    EXPECT_EQ(s.workers, c.workers) << c.processors;
    EXPECT_EQ(s.render_threads, c.render_threads) << c.processors;
  }
  // Whatever the machine reports, the count fed to pool_shape must not be zero.
  EXPECT_GE(available_processors(), 1u);
}

TEST(VignettePool, EightProcessorsGiveTwoWorkersDrawingWithTwoRenderThreads) {
  std::atomic<int> players{0}, with_two{0};
  // Wraps the real player factory, so the pool still works while the test sees what it is asked
  // for. The counters are atomic because the factory may be called from worker threads.
  lottie::PlayerFactory counting = [&](std::uint32_t worker, std::uint32_t threads) {
    ++players;
    with_two += threads == 2;
    return lottie::make_rlottie_player(threads);
  };
  auto pool = load(animation(), 8, counting);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->worker_count(), 2u);
  EXPECT_EQ(players.load(), 2);
  EXPECT_EQ(with_two.load(), 2);
}

TEST(VignettePool, AnAnimationWithoutOutLeavesNoVignetteAndLogsOnce) {
  log::Capture logs;
  std::string json(animation());
  auto at = json.find("\"cm\":\"out\"");
  // Guards the replacement below: with npos, std::string::replace would throw instead of giving a
  // readable failure.
  ASSERT_NE(at, std::string::npos);
  // The length 10 covers the whole text "cm":"out", and the new text is just as long, so the JSON
  // stays well formed and only the marker is missing.
  json.replace(at, 10, "\"cm\":\"end\"");
  std::atomic<int> builds{0};
  LazyPool lazy([&] {
    ++builds;
    return load(json, 2);
  });
  // Two calls, one build: a failed build is remembered as "no pool" and not tried again, which
  // also keeps the error from being logged twice.
  EXPECT_EQ(lazy.get(), nullptr);
  EXPECT_EQ(lazy.get(), nullptr);
  EXPECT_EQ(builds.load(), 1);
  int errors = 0;
  for (const auto& r : logs.records())
    errors += r.target == "app::vignette" && r.level == log::Level::Error &&
              r.message == "vinheta: faltam os marcadores `in` e `out` na animação";
  EXPECT_EQ(errors, 1);
  // Callers may pass the null result straight on; frame_at then simply gives no frame.
  EXPECT_FALSE(frame_at(lazy.get(), false, 1s));
}

TEST(VignettePool, APoolThatCannotStartIsLoggedWithItsError) {
  log::Capture logs;
  EXPECT_FALSE(load("{ not json", 2));
  EXPECT_TRUE(logs.contains(log::Level::Error, "app::vignette",
                            "vinheta: Lottie: falha ao carregar: dados inválidos ou não suportados"));
}

TEST(VignettePool, ConcurrentUsersWaitForOneBuild) {
  std::atomic<int> builds{0};
  LazyPool lazy([&] {
    ++builds;
    // Keeps the build open long enough for the other threads to arrive during it. Without the
    // pause the first user could finish before the rest had started, and waiting would not be
    // tested.
    std::this_thread::sleep_for(100ms);
    return load(animation(), 2);
  });
  const lottie::Pool* seen[4] = {};
  std::vector<std::thread> users;
  // The index is captured by value because the loop changes it. Each thread writes its own element
  // and the array is read after the joins, so it needs no lock.
  for (int i = 0; i < 4; ++i) users.emplace_back([&, i] { seen[i] = lazy.get(); });
  for (auto& t : users) t.join();
  EXPECT_EQ(builds.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);

  // Shut down, the pool answers nothing more and is no longer handed out.
  auto pending = seen[0]->request_frame(10, 32);
  // A request is still outstanding here. Its wait must return after the shutdown, with or without
  // a picture, and the pool object must stay valid, since seen[0] is used again below.
  lazy.shutdown();
  (void)pending.wait();
  EXPECT_EQ(lazy.get(), nullptr);
  EXPECT_FALSE(seen[0]->request_frame(11, 32).handed_over());
}

TEST(VignettePool, ShutdownBeforeAnyUseBuildsNothing) {
  std::atomic<int> builds{0};
  LazyPool lazy([&] {
    ++builds;
    return load(animation(), 2);
  });
  // With no pool built yet, shutdown must also block later builds; otherwise a late get() would
  // start workers that nobody stops.
  lazy.shutdown();
  EXPECT_EQ(lazy.get(), nullptr);
  EXPECT_EQ(builds.load(), 0);
}

TEST(VignettePool, PreloadBuildsTheProcessPool) {
  spawn_preload();
  // May be called while the preload is still building; it has to return the finished pool and not
  // null.
  const lottie::Pool* pool = get();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, get());
  auto choice = frame_at(true, 850ms);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->pool, pool);
  // 850 ms into the closing part: the first 350 ms hold position 96, and the remaining 500 ms at
  // 60 positions a second add 30, giving 126.
  EXPECT_FLOAT_EQ(choice->position, 126);
  // Acts on the state of the whole process, so the process pool is gone for whatever runs later in
  // the same process.
  shutdown();
  EXPECT_EQ(get(), nullptr);
  EXPECT_FALSE(frame_at(false, 1s));
}

// Threads of this process whose name starts with "lottie-".
int lottie_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open; the name then stays empty and is not
    // counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with("lottie-");
  }
  return n;
}

// Leaving the process while workers still draw: the workers are joined at exit, before the objects that
// were there before the pool (rlottie's among them) are torn down.
TEST(VignetteExit, WorkersAreJoinedBeforeTeardown) {
  // The "threadsafe" style runs the test binary afresh for the child, so threads left by earlier
  // tests do not disturb the count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status tells the outcome: 0 when the workers were joined, 3 without a pool, 4 when
  // workers outlived the exit handlers and 5 when none had started.
  EXPECT_EXIT(
      {
        // Registered before the pool exists, so it runs after the pool's own exit handler.
        std::atexit([] {
          // joined threads can stay listed in /proc for a moment after join returns
          for (int i = 0; i < 250 && lottie_threads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // std::_Exit ends the process at once with this status, so no later handler can change
          // it. The wait before it is bounded at 250 rounds of 20 ms, which is 5 s.
          std::_Exit(lottie_threads() == 0 ? 0 : 4);
        });
        const lottie::Pool* pool = get();
        if (!pool) std::_Exit(3);
        if (lottie_threads() == 0) std::_Exit(5);
        for (int i = 0; i < 4; ++i) (void)pool->request_frame(float(i * 30), 1200);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// One single-worker pool serves the whole suite, so the animation is loaded for it once. The
// request counters live in a Requests object local to each test, and therefore nothing carries
// over between tests.
class VignetteFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = new lottie::Pool(std::move(*load(animation(), 2))); }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }
  static lottie::Pool* pool_;
};
lottie::Pool* VignetteFrames::pool_ = nullptr;

TEST_F(VignetteFrames, OpeningAndClosingPositions) {
  struct Case {
    bool closing;
    // No value means that the part has not begun; the first position of its marker is then
    // expected.
    std::optional<Clock::duration> elapsed;
    float position;
  };
  // Opening runs at 60 positions a second from 0, so 800 ms gives 48; 1600 ms would give 96 but is
  // held at the last position, 95. Closing waits 350 ms at 96 first, and 1350 ms would give 156,
  // held at 155. Negative times count as zero.
  std::vector<Case> cases{
      {false, std::nullopt, 0}, {false, 0ms, 0},     {false, 800ms, 48},  {false, 1600ms, 95},
      {false, 1599ms, 95},      {false, 5s, 95},     {false, -3s, 0},     {true, std::nullopt, 96},
      {true, 200ms, 96},        {true, 350ms, 96},   {true, 850ms, 126},  {true, 1350ms, 155},
      {true, 10s, 155},
  };
  for (const auto& c : cases) {
    auto choice = frame_at(pool_, c.closing, c.elapsed);
    ASSERT_TRUE(choice);
    std::string at = c.elapsed ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*c.elapsed).count()) : "none";
    EXPECT_EQ(choice->marker.name, c.closing ? "out" : "in");
    EXPECT_NEAR(choice->position, c.position, 0.07f) << (c.closing ? "out " : "in ") << at;
  }
  EXPECT_FLOAT_EQ(frame_at(pool_, false, 800ms)->position, 48);
  EXPECT_FLOAT_EQ(last_position(frame_at(pool_, false, 0ms)->marker), 95);
  EXPECT_FLOAT_EQ(last_position(frame_at(pool_, true, 0ms)->marker), 155);
  // The last position is one before the marker's end, except for an empty marker: from 4 to 4
  // gives 4, not 3, so it never falls before the start.
  EXPECT_FLOAT_EQ(last_position({"x", 4, 4}), 4);
  EXPECT_FALSE(frame_at(nullptr, false, 1s));
}

TEST_F(VignetteFrames, FrameSizeFollowsTheWindowScale) {
  // The side is 440 pixels times the scale, so 1.25 gives 550. Negative and NaN scales give 0, and
  // a product too large for 32 bits stops at the greatest value instead of wrapping.
  EXPECT_EQ(frame_size(1.25), 550u);
  EXPECT_EQ(frame_size(0.5), 220u);
  EXPECT_EQ(frame_size(1.0), 440u);
  EXPECT_EQ(frame_size(4.0), 1760u);
  EXPECT_EQ(frame_size(-1), 0u);
  EXPECT_EQ(frame_size(std::nan("")), 0u);
  EXPECT_EQ(frame_size(1e12), 4294967295u);
}

TEST_F(VignetteFrames, RequestsWaitForTheScaleAndTheFirstFrame) {
  // Made-up instants replace the real clock, so the positions do not depend on how fast the test
  // runs.
  Clock::time_point t0{1h};
  Requests r;
  EXPECT_FALSE(request_frame(pool_, r, std::nullopt, false, t0, t0 + 100ms));
  EXPECT_FALSE(request_frame(pool_, r, 1.0, false, std::nullopt, t0));
  EXPECT_FALSE(request_frame(nullptr, r, 1.0, false, t0, t0));
  // A refused request must use up neither a number nor a place among the outstanding ones.
  EXPECT_EQ(r.counter, 0u);
  EXPECT_EQ(r.in_flight, 0);
}

TEST_F(VignetteFrames, ScaleOnePointTwoFiveRequestsFramesOf550Pixels) {
  Clock::time_point t0{1h};
  Requests r;
  auto ticket = request_frame(pool_, r, 1.25, false, t0, t0 + 800ms);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->size, 550u);
  EXPECT_EQ(ticket->number, 0u);
  EXPECT_EQ(r.last_position, 48.0f);
  auto bytes = ticket->pending.wait();
  ASSERT_TRUE(bytes);
  // Four bytes a pixel: 550 x 550 x 4 is 1,210,000 bytes.
  EXPECT_EQ(bytes->size(), 550u * 550 * 4);
}

TEST_F(VignetteFrames, OnlyAChangedPositionIsRequestedAndAtMostOnePerWorkerPlusOne) {
  Clock::time_point t0{1h};
  auto one = load(animation(), 2);  // one worker on two processors
  ASSERT_TRUE(one);
  ASSERT_EQ(one->worker_count(), 1u);
  Requests r;
  // Position 0 at the start; the later instants of 100 ms and 200 ms stand for positions 6 and 12.
  auto a = request_frame(&*one, r, 1.0, false, t0, t0);
  ASSERT_TRUE(a);
  // A tick that gives the same position again: nothing.
  EXPECT_FALSE(request_frame(&*one, r, 1.0, false, t0, t0));
  auto b = request_frame(&*one, r, 1.0, false, t0, t0 + 100ms);
  ASSERT_TRUE(b);
  EXPECT_EQ(r.in_flight, 2);
  // Two outstanding on one worker: the third is refused.
  EXPECT_FALSE(request_frame(&*one, r, 1.0, false, t0, t0 + 200ms));
  EXPECT_EQ(r.counter, 2u);
  // One answer back (the caller lowers the count): the next goes out with the next number.
  EXPECT_TRUE(a->pending.wait());
  // The pool does not lower this count itself. A caller that forgets to would find its requests
  // refused for good once the limit is reached.
  --r.in_flight;
  // The same instant that was refused above. It succeeds because the refusal left last_position at
  // 6; had it stored 12, this call would look like an unchanged position.
  auto c = request_frame(&*one, r, 1.0, false, t0, t0 + 200ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(a->number, 0u);
  EXPECT_EQ(b->number, 1u);
  EXPECT_EQ(c->number, 2u);
  EXPECT_FLOAT_EQ(*r.last_position, 12);
  EXPECT_TRUE(b->pending.wait());
  EXPECT_TRUE(c->pending.wait());
}

}  // namespace
}  // namespace dc::vignette
