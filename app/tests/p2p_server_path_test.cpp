// A guest on the server path: the invitation page in headless Chromium joins the stream's LiveKit room
// (testbed/lk) with the viewer token the backend hands out and shows the host's published screen.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/backend/requests.h"
#include "app/tests/chromium.h"
#include "app/tests/support/testbed.h"
#include "base/runtime.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/livekit/room.h"
#include "rtc/livekit/tests/lk_server.h"
#include "rtc/testkit/feed.h"

namespace {

using namespace std::chrono_literals;
using dc::rtc::livekit::testing::LkServer;
using nlohmann::json;
namespace lk = dc::rtc::livekit;

// Polls f on the calling thread, 100 ms apart, so f may write the caller's locals without a lock.
// The call after the loop catches a condition that turned true during the last sleep, and with a
// zero timeout it is the one call made.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// Pushes encoded test pictures at 30 frames a second until destroyed.
class Feeder {
 public:
  // The thread starts in the constructor body, when stop_ and the other members are already
  // initialised, since the lambda reads them through this.
  explicit Feeder(dc::rtc::testkit::EncodedFeed& feed) : feed_(feed) {
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        feed_.push_one();
        // The next push is counted from the previous deadline and not from now, so the time spent
        // in push_one() does not add up. After a delay sleep_until returns at once until the
        // feeder has caught up.
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // The flag must be set before the join, or the loop would not end. The join may wait for the
  // rest of a 33 ms step, and without it destroying a running std::thread would terminate the
  // program.
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Borrowed: the feed must outlive the feeder, so it is declared before it in the test and
  // destroyed after it.
  dc::rtc::testkit::EncodedFeed& feed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ServerPath, ChromiumViewerPageWatchesTheHostsScreenThroughTheMediaServer) {
  // Set before this test's first Factory::get(), so the factory used for the source is made after
  // the options are in place.
  dc::rtc::Factory::set_default_options({.loopback_only = true});
  dc::Runtime rt(2, 2);
  LkServer media;
  ASSERT_TRUE(media.ok());
  dc::testing::TestBackend backend;
  // The backend signs its tokens with the key and secret of the very media server started above,
  // which is what lets that server accept both the host and the guest.
  backend.set_state({{"livekit_url", media.plain_url()},
                     {"livekit_api_key", LkServer::api_key()},
                     {"livekit_api_secret", LkServer::api_secret()},
                     {"p2p", true}});
  auto config = dc::backend::BackendConfig::make(backend.http_base());
  auto created = dc::block_on(rt.executor(), dc::backend::create_stream(config, "sessao-teste", std::nullopt));
  ASSERT_TRUE(created) << created.error().message;
  const auto info = *created;
  const std::string sid = info.stream_id;

  // The host publishes its screen into the stream's room with the token of the stream record.
  auto joined = dc::block_on(rt.executor(), lk::connect(info.livekit_url, info.livekit_token));
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& room = *joined.value().room;
  EXPECT_EQ(room.name(), sid);
  constexpr int kWidth = 640, kHeight = 360;
  auto source = dc::rtc::EncodedVideoSource::create(*dc::rtc::Factory::get(), kWidth, kHeight);
  auto track = lk::LocalVideoTrack::create("tela", source);
  lk::TrackPublishOptions opts;
  opts.video_codec = lk::VideoCodec::H264;
  // The feed delivers pictures that are already encoded, so the track is published without an
  // encoder of its own and the codec named above must be the one the pictures are in.
  opts.encoder_backend = lk::EncoderBackend::PreEncoded;
  opts.video_encoding = lk::VideoEncoding{1'500'000, 30.0};
  opts.simulcast = false;
  opts.source = lk::TrackSource::ScreenShare;
  auto published = dc::block_on(rt.executor(), room.local_participant().publish_track(track, opts));
  ASSERT_TRUE(published.ok()) << published.error();
  dc::rtc::testkit::EncodedFeed feed(*source, kWidth, kHeight, 30, 1500);
  Feeder feeder(feed);

  // The guest asks to join; the host puts it on the server path and approves it.
  dc::testing::Chromium browser(backend.http_base() + "/c/" + sid + "?name=Beto");
  ASSERT_TRUE(browser.started());
  std::string rid;
  // The page sends its join request in its own time, so the id has to be picked out of the
  // backend's state by the name given in the page address. rid stays empty until then, which keeps
  // the polling going.
  ASSERT_TRUE(eventually([&] {
    // Copied into a local so that the loop walks one snapshot that lives as long as the iteration.
    const json requests = backend.state()["streams"][sid]["requests"];
    for (auto& [id, req] : requests.items()) {
      if (req["name"] == "Beto") rid = id;
    }
    return !rid.empty();
  }, 60s));
  // The path is set before the approval because approval alone leaves a guest on the direct path,
  // as the second test shows.
  ASSERT_TRUE(dc::block_on(rt.executor(), dc::backend::post_request_action(config, "sessao-teste", sid, rid, "server")));
  ASSERT_TRUE(dc::block_on(rt.executor(), dc::backend::post_request_action(config, "sessao-teste", sid, rid, "approve")));

  // The page joins the room as a viewer: the media server accepted the backend's token.
  json viewer;
  // The guest's identity in the room is its request id. An empty list or a state other than ACTIVE
  // means the join is still under way; the last entry read stays in viewer for the checks below.
  ASSERT_TRUE(eventually([&] {
    auto list = media.get("/participants?identity=" + rid);
    if (list.empty()) return false;
    viewer = list[0];
    return viewer["state"] == "ACTIVE";
  }, 60s)) << backend.control("GET", "/_control/viewers/" + rid).dump();
  EXPECT_EQ(viewer["room"], sid);
  EXPECT_EQ(viewer["name"], "Beto");
  EXPECT_TRUE(media.get("/requests?identity=" + rid + "&type=add_track").empty()) << "a viewer publishes nothing";

  // The media server sends the host's screen to the viewer, which decodes it at its size.
  media.post("/forward", {{"from", "anfitriao-" + sid}, {"to", rid}, {"track", published.value()->sid}});
  json report;
  const bool watching = eventually([&] {
    report = backend.control("GET", "/_control/viewers/" + rid);
    // The defaults of 0 let a report without these fields count as not yet watching. Thirty frames
    // are about one second of the feeder's output, so a single decoded picture is not enough.
    return report.value("frames", 0) >= 30 && report.value("width", 0) == kWidth;
  }, 90s);
  ASSERT_TRUE(watching) << report.dump();
  EXPECT_EQ(report["path"], "server");
  EXPECT_EQ(report["state"], "connected");
  EXPECT_EQ(report["track"], "tela");
  EXPECT_EQ(report["publisher"], "anfitriao-" + sid);
  EXPECT_EQ(report["identity"], rid);
  EXPECT_EQ(report["height"], kHeight);
  EXPECT_TRUE(report["errors"].empty()) << report.dump();

  // close() yields an error value that is empty on success. It runs on the runtime's executor, so
  // it has to finish before shutdown().
  EXPECT_FALSE(dc::block_on(rt.executor(), room.close()));
  rt.shutdown();
}

// The backend hands a viewer token only to a guest approved on the server path.
TEST(ServerPath, ViewerTokenOnlyForAnApprovedServerGuest) {
  LkServer media;
  ASSERT_TRUE(media.ok());
  dc::testing::TestBackend backend;
  backend.set_state({{"livekit_url", media.plain_url()},
                     {"livekit_api_key", LkServer::api_key()},
                     {"livekit_api_secret", LkServer::api_secret()}});
  dc::Runtime rt(1, 1);
  auto config = dc::backend::BackendConfig::make(backend.http_base());
  auto created = dc::block_on(rt.executor(), dc::backend::create_stream(config, "sessao-teste", std::nullopt));
  ASSERT_TRUE(created);
  const std::string sid = created->stream_id;
  // The guest joins through the viewer API directly, as no browser is needed to look at the token.
  json joined = backend.control("POST", "/api/viewer/" + sid + "/join", json{{"name", "Caio"}});
  const std::string rid = joined["id"];
  // Asks the backend anew on each call, so every check sees the state left by the action just
  // before it.
  auto fetch = [&] { return backend.control("GET", "/api/viewer/" + sid + "/requests/" + rid); };
  EXPECT_FALSE(fetch().contains("livekit_token")) << "pending";
  ASSERT_TRUE(dc::block_on(rt.executor(), dc::backend::post_request_action(config, "sessao-teste", sid, rid, "approve")));
  EXPECT_EQ(fetch()["path"], "p2p");
  EXPECT_FALSE(fetch().contains("livekit_token")) << "a direct guest needs no room";
  // Moving a guest that is already approved is enough for the token to appear; no second approval
  // is sent. This is the reverse order of the first test.
  ASSERT_TRUE(dc::block_on(rt.executor(), dc::backend::post_request_action(config, "sessao-teste", sid, rid, "server")));
  const json req = fetch();
  ASSERT_TRUE(req.contains("livekit_token"));
  EXPECT_EQ(req["livekit_url"], media.plain_url());
  rt.shutdown();
}

}  // namespace
