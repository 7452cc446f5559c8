// The real collaborators: preview slot, update check and browser sign-in start, against local parties.
#include "app/control/adapters/publication_port.h"
#include "app/control/adapters/system_ports.h"
#include "app/tests/control_fakes.h"
#include "app/tests/data_folder.h"
#include "app/tests/support/testbed.h"

#include <gtest/gtest.h>

#include <future>

namespace dc::control::testing {
namespace {

using namespace std::chrono_literals;

TEST(FlowsPorts, PreviewSlotOverThePreviewModule) {
  auto slot = std::make_shared<PreviewSlotPort>();
  EXPECT_FALSE(slot->latest(0));
  set_frames_wanted(*slot, true);
  EXPECT_TRUE(slot->slot()->wanted());
  EXPECT_TRUE(slot->slot()->refresh()) << "turning on asks for a frame at once";
  preview::put(*slot->slot(), 2, 2, std::vector<std::uint8_t>(16, 7));
  auto f = slot->latest(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 2u);
  EXPECT_FALSE(slot->latest(f->generation));
  slot->clear();
  EXPECT_FALSE(slot->latest(0));
  // A capture needs this slot kind.
  CapturePreviews previews;
  auto r = previews.start(capture::CaptureTarget::monitor(1), 64, 64, std::make_shared<std::atomic<std::uint32_t>>(30),
                          std::make_shared<FakeSlot>());
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
}

TEST(FlowsPorts, UpdateCheckEndsWithAFinalStatus) {
  dc::testing::TestBackend server;
  Runtime rt{1, 1};
  SystemUpdater updater(backend::BackendConfig::make(server.http_base()), rt.executor());
  std::vector<UpdateStatus> got;
  auto done = std::async(std::launch::async, [&] { updater.run([&](UpdateStatus s) { got.push_back(s); }); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().kind, UpdateStatus::Kind::Checking);
  EXPECT_NE(got.back().kind, UpdateStatus::Kind::Checking);
  EXPECT_NE(got.back().kind, UpdateStatus::Kind::Progress);
}

TEST(FlowsPorts, CancelledSignInDeliversNothing) {
  dc::testing::EnvVar browser("BROWSER", "true");
  dc::testing::TestBackend server;
  Runtime rt{1, 1};
  auto login = std::make_shared<BrowserLogin>(backend::BackendConfig::make(server.http_base()), rt.executor());
  Fixture f;
  f.app.session.reset();
  f.app.ports.login = login;
  Command c = f.send(msg::StartLogin{});
  ASSERT_TRUE(f.app.login);
  EXPECT_TRUE(f.app.login->url.starts_with(server.http_base())) << f.app.login->url;
  const Task* t = find_task(c, "complete_login");
  ASSERT_TRUE(t);
  auto out = std::async(std::launch::async, [t] { return run_task(*t); });
  std::this_thread::sleep_for(200ms);
  f.send(msg::CancelLogin{});
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(out.get().empty());
  EXPECT_FALSE(f.app.login_notice);
}

}  // namespace
}  // namespace dc::control::testing

namespace dc::control::testing {
namespace {

TEST(FlowsPorts, PublisherAgainstAClosedRoomAndDirectConnections) {
  Runtime rt{1, 2};
  auto config = backend::BackendConfig::make("http://127.0.0.1:" + std::to_string(dc::testing::closed_port()));
  LivePublisher publisher(config, rt.executor());
  backend::StreamInfo stream{"s1", "hk", "https://x/c/s1", "ws://127.0.0.1:" + std::to_string(dc::testing::closed_port()),
                             "lk", false, {}};
  quality::Quality preset = quality::builtin_default_preset();
  EXPECT_EQ(publisher.start_direct(stream, preset, 50), nullptr) << "the stream does not allow it";

  PublishSettings s;
  apply_preset(s, preset);
  s.video_path = VideoPath::H264Software;
  s.test_pattern = 0;  // no screen needed
  auto started = publisher.start(s, std::nullopt, stream.livekit_url, stream.livekit_token, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  EXPECT_TRUE(std::get<std::string>(started).starts_with("falha ao conectar no LiveKit: ")) << std::get<std::string>(started);
}

}  // namespace
}  // namespace dc::control::testing
