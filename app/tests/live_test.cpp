// A live publication of a private Xvfb screen into testbed/lk: room events, server presence, source switch,
// pause and resume, the source watchdog and changing the video settings, as testbed/lk decodes them.
#include "app/p2p/direct_connections.h"
#include "app/publisher/live.h"
#include "app/tests/publication_support.h"
#include "base/log.h"
#include "capture/list.h"
#include "capture/tests/fixtures.h"
#include "rtc/livekit/tests/lk_server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

using namespace dc;
using namespace dc::publisher;
using namespace std::chrono_literals;

namespace {

// The two colours have red and blue swapped, which puts them 0x99 = 153 apart in both, far beyond
// the tolerance of near_colour(), and makes a swapped channel order show up as the wrong picture.
constexpr uint32_t kScreenRgb = 0x3366CC;
constexpr uint32_t kWindowRgb = 0xCC6633;

template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = 30s) {
  return capture::testing::eventually(pred, timeout);
}

using dc::publisher::testing::run;
using dc::publisher::testing::StopAtEnd;

// Solid override-redirect windows; a white square moves over a window so that frames keep coming. A window's
// square stops before the window goes, so that no X error reaches the capture's error trap.
class Scene {
 public:
  // Has to come before any other Xlib call, because the mover threads use Xlib at the same time as
  // the thread that owns the scene.
  Scene() {
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
  }
  // The movers are joined first: destroying a std::thread that is still joinable ends the program.
  ~Scene() {
    for (auto& [window, mover] : movers_) mover.stop();
    if (display_) XCloseDisplay(display_);
  }
  // Makes a window of one colour on top of the others. The server paints the background by itself,
  // so no expose events have to be handled. XSync returns once the server has handled the
  // requests, so the id can then be used from another connection, as animate() does.
  uint64_t solid(int x, int y, int w, int h, uint32_t rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(display_, DefaultRootWindow(display_), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(display_, win);
    XSync(display_, False);
    return win;
  }
  // The thread runs on its own display connection and shares nothing with the scene but the window
  // id and the halt flag. The flag is held by a shared_ptr that the thread copies, so it does not
  // depend on the map entry staying alive.
  void animate(uint64_t window) {
    auto& mover = movers_[window];
    mover.halt = std::make_shared<std::atomic<bool>>(false);
    mover.thread = std::thread([halt = mover.halt, window] {
      Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      XSetWindowAttributes a{};
      a.background_pixel = 0xFFFFFF;
      Window square = XCreateWindow(d, Window(window), 0, 0, 16, 16, 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWBackPixel, &a);
      XMapWindow(d, square);
      for (int i = 0; !*halt; ++i) {
        XMoveWindow(d, square, (i * 8) % 200, 0);
        XSync(d, False);
        std::this_thread::sleep_for(30ms);
      }
      XDestroyWindow(d, square);
      XCloseDisplay(d);
    });
  }
  void destroy(uint64_t window) {
    if (auto it = movers_.find(window); it != movers_.end()) {
      it->second.stop();
      movers_.erase(it);
    }
    XDestroyWindow(display_, Window(window));
    XSync(display_, False);
  }

 private:
  struct Mover {
    std::shared_ptr<std::atomic<bool>> halt;
    std::thread thread;
    // Can be called again or on an entry that never started: a missing flag and a thread already
    // joined are both passed over. The flag is set before the join, which then waits until the
    // loop next looks at it.
    void stop() {
      if (halt) *halt = true;
      if (thread.joinable()) thread.join();
    }
  };
  Display* display_ = nullptr;
  std::map<uint64_t, Mover> movers_;
};

// The servers and the scene that the tests share. The order of the members matters: the X server
// is up before Scene opens its connection, and as members are destroyed in reverse, that
// connection closes before the server ends.
struct Rig {
  capture::testing::XServer x{1920, 1080, false};
  capture::testing::PulseServer pulse;
  dc::rtc::livekit::testing::LkServer lk;
  Scene scene;
  uint64_t screen = 0;

  Rig() {
    screen = scene.solid(0, 0, 1920, 1080, kScreenRgb);
    scene.animate(screen);
  }
  std::string token(const std::string& identity) { return lk.token(identity, "sala"); }
  capture::testing::Child tone(int hz) {
    return capture::testing::Child::spawn({capture::testing::helper("capture_tone"), std::to_string(hz)}, false,
                                          {"PULSE_SERVER=" + pulse.server()});
  }
  nlohmann::json tracks(const std::string& identity, const std::string& kind) {
    // published=1 leaves out tracks that were withdrawn; dump() asks without it, so a failure
    // message is not limited to the published ones.
    return lk.get("/tracks?identity=" + identity + "&kind=" + kind + "&published=1");
  }
  std::string dump(const std::string& identity) { return lk.get("/tracks?identity=" + identity).dump(); }
  // The one published track of that kind, once it has decoded `frames` more than `after`.
  std::optional<nlohmann::json> wait_track(const std::string& identity, const std::string& kind, int frames,
                                           std::chrono::seconds timeout = 60s) {
    // Stays empty on a timeout. frames is compared with the track's total count, so a caller that
    // wants progress adds its margin to an earlier count, and 0 accepts a track with nothing
    // decoded yet. Two tracks of the kind at once do not count as found and the wait goes on.
    std::optional<nlohmann::json> found;
    eventually(
        [&] {
          auto list = tracks(identity, kind);
          if (list.size() != 1 || list[0]["media"].value("frames", 0) < frames) return false;
          found = list[0];
          return true;
        },
        timeout);
    return found;
  }
  nlohmann::json participant(const std::string& identity) {
    auto list = lk.get("/participants?identity=" + identity);
    return list.empty() ? nlohmann::json::object() : list[0];
  }
  std::string paused_attribute(const std::string& identity) {
    auto attributes = participant(identity).value("attributes", nlohmann::json::object());
    return attributes.value("paused", std::string("<none>"));
  }
};

// The tolerance applies to each channel by itself, since encoding shifts colours a little.
// Anything but a list of three is no match rather than an error, which lets a poller keep asking.
bool near_colour(const nlohmann::json& rgb, uint32_t want, int tolerance = 24) {
  if (!rgb.is_array() || rgb.size() != 3) return false;
  const int w[3] = {int(want >> 16 & 0xFF), int(want >> 8 & 0xFF), int(want & 0xFF)};
  for (int c = 0; c < 3; ++c)
    if (std::abs(rgb[c].get<int>() - w[c]) > tolerance) return false;
  return true;
}

// The mean of the middle ninth of a BGRA frame, as 0xRRGGBB.
uint32_t centre_rgb(const capture::CapturedFrame& f) {
  uint64_t sum[3] = {};
  uint64_t n = 0;
  // Rows are found through the stride, which can be wider than 4 * width. For 1920x1080 the loops
  // cover 640 x 360 pixels.
  for (uint32_t y = f.height / 3; y < 2 * f.height / 3; ++y)
    for (uint32_t x = f.width / 3; x < 2 * f.width / 3; ++x, ++n)
      for (int c = 0; c < 3; ++c) sum[c] += f.data[size_t(y) * f.stride + 4 * x + c];
  if (n == 0) return 0;
  // The bytes are in the order B, G, R, so sum[2] is red and goes to the top.
  return uint32_t(sum[2] / n) << 16 | uint32_t(sum[1] / n) << 8 | uint32_t(sum[0] / n);
}

// Counts exact matches, not parts of a line, so a test can prove that something was logged once
// and no more.
int count_lines(const log::Capture& logs, const std::string& text) {
  int n = 0;
  for (const auto& r : logs.records())
    if (r.message == text) ++n;
  return n;
}

// Looks through the process's own threads in /proc for names that start with capture-. The kernel
// cuts a thread name to 15 characters, so the start is compared and not the whole. A thread that
// ends between the listing and the open gives an empty name and is passed over.
bool capture_threads_running() {
  bool found = false;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("capture-", 0) == 0) found = true;
    }
    closedir(dir);
  }
  return found;
}

capture::CaptureTarget first_monitor() {
  auto monitors = capture::list_monitors();
  if (monitors.ok() && !monitors.value().empty()) return capture::CaptureTarget::monitor(monitors.value()[0].id);
  return capture::CaptureTarget::monitor(0);
}

// No sound, 2 Mbit/s and 15 fps unless a test changes them before begin(). The box is the largest
// size sent: a 1920x1080 screen in a box of 1280x720 goes out as 1280x720.
PublishSettings settings(VideoPath path, uint32_t box_w, uint32_t box_h) {
  PublishSettings s;
  s.target = first_monitor();
  s.audio = capture::AudioSource::none();
  s.max_width = box_w;
  s.max_height = box_h;
  s.bitrate = 2'000'000;
  s.fps = 15;
  s.path = path;
  return s;
}

class LiveTest : public ::testing::Test {
 protected:
  // One rig serves the whole suite, so its servers and room are shared by the tests. Each test
  // publishes under an identity of its own, which keeps its queries apart from what earlier tests
  // left in the room.
  static void SetUpTestSuite() { rig_ = new Rig(); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  Publication begin(const PublishSettings& s, const std::string& identity,
                    std::shared_ptr<p2p::DirectConnections> direct = nullptr) {
    auto started = run(start(s, std::nullopt, rig_->lk.plain_url(), rig_->token(identity), direct));
    if (!started.ok()) ADD_FAILURE() << started.error().display();
    return started.value();
  }
  static Rig* rig_;
};
Rig* LiveTest::rig_ = nullptr;

TEST_F(LiveTest, RoomEventsSetTheConnectionAndTheDisconnectReason) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  Publication p = begin(settings(VideoPath::H264Software, 1280, 720), "host-events");
  StopAtEnd guard{p};
  auto track = rig.wait_track("host-events", "video", 5);
  ASSERT_TRUE(track) << rig.dump("host-events");

  // A guest comes and goes.
  rig.lk.post("/inject", {{"identity", "guest-1"}, {"name", "Ana"}});
  EXPECT_TRUE(eventually([&] { return logs.contains(log::Level::Info, "app::publisher", "convidado entrou: Ana"); }));
  rig.lk.post("/remove", {{"identity", "guest-1"}});
  EXPECT_TRUE(eventually([&] { return logs.contains(log::Level::Info, "app::publisher", "convidado saiu: Ana"); }));

  // The signalling connection drops: reconnecting, then reconnected, and the frames keep decoding.
  rig.lk.post("/drop", {{"identity", "host-events"}, {"how", "abort"}});
  EXPECT_TRUE(eventually([&] { return logs.contains(log::Level::Warn, "app::publisher", "reconectando ao LiveKit"); }));
  EXPECT_TRUE(eventually([&] { return logs.contains(log::Level::Info, "app::publisher", "reconectado ao LiveKit"); }));
  // No polling here: once the reconnected line is logged, the flag and the status have to be back
  // in place already.
  EXPECT_TRUE(p.state()->connected->load());
  EXPECT_EQ(p.guests().connection.kind, ConnectionStatus::Kind::Connected);
  EXPECT_FALSE(p.state()->disconnect_reason->get());
  // Ten frames more than were counted after the reconnection show that video still flows, which
  // the earlier total alone would not.
  const int before = rig.tracks("host-events", "video")[0]["media"].value("frames", 0);
  EXPECT_TRUE(rig.wait_track("host-events", "video", before + 10)) << rig.dump("host-events");

  // The server sends us away: Disconnected with the reason's name.
  rig.lk.post("/leave", {{"identity", "host-events"}, {"reason", "SERVER_SHUTDOWN"}});
  EXPECT_TRUE(eventually([&] { return !p.state()->connected->load(); }));
  EXPECT_TRUE(eventually([&] { return p.guests().connection.kind == ConnectionStatus::Kind::Disconnected; }));
  // The server's SERVER_SHUTDOWN appears as ServerShutdown in the status, the shared state and the
  // log alike.
  EXPECT_EQ(p.guests().connection.reason, "ServerShutdown");
  EXPECT_EQ(p.state()->disconnect_reason->get(), std::optional<std::string>("ServerShutdown"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "app::publisher", "desconectado do LiveKit: ServerShutdown"));
}

TEST_F(LiveTest, TracksLeaveTheRoomWhileNobodyWatchesThroughTheServer) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  auto tone = rig.tone(880);
  auto direct = std::make_shared<p2p::DirectConnections>();
  direct->someone_on_server = true;
  auto s = settings(VideoPath::H264Software, 1280, 720);
  s.audio = capture::AudioSource::system();
  Publication p = begin(s, "host-presence", direct);
  StopAtEnd guard{p};
  // Published tracks only: with both tracks up the room client's video stops reaching testbed/lk after its
  // first frames (a known fault of the client), so decoded video is not required here.
  ASSERT_TRUE(rig.wait_track("host-presence", "video", 0)) << rig.dump("host-presence");
  ASSERT_TRUE(rig.wait_track("host-presence", "audio", 5)) << rig.dump("host-presence");

  // The last viewer on the server moves to a direct path.
  direct->someone_on_server = false;
  // The flag is written before the signal, so a follower that wakes up reads the new value.
  direct->presence_changed.signal();
  EXPECT_TRUE(eventually([&] {
    return rig.tracks("host-presence", "video").empty() && rig.tracks("host-presence", "audio").empty();
  })) << rig.dump("host-presence");
  EXPECT_TRUE(eventually([&] {
    return count_lines(logs, "trilha de áudio retirada do LiveKit (ninguém no servidor)") == 1;
  }));
  // Read without waiting, which relies on the video being withdrawn, and logged, before the audio.
  EXPECT_EQ(count_lines(logs, "trilha de vídeo retirada do LiveKit (ninguém no servidor)"), 1);
  EXPECT_FALSE(p.state()->video_published->load());
  EXPECT_FALSE(p.state()->video_track->get());
  const auto last_frames = p.state()->frame_counters->queued.load();
  EXPECT_TRUE(eventually([&] { return p.state()->frame_counters->queued.load() > last_frames + 5; }))
      << "the capture goes on";

  // Two changes at once: one comes back to the server, twice signalled; the tracks are published once.
  direct->someone_on_server = true;
  direct->presence_changed.signal();
  direct->presence_changed.signal();
  ASSERT_TRUE(rig.wait_track("host-presence", "video", 0)) << rig.dump("host-presence");
  ASSERT_TRUE(rig.wait_track("host-presence", "audio", 5)) << rig.dump("host-presence");
  // Leaves time for a second publication, should the second signal cause one, before the tracks
  // are counted.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rig.tracks("host-presence", "video").size(), 1u) << rig.dump("host-presence");
  EXPECT_EQ(rig.tracks("host-presence", "audio").size(), 1u) << rig.dump("host-presence");
  // One publication at the start and one on the return.
  EXPECT_EQ(count_lines(logs, "trilha de vídeo publicada no LiveKit"), 2);
  EXPECT_EQ(count_lines(logs, "trilha de áudio publicada"), 2);

  // The manager shuts down: the follower ends without touching the tracks.
  direct->closed = true;
  // closed goes first: were the follower to see only an empty server, it would withdraw the tracks
  // as it did above.
  direct->someone_on_server = false;
  direct->presence_changed.signal();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.tracks("host-presence", "video").size(), 1u);
}

TEST_F(LiveTest, SwitchingTheSourceChangesThePictureAndTheSound) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  auto tone = rig.tone(660);
  // Smaller than the 1920x1080 box of this test, so the window is sent at its own 640x360.
  const uint64_t window = rig.scene.solid(100, 100, 640, 360, kWindowRgb);
  rig.scene.animate(window);
  auto s = settings(VideoPath::H264Software, 1920, 1080);
  Publication p = begin(s, "host-switch");
  StopAtEnd guard{p};
  auto first = rig.wait_track("host-switch", "video", 5);
  ASSERT_TRUE(first) << rig.dump("host-switch");
  EXPECT_TRUE(eventually([&] { return near_colour(rig.tracks("host-switch", "video")[0]["media"]["center_rgb"], kScreenRgb); }));

  // The same sources while both run: nothing restarts, nothing is logged.
  EXPECT_FALSE(run(switch_source(p.state(), s.target, s.audio)));
  // switch_source() returns an error or nothing, so EXPECT_FALSE on its result stands for success.
  // The counts show that a source equal to the running one is left alone.
  EXPECT_EQ(count_lines(logs, "fonte de vídeo trocada"), 0);
  EXPECT_EQ(count_lines(logs, "fonte de áudio trocada"), 0);

  // Screen to window: the picture and its size change, the video track stays.
  EXPECT_FALSE(run(switch_source(p.state(), capture::CaptureTarget::window(window), s.audio)));
  EXPECT_EQ(count_lines(logs, "fonte de vídeo trocada"), 1);
  EXPECT_TRUE(eventually([&] {
    auto list = rig.tracks("host-switch", "video");
    return list.size() == 1 && near_colour(list[0]["media"]["center_rgb"], kWindowRgb) &&
           list[0]["media"]["width"] == 640 && list[0]["media"]["height"] == 360;
  })) << rig.dump("host-switch");
  // The same sid means that the track was kept, so viewers need not subscribe again.
  EXPECT_EQ(rig.tracks("host-switch", "video")[0]["sid"], (*first)["sid"]);
  EXPECT_EQ(p.source().first, capture::CaptureTarget::window(window));

  // A window that no longer exists is refused; the running capture goes on.
  EXPECT_TRUE(run(switch_source(p.state(), capture::CaptureTarget::window(0x7FFFFFF), s.audio)));
  EXPECT_EQ(p.source().first, capture::CaptureTarget::window(window));

  // Sound on: the audio track joins the room.
  EXPECT_FALSE(run(switch_source(p.state(), capture::CaptureTarget::window(window), capture::AudioSource::system())));
  EXPECT_EQ(count_lines(logs, "fonte de áudio trocada"), 1);
  EXPECT_TRUE(rig.wait_track("host-switch", "audio", 5)) << rig.dump("host-switch");
  EXPECT_EQ(p.source().second, capture::AudioSource::system());

  // Sound off: the audio track leaves the room and the record goes.
  EXPECT_FALSE(run(switch_source(p.state(), capture::CaptureTarget::window(window), capture::AudioSource::none())));
  EXPECT_EQ(count_lines(logs, "trilha de áudio retirada"), 1);
  EXPECT_TRUE(eventually([&] { return rig.tracks("host-switch", "audio").empty(); })) << rig.dump("host-switch");
  EXPECT_FALSE(p.state()->audio_track.has_value());
  EXPECT_EQ(p.source().second, capture::AudioSource::none());
  // Still the one switch from the screen: neither the refused window nor the two sound changes
  // restarted the video.
  EXPECT_EQ(count_lines(logs, "fonte de vídeo trocada"), 1);
  rig.scene.destroy(window);
}

TEST_F(LiveTest, PauseShowsTheStillImageAndResumeRunsTheCaptureAgain) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  auto direct = std::make_shared<p2p::DirectConnections>();
  direct->someone_on_server = true;
  auto s = settings(VideoPath::H264Software, 1280, 720);
  Publication p = begin(s, "host-pause", direct);
  StopAtEnd guard{p};
  ASSERT_TRUE(rig.wait_track("host-pause", "video", 5));
  EXPECT_TRUE(eventually([&] { return near_colour(rig.tracks("host-pause", "video")[0]["media"]["center_rgb"], kScreenRgb); }));

  EXPECT_EQ(run(pause_task(p, true)), std::nullopt);
  EXPECT_EQ(count_lines(logs, "transmissão pausada pelo host"), 1);
  EXPECT_EQ(p.guests().paused, PauseReason::Host);
  EXPECT_EQ(rig.paused_attribute("host-pause"), "host");
  {
    std::lock_guard lock(direct->state_lock);
    EXPECT_EQ(direct->state.paused, "host");
  }
  // A pause ends the capture threads themselves and does not merely hide their frames. The check
  // covers the whole process, so no other capture may be running here.
  EXPECT_TRUE(eventually([] { return !capture_threads_running(); }));
  // The still image, made from the last frame at the capture size, is what the room decodes.
  std::optional<capture::CapturedFrame> still;
  EXPECT_TRUE(eventually([&] {
    still = p.video_state();
    return still && still->timestamp_us == 0;  // the video thread has taken the still image
  }));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, 1920u);  // the capture size, not the 1280x720 sent
  EXPECT_EQ(still->height, 1080u);
  EXPECT_EQ(still->stride, 4 * still->width);
  const uint32_t still_rgb = centre_rgb(*still);
  EXPECT_TRUE(eventually([&] { return near_colour(rig.tracks("host-pause", "video")[0]["media"]["center_rgb"], still_rgb); }))
      << rig.dump("host-pause") << " still " << std::hex << still_rgb;

  // A second pause changes nothing; a watchdog pause does not replace the host's reason.
  EXPECT_FALSE(run(set_paused(p.state(), PauseReason::Host)));
  // Both calls report success although they change nothing, so a caller cannot tell from the
  // result which reason is in force; guests().paused holds it.
  EXPECT_FALSE(run(set_paused(p.state(), PauseReason::Source)));
  EXPECT_EQ(count_lines(logs, "transmissão pausada pelo host"), 1);
  EXPECT_EQ(p.guests().paused, PauseReason::Host);

  // Resume: the same screen again, the marks cleared.
  EXPECT_EQ(run(pause_task(p, false)), std::nullopt);
  // A resume starts the capture through the same path as a source switch, and so logs this line,
  // once.
  EXPECT_EQ(count_lines(logs, "fonte de vídeo trocada"), 1);
  EXPECT_FALSE(p.guests().paused);
  EXPECT_EQ(rig.paused_attribute("host-pause"), "<none>");  // an empty value deletes the key
  {
    std::lock_guard lock(direct->state_lock);
    EXPECT_EQ(direct->state.paused, "");
  }
  EXPECT_TRUE(eventually([&] { return near_colour(rig.tracks("host-pause", "video")[0]["media"]["center_rgb"], kScreenRgb); }));

  // After the stop both fail with the stop's text.
  run(stop(p));
  // The first part tells a failed pause from a failed resume; the rest is the error they share.
  EXPECT_EQ(run(pause_task(p, true)), std::optional<std::string>(
                                          "Não foi possível pausar: falha ao capturar o vídeo: a transmissão foi encerrada"));
  EXPECT_EQ(run(pause_task(p, false)),
            std::optional<std::string>(
                "Não foi possível continuar: falha ao capturar o vídeo: a transmissão foi encerrada"));
}

TEST_F(LiveTest, APauseWhoseFrameChannelIsHeldUnreadEndsWithinItsBound) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  Publication p = begin(settings(VideoPath::H264Gpu, 1280, 720), "host-race");
  StopAtEnd guard{p};
  ASSERT_TRUE(rig.wait_track("host-race", "video", 5));
  // Like a GPU fall-back waiting for the operation lock: the video thread has ended and its receiving end of
  // the frame channel is held, unread, while the capture fills the channel.
  std::optional<VideoThread> thread;
  {
    // The thread object is moved out under the lock that guards it, and the slot is emptied, so
    // that set_paused() finds no video thread to talk to.
    std::lock_guard lock(p.state()->video_thread_lock);
    thread = std::move(p.state()->video_thread);
    p.state()->video_thread.reset();
  }
  ASSERT_TRUE(thread);
  // The stop flag has to be set before the join, or the join would wait for a thread that keeps
  // running. join() hands back the receiving end of the channel, and keeping it in held leaves the
  // channel open.
  p.state()->video_stop->store(true);
  auto held = thread->join();
  ASSERT_TRUE(held);
  // Two frames fill the channel, so the pause image finds no room in it.
  ASSERT_TRUE(eventually([&] { return held->frames.size() == 2; }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(set_paused(p.state(), PauseReason::Host)));
  // The wait for room in the channel has to give up by itself. The pause is then still recorded
  // and announced, and only the picture is lacking, as the lines below check.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "app::publisher", "a imagem de pausa não chegou à thread de vídeo"));
  EXPECT_EQ(p.guests().paused, PauseReason::Host);
  EXPECT_EQ(rig.paused_attribute("host-race"), "host");
}

TEST_F(LiveTest, AClosedWindowMakesTheWatchdogPauseWithSource) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  const uint64_t window = rig.scene.solid(200, 200, 480, 270, kWindowRgb);
  rig.scene.animate(window);
  auto s = settings(VideoPath::H264Software, 1280, 720);
  s.target = capture::CaptureTarget::window(window);
  Publication p = begin(s, "host-watchdog");
  StopAtEnd guard{p};
  ASSERT_TRUE(rig.wait_track("host-watchdog", "video", 5));
  rig.scene.destroy(window);
  EXPECT_TRUE(eventually([&] { return p.guests().paused == PauseReason::Source; })) << rig.dump("host-watchdog");
  // Looked up without waiting: the failed restart is logged before the pause is set.
  EXPECT_TRUE(logs.any_contains("a captura de vídeo acabou e não recomeçou: falha ao capturar o vídeo: "));
  // The pause shows in the status before its line is logged.
  EXPECT_TRUE(eventually([&] { return count_lines(logs, "a fonte transmitida acabou; transmissão pausada") == 1; }));
  EXPECT_TRUE(eventually([&] { return rig.paused_attribute("host-watchdog") == "source"; }));
  // Paused: the watchdog does nothing more; resuming on the gone window fails and stays paused.
  std::this_thread::sleep_for(1s);
  // The sleep before this gives the watchdog time for further rounds; a second line would mean
  // that it acts on a publication already paused.
  EXPECT_EQ(count_lines(logs, "a fonte transmitida acabou; transmissão pausada"), 1);
  auto resumed = run(pause_task(p, false));
  ASSERT_TRUE(resumed);
  // rfind() from position 0 tests for the beginning only, as the rest of the text depends on why
  // the window could not be captured.
  EXPECT_EQ(resumed->rfind("Não foi possível continuar: ", 0), 0u) << *resumed;
  EXPECT_EQ(p.guests().paused, PauseReason::Source);
}

TEST_F(LiveTest, AnEndedProducerIsStartedAgainOnTheSameSource) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  auto s = settings(VideoPath::H264Software, 1280, 720);
  s.pattern = 1;  // the test pattern first; the source in `sources` is the screen
  Publication p = begin(s, "host-restart");
  StopAtEnd guard{p};
  ASSERT_TRUE(rig.wait_track("host-restart", "video", 5));
  // The generator ends by itself.
  {
    std::lock_guard lock(p.state()->captures_lock);
    // The lock is held while the pointer is in use, because a restart replaces the producer and
    // the pattern inside it. get_if() gives null if something else is running.
    auto* pattern = std::get_if<test_pattern::TestPattern>(&*p.state()->captures.producer);
    ASSERT_TRUE(pattern);
    // Stops the generator without telling the publication, which therefore sees a producer that
    // ended by itself.
    pattern->stop_flag()->store(true);
  }
  EXPECT_TRUE(eventually([&] {
    return logs.contains(log::Level::Info, "app::publisher", "a captura de vídeo acabou sozinha; reiniciada na mesma fonte");
  }));
  EXPECT_EQ(count_lines(logs, "fonte de vídeo trocada"), 1);
  {
    std::lock_guard lock(p.state()->captures_lock);
    ASSERT_TRUE(p.state()->captures.producer);
    // The restart uses the recorded source, not the producer that ended, so the test pattern gives
    // way to a real capture of the screen.
    EXPECT_TRUE(std::holds_alternative<capture::VideoCapture>(*p.state()->captures.producer));
  }
  EXPECT_FALSE(p.guests().paused);
  EXPECT_TRUE(eventually([&] { return near_colour(rig.tracks("host-restart", "video")[0]["media"]["center_rgb"], kScreenRgb); }))
      << rig.dump("host-restart");
}

TEST_F(LiveTest, ChangingTheVideoSettingsRepublishesAtTheNewSizeAndCodec) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  auto s = settings(VideoPath::H264Gpu, 1280, 720);
  s.fps = 30;
  Publication p = begin(s, "host-reconf");
  StopAtEnd guard{p};
  auto first = rig.wait_track("host-reconf", "video", 5);
  ASSERT_TRUE(first) << rig.dump("host-reconf");
  EXPECT_EQ((*first)["media"]["width"], 1280);
  EXPECT_EQ((*first)["media"]["codec"], "video/H264");

  // The same size, rate and 2 Mbit/s that the publication started with, so that only the server
  // bit rate set below differs.
  quality::Quality hd{1280, 720, 30, 2'000'000, std::nullopt, std::nullopt, 0};
  // The preset and path in use (a server bit rate alone included): nothing happens.
  hd.server_bitrate = 500'000;
  EXPECT_FALSE(run(reconfigure_video(p.state(), hd, std::nullopt, VideoPath::H264Gpu)));
  EXPECT_FALSE(logs.any_contains("trocando o vídeo para"));

  // 720p30 to 1080p30 on the GPU path.
  quality::Quality full{1920, 1080, 30, 4'000'000, std::nullopt, std::nullopt, 0};
  EXPECT_FALSE(run(reconfigure_video(p.state(), full, std::nullopt, VideoPath::H264Gpu)));
  EXPECT_TRUE(logs.contains(log::Level::Info, "app::publisher", "trocando o vídeo para 1080p30, H264Gpu"));
  EXPECT_TRUE(eventually([&] {
    // Unlike a source switch, this publishes a new track, hence the different sid.
    auto list = rig.tracks("host-reconf", "video");
    return list.size() == 1 && list[0]["sid"] != (*first)["sid"] && list[0]["media"]["width"] == 1920 &&
           list[0]["media"]["height"] == 1080 && list[0]["media"]["codec"] == "video/H264";
  }, 60s)) << rig.dump("host-reconf");
  auto video = p.state()->video.get();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->settings.width, 1920u);
  EXPECT_TRUE(video->encoder);

  // GPU H.264 to software VP8.
  EXPECT_FALSE(run(reconfigure_video(p.state(), full, std::nullopt, VideoPath::Vp8Software)));
  EXPECT_TRUE(logs.contains(log::Level::Info, "app::publisher", "trocando o vídeo para 1080p30, Vp8Software"));
  EXPECT_TRUE(eventually([&] {
    auto list = rig.tracks("host-reconf", "video");
    return list.size() == 1 && list[0]["media"]["codec"] == "video/VP8" && list[0]["media"]["width"] == 1920 &&
           list[0]["media"].value("frames", 0) > 5;
  }, 60s)) << rig.dump("host-reconf");
  EXPECT_EQ(p.guests().encoder_label, "VP8 \u00B7 processador");
  // Fetched again, since the change replaced the video state that the earlier result belongs to.
  video = p.state()->video.get();
  ASSERT_TRUE(video);
  EXPECT_FALSE(video->encoder);
  EXPECT_EQ(video->requested, VideoPath::Vp8Software);
  EXPECT_EQ(p.state()->fps->load(), 30u);

  // After a stop a change fails with the stop's text; no change still succeeds.
  run(stop(p));
  auto failed = run(reconfigure_video(p.state(), hd, std::nullopt, VideoPath::Vp8Software));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->display(), "falha ao capturar o vídeo: a transmissão foi encerrada");
  // full and VP8 are already in use, and that comparison comes before the check for a stopped
  // publication, so this succeeds where the call above, with a different size, fails.
  EXPECT_FALSE(run(reconfigure_video(p.state(), full, std::nullopt, VideoPath::Vp8Software)));
}

}  // namespace
