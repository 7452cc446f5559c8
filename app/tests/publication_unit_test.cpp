// Rules of the publication that need no room: errors, guest order, sizes, publish options, tasks and locks.
#include "app/p2p/direct_connections.h"
#include "app/publisher/publisher.h"

#include <gtest/gtest.h>

#include <future>

using namespace dc;
using namespace dc::publisher;
using namespace std::chrono_literals;

namespace {

template <class T>
T run(awaitable<T> task) {
  return block_on(Runtime::global().executor(), std::move(task));
}

bool eventually_finished(const Task& t) {
  // Up to 2000 steps of 5 ms, about 10 seconds; the result is read once more after the loop, so a
  // timeout returns false.
  for (int i = 0; i < 2000 && !t.finished(); ++i) std::this_thread::sleep_for(5ms);
  return t.finished();
}

// Fulfils the promise from its destructor, so the signal comes when the coroutine's frame goes,
// whether it ran to its end, threw or was cancelled.
struct SetOnExit {
  std::promise<void>* p;
  ~SetOnExit() { p->set_value(); }
};

awaitable<void> wait_an_hour(std::promise<void>* ended) {
  SetOnExit signal{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> nothing() { co_return; }

awaitable<void> poll_abort(AbortFlag a, std::atomic<bool>* saw) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!a->load()) {
    timer.expires_after(5ms);
    // as_tuple returns a cancelled wait as an error code instead of throwing, so the loop gets to
    // look at the flag and record that it was seen.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  *saw = true;
}

// Writes its id on entry and the negative id before leaving. The guard is declared first and so
// released last, after the second entry; two overlapping holders would show as 1, 2 in a row.
awaitable<void> hold(AsyncMutex* mutex, int id, std::vector<int>* order, std::mutex* order_lock) {
  auto guard = co_await mutex->lock();
  {
    // Confined to a block, so that the std::mutex is free before the coroutine suspends: it may
    // resume on another thread, which must not unlock it.
    std::lock_guard l(*order_lock);
    order->push_back(id);
  }
  co_await sleep_for(20ms);
  std::lock_guard l(*order_lock);
  order->push_back(-id);
}

TEST(PublishErrorText, EachKindHasItsDisplay) {
  EXPECT_EQ(PublishError::video_capture("x").display(), "falha ao capturar o vídeo: x");
  EXPECT_EQ(PublishError::audio_capture("x").display(), "falha ao capturar o áudio: x");
  EXPECT_EQ(PublishError::connect("x").display(), "falha ao conectar no LiveKit: x");
  EXPECT_EQ(PublishError::publish("x").display(), "falha ao publicar no LiveKit: x");
}

TEST(GuestOrder, LowerCasedNamesThenIdentities) {
  std::vector<GuestEntry> g = {{"x", "bia"}, {"z", "ana"}, {"y", "Ana"}, {"w", "w"}, {"b", "Élia"}, {"a", "élia"}};
  // Names are compared in lower case, so "ana" and "Ana" tie and the identities decide: y before
  // z. "Élia" and "élia" tie as well, giving a before b, and follow "w" because é starts with a
  // larger byte in UTF-8.
  std::stable_sort(g.begin(), g.end(), guest_before);
  std::vector<std::string> ids;
  for (const auto& e : g) ids.push_back(e.identity);
  EXPECT_EQ(ids, (std::vector<std::string>{"y", "z", "x", "w", "a", "b"}));
}

TEST(StartSizes, FirstFrameFittedIntoTheBox) {
  struct Case {
    uint32_t w, h, bw, bh, ew, eh;
  };
  // 1366x768 into 1280x720 gives 719.6 rows, cut to the even 718. 1001x601 already fits, so it is
  // neither enlarged nor made even. For the upright 1080x1920 the box is turned too, giving
  // 720x1280 and not 405x720.
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 1920, 1080}, {1366, 768, 1280, 720, 1280, 718}, {1366, 768, 1920, 1080, 1366, 768},
      {1001, 601, 1920, 1080, 1001, 601},   {1080, 1920, 1280, 720, 720, 1280}, {1280, 720, 960, 540, 960, 540},
      {1920, 1080, 854, 480, 852, 480},
  };
  for (const auto& c : cases) {
    auto [w, h] = fit_into_box(c.w, c.h, c.bw, c.bh);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
  }
}

TEST(StartSizes, BlankStillFrameIsTheBoxFittedDarkPicture) {
  auto f = blank_still_frame(854, 480);
  EXPECT_EQ(f.width, 852u);
  EXPECT_EQ(f.height, 480u);
  EXPECT_EQ(f.stride, 4u * 852);
  EXPECT_EQ(f.timestamp_us, 0);
  EXPECT_FALSE(f.texture);
  ASSERT_EQ(f.data.size(), size_t{4} * 852 * 480);
  // The bytes are in the order blue, green, red, alpha, so this is the opaque colour 0x14161A.
  for (size_t i = 0; i < f.data.size(); i += 4) {
    ASSERT_EQ(f.data[i], 0x1A);
    ASSERT_EQ(f.data[i + 1], 0x16);
    ASSERT_EQ(f.data[i + 2], 0x14);
    ASSERT_EQ(f.data[i + 3], 0xFF);
  }
}

TEST(VideoOptions, CodecBackendAndScaledBitRateByPath) {
  struct Case {
    VideoPath path;
    livekit::VideoCodec codec;
    livekit::EncoderBackend backend;
  };
  const Case cases[] = {
      {VideoPath::Vp8Software, livekit::VideoCodec::VP8, livekit::EncoderBackend::Automatic},
      {VideoPath::H264Software, livekit::VideoCodec::H264, livekit::EncoderBackend::Software},
      {VideoPath::H264Gpu, livekit::VideoCodec::H264, livekit::EncoderBackend::PreEncoded},
  };
  p2p::DirectConnections half;
  // Gives the server half of the bit rate. 4'000'001 × 500 / 1000 is 2'000'000.5, so the odd value
  // shows whether the result is cut or rounded; without direct connections the rate passes
  // unscaled.
  half.server_ratio_permille = 500;
  for (const auto& c : cases) {
    VideoSettings s;
    s.path = c.path;
    s.bitrate = 4'000'001;
    s.fps = 30;
    // Passing no direct connections must leave the rate exactly as set.
    auto o = video_publish_options(s, nullptr);
    EXPECT_EQ(o.video_codec, c.codec);
    EXPECT_EQ(o.encoder_backend, c.backend);
    ASSERT_TRUE(o.video_encoding);
    EXPECT_EQ(o.video_encoding->max_bitrate, 4'000'001u);
    EXPECT_DOUBLE_EQ(o.video_encoding->max_framerate, 30.0);
    EXPECT_FALSE(o.audio_encoding);
    EXPECT_FALSE(o.simulcast);
    EXPECT_TRUE(o.dtx);
    EXPECT_TRUE(o.red);
    EXPECT_EQ(o.source, livekit::TrackSource::ScreenShare);
    EXPECT_TRUE(o.stream.empty());
    EXPECT_EQ(video_publish_options(s, &half).video_encoding->max_bitrate, 2'000'000u);  // truncated
  }
  auto a = audio_publish_options();
  ASSERT_TRUE(a.audio_encoding);
  EXPECT_EQ(a.audio_encoding->max_bitrate, 128'000u);
  EXPECT_FALSE(a.video_encoding);
  EXPECT_FALSE(a.dtx);
  EXPECT_FALSE(a.red);
  EXPECT_EQ(a.source, livekit::TrackSource::ScreenShareAudio);
}

TEST(GpuLabel, AdapterDescriptionElseEncoderName) {
  // The third field, when filled, wins over the first; when it is empty the first is used.
  EXPECT_EQ(gpu_label({"Codificador X", "VEN_10DE", "Placa Y", 0}), "placa de vídeo (Placa Y)");
  EXPECT_EQ(gpu_label({"Codificador X", "VEN_10DE", "", 1}), "placa de vídeo (Codificador X)");
}

TEST(AudioSink, AFullFeedLosesWhatDoesNotFitAndAClosedOneLosesEverything) {
  auto counters = std::make_shared<FrameCounters>();
  // Room for 100 chunks and nobody reading: of the 150 offered below, 100 stay and 50 are counted
  // as lost, while the offered counter includes them all.
  auto feed = AudioFeed::make(Runtime::global().executor(), 100);
  auto channel = feed.channel();
  auto sink = audio_sink(feed, counters);
  for (int i = 0; i < 150; ++i) sink(capture::AudioChunk(960, 1));
  EXPECT_EQ(counters->audio_offered.load(), 150u);
  EXPECT_EQ(counters->audio_lost.load(), 50u);
  // The channel stays open while the sink holds a sender, and closes with the last one.
  feed = AudioFeed();
  EXPECT_TRUE(channel->is_open());
  sink = nullptr;
  EXPECT_FALSE(channel->is_open());
}

TEST(Tasks, AbortEndsAWaitingTaskWithoutWaitingForIt) {
  std::promise<void> ended;
  auto done = ended.get_future();
  auto task = Task::spawn(Runtime::global().executor(), "espera", [&ended](AbortFlag) { return wait_an_hour(&ended); });
  EXPECT_FALSE(task.finished());
  task.abort();
  // The timer would run for an hour, so an end within 10 seconds can only come from the abort.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually_finished(task));
}

TEST(Tasks, AddingToAStoppedPublicationAbortsTheTask) {
  PublicationState state(Runtime::global().executor());
  add_task(state, Task::spawn(state.executor, "a", [](AbortFlag) { return nothing(); }));
  EXPECT_EQ(state.tasks.size(), 1u);
  // From here on a task must not be stored, since the stop that would have ended it is over; it is
  // aborted instead and the list stays at one.
  state.stopped = true;
  std::atomic<bool> saw_abort{false};
  add_task(state, Task::spawn(state.executor, "b", [&saw_abort](AbortFlag a) { return poll_abort(a, &saw_abort); }));
  EXPECT_EQ(state.tasks.size(), 1u);
  for (int i = 0; i < 1000 && !saw_abort; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_abort);
}

TEST(Tasks, AVideoThreadOfferedAfterTheStopIsHandedBack) {
  PublicationState state(Runtime::global().executor());
  std::promise<std::optional<HandOver>> first_result;
  // Returns the thread that was replaced, or the offered one if it was refused, and a flag telling
  // which of the two it is.
  auto [old, refused] = install_video_thread(state, VideoThread(std::thread([] {}), first_result.get_future()));
  EXPECT_FALSE(old);
  EXPECT_FALSE(refused);
  state.stopped = true;
  std::promise<std::optional<HandOver>> second_result;
  auto [back, refused_now] = install_video_thread(state, VideoThread(std::thread([] {}), second_result.get_future()));
  EXPECT_TRUE(refused_now);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->thread.joinable());
  // A refused thread comes back still joinable, and joining it is then the caller's duty.
  back->thread.join();
  ASSERT_TRUE(state.video_thread);
  // The first thread is still held by the state and is joined here, as destroying a joinable
  // std::thread would terminate the test.
  state.video_thread->thread.join();
}

TEST(AsyncLock, HoldersFollowOneAnotherInArrivalOrder) {
  AsyncMutex mutex(Runtime::global().executor());
  std::vector<int> order;
  std::mutex order_lock;
  auto first = asio::co_spawn(Runtime::global().executor(), hold(&mutex, 1, &order, &order_lock), asio::use_future);
  // The first holder gets a 5 ms start and keeps the lock for 20 ms, so the second is meant to
  // arrive while it is taken and has to wait.
  std::this_thread::sleep_for(5ms);
  auto second = asio::co_spawn(Runtime::global().executor(), hold(&mutex, 2, &order, &order_lock), asio::use_future);
  first.get();
  second.get();
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2}));
  // Both holders have released the lock by now. The second attempt fails because the lock is not
  // recursive.
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
