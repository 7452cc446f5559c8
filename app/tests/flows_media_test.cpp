// A whole broadcast driven from the control with the real collaborators: the source listing and screen capture
// on a private Xvfb, the stream calls and the event stream against testbed/backend, the publication in
// testbed/lk and the direct connections. A headless Chromium on the invitation page asks to join, the host
// approves it and the page decodes the host's screen, directly or through the media server; then the host
// removes the guest and ends the broadcast.
// libwebrtc's headers come before Qt's (its "emit" macro breaks sigslot).
#include "rtc/factory.h"
#include "rtc/livekit/tests/lk_server.h"

#include "app/control/adapters/backend_port.h"
#include "app/control/adapters/publication_port.h"
#include "app/control/sources.h"
#include "app/tests/chromium.h"
#include "app/tests/control_fakes.h"
#include "app/tests/support/testbed.h"
#include "app/ui/event_streams.h"
#include "capture/tests/fixtures.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace dc::control::testing {
namespace {

using namespace std::chrono_literals;
using dc::rtc::livekit::testing::LkServer;
using dc::testing::header_of;
using nlohmann::json;

// A grey screen-filling window with a white square moving over it, so that the capture keeps delivering.
class MovingScreen {
 public:
  MovingScreen() {
    XInitThreads();
    thread_ = std::thread([this] {
      Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = 0x406080;
      Window back = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1280, 720, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
      XMapRaised(d, back);
      a.background_pixel = 0xFFFFFF;
      Window square = XCreateWindow(d, back, 0, 0, 64, 64, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
      XMapWindow(d, square);
      for (int i = 0; !stop_; ++i) {
        XMoveWindow(d, square, (i * 8) % 1200, (i * 4) % 640);
        XSync(d, False);
        std::this_thread::sleep_for(30ms);
      }
      XDestroyWindow(d, back);
      XCloseDisplay(d);
    });
  }
  ~MovingScreen() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Feeds the control as the shell does: messages one at a time on this thread, every task of a command on a
// thread of its own, whose messages come back through the queue.
class Driver {
 public:
  explicit Driver(Fixture& f) : f_(f) {}
  ~Driver() {
    for (auto& w : workers_) w.wait();
  }
  void post(Message m) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(m));
  }
  void send(Message m) {
    Command c = f_.send(std::move(m));
    for (const Task* t : tasks_of(c)) {
      Task task = *t;
      workers_.push_back(std::async(std::launch::async, [this, task] {
        for (auto& out : run_task(task)) post(std::move(out));
      }));
    }
  }
  // Delivers what arrives until `done` holds or the time runs out.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::deque<Message> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(queue_);
      }
      for (auto& m : batch) send(std::move(m));
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

 private:
  Fixture& f_;
  std::mutex mu_;
  std::deque<Message> queue_;
  std::vector<std::future<void>> workers_;
};

class FlowsMedia : public ::testing::TestWithParam<bool> {};

TEST_P(FlowsMedia, ApprovedGuestWatchesTheScreenThenIsRemovedAndTheBroadcastEnds) {
  const bool direct = GetParam();
  dc::rtc::Factory::set_default_options({.loopback_only = true});
  capture::testing::XServer x(1280, 720, false);
  MovingScreen screen;
  LkServer media;
  ASSERT_TRUE(media.ok());
  dc::testing::TestBackend backend;
  backend.set_state({{"livekit_url", media.plain_url()},
                     {"livekit_api_key", LkServer::api_key()},
                     {"livekit_api_secret", LkServer::api_secret()},
                     {"p2p", direct}});
  Runtime rt(2, 4);
  auto config = backend::BackendConfig::make(backend.http_base());

  Fixture f;
  f.app.backend = std::make_shared<const backend::BackendConfig>(config);
  f.app.ports.backend = std::make_shared<HttpBackend>(config, rt.executor());
  f.app.ports.publisher = std::make_shared<LivePublisher>(config, rt.executor());
  f.app.ports.stopper = std::make_shared<LiveStopper>(rt.executor());
  f.app.ports.lister = std::make_shared<CaptureSourceLister>();
  f.app.use_gpu = true;  // the shared encoder that direct guests need
  f.app.selected_screen.reset();
  Driver drive(f);

  // The X screen from the real listing, then "Iniciar transmissão".
  drive.send(msg::RefreshSources{});
  ASSERT_TRUE(drive.until([&] { return !f.app.sources_refreshing; }, 30s));
  ASSERT_TRUE(f.app.selected_screen);
  EXPECT_EQ(f.app.selected_screen->subtitle, "1280×720");
  drive.send(msg::StartBroadcast{});
  ASSERT_TRUE(drive.until([&] { return f.app.phase != BroadcastPhase::Starting; }, 90s));
  ASSERT_EQ(f.app.phase, BroadcastPhase::Live) << f.app.idle_notice.value_or("");
  ASSERT_EQ(f.app.live->direct != nullptr, direct);
  const backend::StreamInfo stream = f.app.live->stream;
  const std::string sid = stream.stream_id;

  // The event stream the subscriptions ask for while live.
  std::optional<Subscription> events;
  for (const auto& s : subscription(f.app))
    if (s.kind == Subscription::Kind::EventStream) events = s;
  ASSERT_TRUE(events);
  EXPECT_EQ(events->api_base, backend.http_base());
  ui::BackendEventStreams streams(rt);
  auto running = streams.start(*events, [&](Message m) { drive.post(std::move(m)); });

  // The guest's page asks to join: the request reaches the host's cards; the host accepts it.
  dc::testing::Chromium browser(backend.http_base() + "/c/" + sid + "?name=Carla");
  ASSERT_TRUE(browser.started());
  std::string rid;
  ASSERT_TRUE(drive.until([&] {
    for (const auto& r : f.app.live->pending_requests)
      if (r.name == "Carla") rid = r.id;
    return !rid.empty();
  }, 60s));
  drive.send(msg::Approve{rid});
  EXPECT_TRUE(f.app.live->pending_requests.empty());

  // The page decodes the host's screen.
  json report;
  bool forwarded = false;
  const bool watching = drive.until([&] {
    if (!direct && !forwarded) {
      // testbed/lk forwards a published track to a subscriber when told to.
      auto viewer = media.get("/participants?identity=" + rid);
      auto host = media.get("/tracks?identity=anfitriao-" + sid + "&kind=video&published=1");
      if (viewer.empty() || viewer[0]["state"] != "ACTIVE" || host.empty()) return false;
      media.post("/forward", {{"from", "anfitriao-" + sid}, {"to", rid}});
      forwarded = true;
    }
    report = backend.control("GET", "/_control/viewers/" + rid);
    return report.value("frames", 0) >= 30 && report.value("width", 0) > 0;
  }, 120s);
  ASSERT_TRUE(watching) << report.dump();
  EXPECT_EQ(report["path"], direct ? "p2p" : "server");
  EXPECT_EQ(report["state"], "connected");
  EXPECT_FALSE(f.app.live->guest_notice);
  const std::string host = "Bearer " + stream.host_key;
  auto approved = backend.requests("/api/streams/" + sid + "/requests/" + rid + "/approve");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(header_of(approved[0], "Authorization"), host);

  // The host removes the guest: one request with the host key; a direct connection is closed.
  drive.send(msg::PromptGuestRemoval{rid});
  drive.send(msg::RemoveGuest{rid});
  const std::string remove_path = "/api/streams/" + sid + "/requests/" + rid + "/remove";
  ASSERT_TRUE(drive.until([&] { return !backend.requests(remove_path).empty(); }, 30s));
  EXPECT_EQ(header_of(backend.requests(remove_path)[0], "Authorization"), host);
  if (direct) {
    EXPECT_TRUE(drive.until(
        [&] { return backend.control("GET", "/_control/viewers/" + rid).value("state", "") != "connected"; }, 30s))
        << backend.control("GET", "/_control/viewers/" + rid).dump();
  }
  EXPECT_FALSE(f.app.live->guest_notice);
  EXPECT_TRUE(f.app.live->removing_guests.count(rid));

  // "Encerrar": the publication stops and the backend sees the DELETE with the host key.
  drive.send(msg::EndBroadcast{});
  running.reset();
  f.app.vignette.reset();  // the closing animation is not played here
  ASSERT_TRUE(drive.until([&] { return f.app.phase == BroadcastPhase::Idle; }, 30s));
  EXPECT_FALSE(f.app.idle_notice) << *f.app.idle_notice;
  auto deleted = backend.requests("/api/streams/" + sid);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["method"], "DELETE");
  EXPECT_EQ(header_of(deleted[0], "Authorization"), host);
  drive.until([] { return false; }, 200ms);  // the relisting after the end
  rt.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Paths, FlowsMedia, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "ThroughTheMediaServer"; });

}  // namespace
}  // namespace dc::control::testing
