// The Lottie worker pool with a scripted player: routing, load failures, the buffer and the frame rules.
#include "app/lottie/pool.h"

#include "base/log.h"
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pthread.h>

namespace dc::lottie {
namespace {

// What one worker's player does, and what it was asked.
struct Script {
  // Compared with the width in bind_target. Loading binds 64 px first, so 64 makes the load itself
  // fail, while 9 lets the pool start and fails only a request of that size.
  std::optional<std::uint32_t> bind_fails_at;  // size whose binding fails
  std::optional<PlayerFailure> load_fails;
  bool throw_on_load = false;
  std::optional<float> throw_on_frame;  // render of this frame throws (the worker ends)
  // Render of this frame returns Unknown instead of throwing, so the worker lives on, unlike with
  // throw_on_frame.
  std::optional<float> render_fails_at;
  // 156 frames in 2600 ms make 60 frames a second, and the last frame that can be drawn is 155.
  float duration = 2600;
  float total = 156;
  std::vector<PlayerMarker> markers{{"in", 0, 96}, {"out", 96, 156}};
};

// Kept outside the player, which dies with its worker, so that a test can read it later. The mutex
// is needed because the worker thread writes while the test thread reads.
struct Record {
  std::mutex m;
  // Holds refused frames too, since set_frame records before it checks.
  std::vector<float> set_frames;
  // Counts only renders that pass both failure checks.
  int renders = 0;
  std::vector<std::uint32_t> binds;
};

// Atomic because the workers build their players on their own threads. A test that expects 0
// relies on earlier tests having destroyed their pools.
std::atomic<int> live_players{0};

// Draws a flat frame: red = frame number, green = worker index, blue = 7, alpha = 0x80.
class FakePlayer final : public Player {
 public:
  FakePlayer(std::uint32_t worker, Script script, Record& record) : worker_(worker), s_(std::move(script)), r_(record) {
    ++live_players;
  }
  ~FakePlayer() override { --live_players; }

  // Keeps the caller's pointer without owning it, so the buffer must outlive later renders. The
  // length check multiplies in size_t, since stride times height can exceed 32 bits.
  PlayerStatus bind_target(std::uint32_t* px, std::size_t len, std::uint32_t stride, std::uint32_t w,
                           std::uint32_t h) override {
    std::lock_guard lock(r_.m);
    r_.binds.push_back(w);
    if (s_.bind_fails_at == w || len < std::size_t(stride) * h) return unexpected(PlayerFailure::InvalidArguments);
    px_ = px, len_ = len;
    return {};
  }
  PlayerStatus load(std::string_view json) override {
    if (s_.throw_on_load) throw std::runtime_error("quebrou");
    if (s_.load_fails) return unexpected(*s_.load_fails);
    // Duration and frame count stay 0 until non-empty text has been loaded, so reading them too
    // early looks like an animation without duration.
    loaded_ = !json.empty();
    return {};
  }
  float duration_ms() const override { return loaded_ ? s_.duration : 0; }
  float total_frames() const override { return loaded_ ? s_.total : 0; }
  std::vector<PlayerMarker> markers() const override { return s_.markers; }
  float current_frame() const override { return frame_; }
  PlayerStatus set_frame(float f) override {
    std::lock_guard lock(r_.m);
    r_.set_frames.push_back(f);
    // Accepts finite frames from 0 to total - 1 in steps of one half. With 156 frames, 155 and
    // 42.5 pass and 156 fails; 12.25 fails because floor(24.5) / 2 is 12.
    if (!std::isfinite(f) || f < 0 || f > s_.total - 1 || f != std::floor(f * 2) / 2)
      return unexpected(PlayerFailure::InvalidArguments);
    // Choosing the current frame again is refused with its own status. As frame_ starts at 0, even
    // the first request for frame 0 gets it, and the clamping test expects the pool to draw that
    // frame all the same.
    if (f == frame_) return unexpected(PlayerFailure::InsufficientCondition);
    frame_ = f;
    return {};
  }
  PlayerStatus render() override {
    if (s_.throw_on_frame == frame_) throw std::runtime_error("sem memória");
    if (s_.render_fails_at == frame_) return unexpected(PlayerFailure::Unknown);
    {
      std::lock_guard lock(r_.m);
      ++r_.renders;
    }
    // Packed as 0xAABBGGRR, which little-endian memory stores as red, green, blue, alpha. Worker 1
    // drawing frame 12 gives 0x8007010C, read back as 12, 1, 7, 128. A half frame loses its
    // fraction, so 42.5 shows as 42.
    std::uint32_t word = 0x80000000u | (7u << 16) | ((worker_ & 0xff) << 8) | (std::uint32_t(frame_) & 0xff);
    std::fill(px_, px_ + len_, word);
    return {};
  }

 private:
  std::uint32_t worker_;
  Script s_;
  Record& r_;
  bool loaded_ = false;
  float frame_ = 0;
  std::uint32_t* px_ = nullptr;
  std::size_t len_ = 0;
};

// One script per worker index (the last one serves the rest); records kept per worker.
struct Fakes {
  std::vector<Script> scripts;
  // A map, because references to its values stay valid when another worker's record is inserted;
  // each player holds such a reference.
  std::map<std::uint32_t, Record> records;
  // Guards the map only; the contents of a Record have their own mutex.
  std::mutex m;

  explicit Fakes(std::vector<Script> s = {Script{}}) : scripts(std::move(s)) {}
  PlayerFactory factory() {
    // Captures this, so the Fakes must outlive the pool. The tests therefore declare it first.
    return [this](std::uint32_t worker, std::uint32_t) {
      std::lock_guard lock(m);
      // With scripts {bad, good}, worker 0 gets bad and workers 1, 2 and so on get good.
      const Script& s = scripts[std::min<std::size_t>(worker, scripts.size() - 1)];
      return std::make_unique<FakePlayer>(worker, s, records[worker]);
    };
  }
  Record& record(std::uint32_t worker) {
    std::lock_guard lock(m);
    return records[worker];
  }
};

constexpr std::string_view kJson = R"({"fake":true})";

std::uint8_t worker_of(const FrameBytes& bytes) { return (*bytes)[1]; }
std::uint8_t frame_of(const FrameBytes& bytes) { return (*bytes)[0]; }

TEST(LottiePool, RequestsGoRoundRobinOverTheWorkers) {
  Fakes fakes;
  auto pool = Pool::create(kJson, 3, 0, fakes.factory());
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->worker_count(), 3u);
  std::vector<int> served;
  for (int i = 0; i < 4; ++i) {
    // Waiting for each reply before the next request fixes the order. The fourth request returns
    // to worker 0, which last drew frame 10 and must now give 13.
    auto bytes = pool->request_frame(float(10 + i), 4).wait();
    ASSERT_TRUE(bytes);
    served.push_back(worker_of(bytes));
    EXPECT_EQ(frame_of(bytes), 10 + i);
  }
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 0}));
}

TEST(LottiePool, ReplyIsStraightRgbaBytesOfTheWholeSquare) {
  Fakes fakes;
  auto pool = Pool::create(kJson, 1, 0, fakes.factory());
  ASSERT_TRUE(pool);
  auto bytes = pool->request_frame(12, 5).wait();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 5u * 5 * 4);
  for (std::size_t i = 0; i < bytes->size(); i += 4) {
    EXPECT_EQ((*bytes)[i], 12);
    EXPECT_EQ((*bytes)[i + 2], 7);
    // With alpha at one half and blue still 7, the colours were neither multiplied nor divided by
    // alpha on the way.
    EXPECT_EQ((*bytes)[i + 3], 0x80);
  }
}

TEST(LottiePool, MarkersAndFrameRateComeFromTheFirstWorkerThatLoaded) {
  Script bad;
  bad.load_fails = PlayerFailure::NotSupported;
  Script first;
  // The explicit length 6 covers o, FF, u, t, E2, 82. FF never occurs in UTF-8 and E2 82 is a
  // three-byte character cut short; each is expected to become one U+FFFD, written EF BF BD below.
  // The valid two-byte character in the third name stays as it is.
  first.markers = {{"in", 0, 96}, {std::string("o\xffut\xe2\x82", 6), 1, 2}, {"ok\xc3\xa9", 3, 4}};
  first.duration = 5000, first.total = 150;
  Script second;
  second.markers = {{"other", 0, 1}};
  Fakes fakes({bad, first, second});
  auto pool = Pool::create(kJson, 3, 0, fakes.factory());
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->worker_count(), 2u);
  EXPECT_FLOAT_EQ(pool->frame_rate(), 30);  // 150 frames over 5 s
  std::vector<LottieMarker> want{{"in", 0, 96}, {"o\xef\xbf\xbdut\xef\xbf\xbd", 1, 2}, {"ok\xc3\xa9", 3, 4}};
  EXPECT_EQ(pool->markers(), want);
}

TEST(LottiePool, SomeWorkersFailingLeavesAPoolOfTheRest) {
  log::Capture logs;
  Script bad;
  bad.load_fails = PlayerFailure::NotSupported;
  Fakes fakes({bad, Script{}});
  auto pool = Pool::create(kJson, 2, 0, fakes.factory());
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->worker_count(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "app::lottie",
                            "Lottie: falha ao carregar: dados inválidos ou não suportados (seguindo com 1 threads de desenho)"));
  // The rotation covers the surviving worker only, and its green byte shows that it kept the index
  // 1 it was started with.
  for (int i = 0; i < 3; ++i) {
    auto bytes = pool->request_frame(float(i), 2).wait();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(worker_of(bytes), 1);
  }
}

TEST(LottiePool, NoWorkerLoadingFailsWithTheLastFailure) {
  Script bind_fails;
  bind_fails.bind_fails_at = 64;
  Script no_duration;
  no_duration.duration = 0;
  Script dies;
  // An exception leaves no PlayerFailure to report, so the pool has its own text for a worker that
  // stopped while loading.
  dies.throw_on_load = true;
  Script bad_json;
  bad_json.load_fails = PlayerFailure::NotSupported;
  struct Case {
    std::vector<Script> scripts;
    std::string text;
  };
  // Scripts stand in worker order and the expected text belongs to the last worker. Swapping the
  // first two scripts swaps the message, so the result must not depend on which thread fails
  // first.
  std::vector<Case> cases{
      {{bind_fails, no_duration}, "animação sem duração"},
      {{no_duration, bind_fails}, "falha ao preparar o buffer de 64 px: argumentos inválidos"},
      {{bad_json}, "falha ao carregar: dados inválidos ou não suportados"},
      {{bad_json, dies}, "a thread da animação parou ao carregar"},
  };
  for (const auto& c : cases) {
    Fakes fakes(c.scripts);
    auto pool = Pool::create(kJson, std::uint32_t(c.scripts.size()), 0, fakes.factory());
    ASSERT_FALSE(pool) << c.text;
    EXPECT_EQ(pool.error().text, c.text);
    EXPECT_EQ(pool.error().display(), "Lottie: " + c.text);
  }
  EXPECT_EQ(live_players.load(), 0);
}

TEST(LottiePool, TextWithANulByteIsRefused) {
  Fakes fakes;
  // The length is given because a view built from the bare literal would end at the NUL. Counted
  // from zero, the NUL is at position 5 of the 7 bytes.
  auto pool = Pool::create(std::string_view("{\"a\":\0}", 7), 1, 0, fakes.factory());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().text, "byte NUL encontrado nos dados na posição 5");
}

TEST(LottiePool, ZeroWorkersStartsOne) {
  Fakes fakes;
  auto pool = Pool::create(kJson, 0, 0, fakes.factory());
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->worker_count(), 1u);
}

TEST(LottiePool, SizeZeroGivesNoneAndLeavesTheBuffer) {
  Fakes fakes;
  auto pool = Pool::create(kJson, 1, 0, fakes.factory());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->request_frame(20, 8).wait());
  auto none = pool->request_frame(20, 0);
  // A zero size counts as handed over although the reply is none; handed_over is false only in the
  // tests where the worker has ended or the pool is closed.
  EXPECT_TRUE(none.handed_over());
  EXPECT_FALSE(none.wait());
  auto again = pool->request_frame(20, 8).wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(frame_of(again), 20);
  Record& r = fakes.record(0);
  std::lock_guard lock(r.m);
  // Two requests for frame 20 at 8 px cost one render, so the empty request between them did not
  // disturb the buffer. The 64 in the list below is the binding made while loading.
  EXPECT_EQ(r.renders, 1);
  EXPECT_EQ(r.binds, (std::vector<std::uint32_t>{64, 8}));
}

TEST(LottiePool, FramesAreClampedToTheAnimation) {
  struct Case {
    float asked;
    float drawn;
  };
  // The upper limit is 156 - 1 = 155, and 42.5 must reach the player unrounded. Each case has a
  // fresh pool, so one render is expected every time.
  for (Case c : {Case{-5, 0}, Case{1000, 155}, Case{0, 0}, Case{155, 155}, Case{42.5f, 42.5f}}) {
    Fakes fakes;
    auto pool = Pool::create(kJson, 1, 0, fakes.factory());
    ASSERT_TRUE(pool);
    auto bytes = pool->request_frame(c.asked, 2).wait();
    ASSERT_TRUE(bytes) << c.asked;
    EXPECT_EQ(frame_of(bytes), std::uint8_t(c.drawn));
    Record& r = fakes.record(0);
    std::lock_guard lock(r.m);
    ASSERT_FALSE(r.set_frames.empty());
    EXPECT_EQ(r.set_frames.back(), c.drawn) << c.asked;
    EXPECT_EQ(r.renders, 1);
  }
}

TEST(LottiePool, TheSameFrameTwiceIsAnsweredFromTheBuffer) {
  Fakes fakes;
  auto pool = Pool::create(kJson, 1, 0, fakes.factory());
  ASSERT_TRUE(pool);
  auto a = pool->request_frame(30, 6).wait();
  auto b = pool->request_frame(30, 6).wait();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  {
    // The block releases the lock before the next request. The worker takes the same mutex in
    // bind_target, set_frame and render, so waiting for a reply while holding it would deadlock.
    Record& r = fakes.record(0);
    std::lock_guard lock(r.m);
    EXPECT_EQ(r.renders, 1);
  }
  // A new size binds a new buffer and draws again.
  auto c = pool->request_frame(30, 7).wait();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 7u * 7 * 4);
  Record& r = fakes.record(0);
  std::lock_guard lock(r.m);
  EXPECT_EQ(r.renders, 2);
}

TEST(LottiePool, DrawingFailuresAreWarnedAndGiveNone) {
  log::Capture logs;
  Script s;
  s.bind_fails_at = 9;
  s.render_fails_at = 40;
  Fakes fakes({s});
  auto pool = Pool::create(kJson, 1, 0, fakes.factory());
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->request_frame(3, 9).wait());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "app::lottie",
                            "Lottie: falha ao preparar o buffer de 9 px: argumentos inválidos"));
  // 12.25 lies inside the range, so clamping leaves it alone and it is the player that refuses it.
  EXPECT_FALSE(pool->request_frame(12.25f, 4).wait());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "app::lottie", "lottie: quadro 12.25 inválido: argumentos inválidos"));
  EXPECT_FALSE(pool->request_frame(40, 4).wait());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "app::lottie", "lottie: falha ao desenhar o quadro 40: erro desconhecido"));
  // NaN is neither below nor above a limit, so comparing cannot bring it into range; the reply
  // must be none.
  EXPECT_FALSE(pool->request_frame(std::nanf(""), 4).wait());
  // The worker goes on serving after each failure.
  auto ok = pool->request_frame(12, 4).wait();
  ASSERT_TRUE(ok);
  EXPECT_EQ(frame_of(ok), 12);
}

TEST(LottiePool, HugeSizesFailWithoutTakingTheWorkerDown) {
  Fakes fakes;
  auto pool = Pool::create(kJson, 1, 0, fakes.factory());
  ASSERT_TRUE(pool);
  // A square of this side at 4 bytes a pixel needs about 2^66 bytes, more than a 64-bit size can
  // hold. The next request goes to the same single worker and shows that it survived.
  EXPECT_FALSE(pool->request_frame(3, 4294967295u).wait());
  EXPECT_TRUE(pool->request_frame(3, 4).wait());
}

TEST(LottiePool, AWorkerThatEndedGivesNoneAtOnce) {
  Script s;
  s.throw_on_frame = 13;
  Fakes fakes({s});
  auto pool = Pool::create(kJson, 1, 0, fakes.factory());
  ASSERT_TRUE(pool);
  auto dying = pool->request_frame(13, 4);
  EXPECT_TRUE(dying.handed_over());
  EXPECT_FALSE(dying.wait());
  // Sent only after the wait above; sent earlier, it could still be queued to the dying worker and
  // count as handed over.
  auto later = pool->request_frame(14, 4);
  EXPECT_FALSE(later.handed_over());
  EXPECT_FALSE(later.wait());
}

TEST(LottiePool, ClosingAnswersQueuedRequestsAndJoinsTheWorkers) {
  Fakes fakes;
  // Declared outside the block so that the replies outlive the pool.
  std::vector<PendingFrame> pending;
  {
    auto pool = Pool::create(kJson, 2, 0, fakes.factory());
    ASSERT_TRUE(pool);
    // Nothing is waited for here, so requests may still be queued, three to a worker, when the
    // pool is destroyed.
    for (int i = 0; i < 6; ++i) pending.push_back(pool->request_frame(float(i), 3));
  }
  // The pool's destructor joined both workers: their players are gone and every queued request answered.
  EXPECT_EQ(live_players.load(), 0);
  for (auto& p : pending) EXPECT_TRUE(p.wait());

  auto pool = Pool::create(kJson, 1, 0, fakes.factory());
  ASSERT_TRUE(pool);
  // An explicit close leaves the pool object usable: later requests are answered with none at
  // once.
  pool->close();
  EXPECT_EQ(live_players.load(), 0);
  auto after = pool->request_frame(1, 3);
  EXPECT_FALSE(after.handed_over());
  EXPECT_FALSE(after.wait());
}

TEST(LottiePool, AwaitingResumesOnTheRuntimeAndThenCallsBack) {
  Fakes fakes;
  auto pool = Pool::create(kJson, 2, 0, fakes.factory());
  ASSERT_TRUE(pool);
  Runtime rt(1, 1);
  auto bytes = block_on(rt.executor(), await_frame(pool->request_frame(21, 2)));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(frame_of(bytes), 21);
  EXPECT_FALSE(block_on(rt.executor(), await_frame(pool->request_frame(21, 0))));

  // The callback may run on another thread, so a promise carries the bytes back. Waiting on its
  // future also keeps the captured reference valid until the callback has delivered.
  std::promise<FrameBytes> got;
  pool->request_frame(22, 2).then([&](FrameBytes b) { got.set_value(std::move(b)); });
  auto later = got.get_future().get();
  ASSERT_TRUE(later);
  EXPECT_EQ(frame_of(later), 22);
  rt.shutdown();
}

TEST(LottiePool, WorkerThreadsAreNamedByIndex) {
  std::mutex m;
  std::vector<std::string> names;
  Fakes fakes;
  auto inner = fakes.factory();
  PlayerFactory factory = [&](std::uint32_t worker, std::uint32_t threads) {
    char name[16] = {};
    // The factory is called on the worker's own thread, so pthread_self is the thread whose name
    // is checked. Linux limits names to 16 bytes with the final NUL.
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(m);
    names.push_back(name);
    return inner(worker, threads);
  };
  auto pool = Pool::create(kJson, 2, 3, factory);
  ASSERT_TRUE(pool);
  // Workers start in no fixed order, hence the sort. Reading without the mutex relies on both
  // factory calls being over when create returns.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lottie-0", "lottie-1"}));
}

TEST(LottiePool, FrameNumbersPrintInTheirShortestForm) {
  EXPECT_EQ(frame_text(12.0f), "12");
  EXPECT_EQ(frame_text(12.5f), "12.5");
  // As a float 0.1 is really 0.10000000149, so the expected text is the shortest one that reads
  // back as the same float.
  EXPECT_EQ(frame_text(0.1f), "0.1");
  EXPECT_EQ(frame_text(-5.0f), "-5");
}

}  // namespace
}  // namespace dc::lottie
