// A publication of a private Xvfb screen (and PulseAudio null sink) into testbed/lk, decoded there.
#include "app/p2p/direct_connections.h"
#include "app/publisher/publisher.h"
#include "app/tests/publication_support.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace dc;
using namespace dc::publisher;
using namespace dc::publisher::testing;
using namespace std::chrono_literals;

namespace {

// Text for failure messages. The counters are loaded one after another while the threads may still
// run, so they need not add up.
std::string counters_text(const Publication& p) {
  const auto& c = *p.state()->frame_counters;
  return "captured " + std::to_string(c.captured.load()) + " queued " + std::to_string(c.queued.load()) + " sent " +
         std::to_string(c.delivered.load()) + " dropped " + std::to_string(c.dropped.load()) + " errors " +
         std::to_string(c.encode_errors.load());
}

// Red and blue differ by 153 between the two colours, far beyond the tolerance of 24, so
// wait_colour cannot take one for the other. Green is the same in both.
constexpr uint32_t kScreenRgb = 0x3366CC;
constexpr uint32_t kWindowRgb = 0xCC6633;

// Shares one Rig between the tests, so the X server, sound server and room server start once. The
// server is therefore common to them, and each publication uses an identity of its own to keep its
// tracks apart; a new test needs a new identity too. Windows left on the shared screen would be
// seen by later tests, which is why tests destroy theirs at the end.
class PublicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new Rig(); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static Rig* rig_;
};
Rig* PublicationTest::rig_ = nullptr;

struct PathCase {
  const char* name;
  VideoPath path;
  const char* codec;
};

TEST_F(PublicationTest, TheScreenReachesTheRoomOnEveryPath) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  // Covers the whole screen, so the middle that wait_colour reads has this colour. The moving
  // square stays within the top 32 rows and does not touch it.
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  rig.scene.animate(screen);
  const PathCase cases[] = {
      {"gpu", VideoPath::H264Gpu, "video/H264"},
      {"h264", VideoPath::H264Software, "video/H264"},
      {"vp8", VideoPath::Vp8Software, "video/VP8"},
  };
  for (const auto& c : cases) {
    // Adds the path's name to failure messages, as the checks below are the same for each case.
    SCOPED_TRACE(c.name);
    const std::string identity = std::string("host-") + c.name;
    PublishSettings s = screen_settings(c.path, 960, 540);
    auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token(identity), nullptr));
    ASSERT_TRUE(started.ok()) << started.error().display();
    Publication p = started.value();
    // Covers the early return of a failed ASSERT. When the test gets through, this is a second
    // stop of the same publication, which stop has to accept.
    StopAtEnd guard{p};

    auto track = rig.wait_track(identity, "video", 5);
    // On failure the server's track list and the local counters together show whether frames were
    // lost before or after sending.
    ASSERT_TRUE(track) << rig.tracks(identity).dump() << " " << counters_text(p);
    EXPECT_EQ((*track)["name"], "tela");
    EXPECT_EQ((*track)["source"], "SCREEN_SHARE");
    EXPECT_EQ((*track)["media"]["codec"], c.codec);
    EXPECT_EQ((*track)["media"]["width"], 960);  // 1280x720 fitted into 960x540
    EXPECT_EQ((*track)["media"]["height"], 540);
    EXPECT_TRUE(rig.wait_colour(identity, kScreenRgb)) << rig.tracks(identity).dump();

    // A starved machine can miss a ping and resume the session; the room comes back connected.
    EXPECT_TRUE(eventually([&] { return p.guests().connection.kind == ConnectionStatus::Kind::Connected; }));
    auto status = p.guests();
    EXPECT_EQ(status.width, 960u);
    if (c.path == VideoPath::H264Gpu) {
      // The text in the parentheses depends on the machine's encoder, so the fixed parts around it
      // are checked instead of the whole label.
      EXPECT_NE(status.encoder_label.find("placa de vídeo ("), std::string::npos) << status.encoder_label;
      EXPECT_EQ(status.encoder_label.rfind("H264 \u00B7 ", 0), 0u) << status.encoder_label;
      EXPECT_TRUE(p.state()->gpu_frames->load());
    } else {
      EXPECT_EQ(status.encoder_label, std::string(c.path == VideoPath::Vp8Software ? "VP8" : "H264") +
                                          " \u00B7 processador");
      EXPECT_FALSE(p.state()->gpu_frames->load());
    }
    // screen_settings asks for no sound, so there must be no audio track, no offered chunk and no
    // notice about missing sound.
    EXPECT_FALSE(p.state()->audio_track.has_value());
    EXPECT_EQ(p.state()->frame_counters->audio_offered.load(), 0u);
    EXPECT_FALSE(status.audio_notice);
    run(stop(p));
    // Checked inside the loop, so a leftover thread is reported under the path that left it and
    // cannot disturb the next one.
    EXPECT_TRUE(no_media_threads()) << thread_names();
  }
  rig.scene.destroy(screen);
}

TEST_F(PublicationTest, TheSystemSoundReachesTheRoomAsItsOwnTrack) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  rig.scene.animate(screen);
  // Kept in a variable so that the player lives until the test ends; the frequency check needs it
  // to be sounding.
  auto tone = rig.tone(1000);
  PublishSettings s = screen_settings(VideoPath::H264Gpu, 960, 540);
  s.audio = capture::AudioSource::system();
  auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-sound"), nullptr));
  ASSERT_TRUE(started.ok()) << started.error().display();
  Publication p = started.value();
  StopAtEnd guard{p};
  auto audio = rig.wait_track("host-sound", "audio", 20);
  ASSERT_TRUE(audio) << rig.tracks("host-sound").dump();
  EXPECT_EQ((*audio)["name"], "audio-da-tela");
  EXPECT_EQ((*audio)["source"], "SCREEN_SHARE_AUDIO");
  EXPECT_EQ((*audio)["media"]["channels"], 2);
  // Proves that the captured sound is the tone and not silence: the track alone would also exist
  // without the right content.
  EXPECT_TRUE(rig.wait_frequency("host-sound", 1000.0)) << rig.tracks("host-sound").dump();
  EXPECT_GT(p.state()->frame_counters->audio_offered.load(), 0u);
  // The picture is checked in the same publication, to show that adding sound leaves the video's
  // name, size and colour as they were.
  auto video = rig.wait_track("host-sound", "video", 5);
  ASSERT_TRUE(video) << rig.tracks("host-sound").dump();
  EXPECT_EQ((*video)["name"], "tela");
  EXPECT_EQ((*video)["media"]["width"], 960);
  EXPECT_TRUE(rig.wait_colour("host-sound", kScreenRgb)) << rig.tracks("host-sound").dump();
  EXPECT_FALSE(p.guests().audio_notice);
  run(stop(p));
  EXPECT_TRUE(no_media_threads()) << thread_names();
  rig.scene.destroy(screen);
}

// The audio track is published right after the video track: the video must keep reaching the room.
TEST_F(PublicationTest, TheVideoKeepsFlowingAfterTheAudioTrackIsPublished) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  rig.scene.animate(screen);
  PublishSettings s = screen_settings(VideoPath::H264Software, 960, 540);
  s.audio = capture::AudioSource::system();
  auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-both"), nullptr));
  ASSERT_TRUE(started.ok()) << started.error().display();
  StopAtEnd guard{started.value()};
  // At 15 fps, 30 decoded frames are about two seconds of video, so a stream that stalls after its
  // first few frames does not pass.
  EXPECT_TRUE(rig.wait_track("host-both", "video", 30)) << rig.tracks("host-both").dump();
  rig.scene.destroy(screen);
}

TEST_F(PublicationTest, AGpuProbeThatFailsRunsSoftwareH264) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  rig.scene.animate(screen);
  // Started before the publication, so that it also records the warning written while start
  // chooses the path.
  log::Capture logs;
  PublishSettings s = screen_settings(VideoPath::H264Gpu, 1280, 720);
  // An index for which no encoder is expected, so the GPU path is refused before it encodes
  // anything.
  s.encoder_index = 99;
  auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-noprobe"), nullptr));
  ASSERT_TRUE(started.ok()) << started.error().display();
  Publication p = started.value();
  StopAtEnd guard{p};
  auto track = rig.wait_track("host-noprobe", "video", 5);
  ASSERT_TRUE(track) << rig.tracks("host-noprobe").dump();
  EXPECT_EQ((*track)["media"]["codec"], "video/H264");
  // The suffix tells this case, where no GPU encoder could be used, from one that failed while
  // running, which has another label.
  EXPECT_EQ(p.guests().encoder_label, "H264 \u00B7 processador (sem placa de vídeo compatível)");
  auto video = p.state()->video.get();
  ASSERT_TRUE(video);
  // settings.path is the path in use and requested keeps what the caller asked for, so the two
  // differ after a fallback.
  EXPECT_EQ(video->settings.path, VideoPath::H264Software);
  EXPECT_EQ(video->requested, VideoPath::H264Gpu);
  EXPECT_FALSE(video->encoder);
  // Stays false: the flag stands for an encoder that broke during the transmission, not for a
  // probe that found none.
  EXPECT_FALSE(p.state()->gpu_failed.load());
  bool warned = false;
  // The reason between the parentheses varies, so the start of the message and the part after the
  // reason are matched separately.
  for (const auto& r : logs.records())
    warned = warned || (r.message.rfind("sem H.264 pela placa de vídeo (", 0) == 0 &&
                        r.message.find("); usando H.264 por software") != std::string::npos);
  EXPECT_TRUE(warned);
  run(stop(p));
  rig.scene.destroy(screen);
}

TEST_F(PublicationTest, WithNobodyOnTheServerTheTracksStayOutOfTheRoomAndTheDirectViewersGetTheUnits) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  rig.scene.animate(screen);
  log::Capture logs;
  auto direct = std::make_shared<p2p::DirectConnections>();
  // With nobody on the server, start must prepare the tracks without publishing them.
  direct->someone_on_server = false;
  // Set to false beforehand, so that the check after the start proves that start turned it on.
  direct->shared_encoder = false;
  PublishSettings s = screen_settings(VideoPath::H264Gpu, 960, 540);
  s.audio = capture::AudioSource::system();
  auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-direct"), direct));
  ASSERT_TRUE(started.ok()) << started.error().display();
  Publication p = started.value();
  StopAtEnd guard{p};
  EXPECT_TRUE(direct->shared_encoder.load());
  EXPECT_TRUE(logs.contains(log::Level::Info, "app::p2p", "codificador compartilhado disponível"));
  {
    std::lock_guard lock(direct->state_lock);
    // The cap equals the bit rate from screen_settings, 2 Mbit/s.
    EXPECT_EQ(direct->state.send_cap, 2'000'000u);
  }
  // The GPU thread hands its units to the manager.
  EXPECT_TRUE(eventually([&] {
    // Taken anew for each poll and released between polls; held across the whole wait, it would
    // keep out the thread that has to write the size.
    std::lock_guard lock(direct->state_lock);
    return direct->state.frame_width == 960 && direct->state.frame_height == 540;
  }));
  EXPECT_FALSE(p.state()->video_published->load());
  EXPECT_FALSE(p.state()->video_track->get());
  auto args = p.state()->video_publish_args.get();
  // The arguments for publishing are ready although no track is published, and they carry the
  // source for already encoded video.
  ASSERT_TRUE(args);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<dc::rtc::EncodedVideoSource>>(args->source));
  // The audio track object exists, but its publication is empty: it was created and not announced
  // to the room.
  ASSERT_TRUE(p.state()->audio_track.has_value());
  EXPECT_FALSE(p.state()->audio_track->publication);
  auto tracks = rig.tracks("host-direct");
  // The server's own view confirms it: the array is there and has no entry, which differs from a
  // request that failed.
  EXPECT_TRUE(tracks.is_array() && tracks.empty()) << tracks.dump();
  run(stop(p));
  EXPECT_TRUE(no_media_threads()) << thread_names();
  rig.scene.destroy(screen);
}

TEST_F(PublicationTest, AWindowIsTransmittedAndAGoneWindowIsRefused) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  // A backdrop of another colour behind the window, so that pixels from outside the window can be
  // told from its own.
  uint64_t backdrop = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  uint64_t target = rig.scene.solid(200, 150, 640, 360, kWindowRgb);
  rig.scene.animate(target);
  PublishSettings s = screen_settings(VideoPath::H264Software, 1280, 720);
  s.target = capture::CaptureTarget::window(target);
  auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-window"), nullptr));
  ASSERT_TRUE(started.ok()) << started.error().display();
  StopAtEnd guard{started.value()};
  auto track = rig.wait_track("host-window", "video", 5);
  ASSERT_TRUE(track);
  // The size is what tells a window capture from a screen capture: the screen's middle, 640,360,
  // lies inside this window (200 to 840 by 150 to 510), so the colour alone would match both. The
  // window also fits the 1280x720 box and is not enlarged.
  EXPECT_EQ((*track)["media"]["width"], 640);
  EXPECT_EQ((*track)["media"]["height"], 360);
  EXPECT_TRUE(rig.wait_colour("host-window", kWindowRgb)) << rig.tracks("host-window").dump();
  // Ends the first publication before its window goes, so the refusal below comes from the new
  // start alone.
  run(stop(started.value()));

  rig.scene.destroy(target);
  auto refused = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-gone"), nullptr));
  // Should the start succeed against expectation, it is stopped before the assertion leaves the
  // test, so no capture runs on into later tests.
  if (refused.ok()) run(stop(refused.value()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), PublishError::Kind::VideoCapture);
  // The message carries the window's id in decimal, the form std::to_string gives.
  EXPECT_EQ(refused.error().display(), "falha ao capturar o vídeo: não encontrado: janela " + std::to_string(target));
  EXPECT_TRUE(no_media_threads()) << thread_names();
  rig.scene.destroy(backdrop);
}

TEST_F(PublicationTest, AWrongTokenLeavesNothingBehind) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  rig.scene.animate(screen);
  log::Capture logs;
  std::string token = rig.token("host-bad");
  // A changed signature (the last character may carry only padding bits).
  char& c = token[token.size() - 10];
  // Writes a different character whatever was there: 'A' becomes 'B' and anything else becomes
  // 'A'.
  c = c == 'A' ? 'B' : 'A';
  PublishSettings s = screen_settings(VideoPath::H264Gpu, 1280, 720);
  // Sound is asked for as well, so that neither a video nor a sound capture thread may remain
  // after the failed connection.
  s.audio = capture::AudioSource::system();
  auto failed = run(start(s, std::nullopt, rig.lk.plain_url(), token, nullptr));
  if (failed.ok()) run(stop(failed.value()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), PublishError::Kind::Connect);
  EXPECT_EQ(failed.error().display().rfind("falha ao conectar no LiveKit: ", 0), 0u) << failed.error().display();
  // The token is a credential, so neither the error text nor any log record may repeat it.
  EXPECT_EQ(failed.error().display().find(token), std::string::npos);
  EXPECT_TRUE(eventually([] { return no_media_threads(); })) << thread_names();
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
  rig.scene.destroy(screen);
}

TEST_F(PublicationTest, APausedStartShowsTheBlankStillFrameAndStopsTwiceHarmlessly) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  log::Capture logs;
  // 16:9 into 854x480 gives 853.3 × 480, and a scaled side is cut down to an even number: 852.
  PublishSettings s = screen_settings(VideoPath::H264Software, 854, 480);
  // No window is drawn in this test, because a paused start must send its own still picture and
  // not the screen.
  s.pause = PauseReason::Host;
  auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-paused"), nullptr));
  ASSERT_TRUE(started.ok()) << started.error().display();
  Publication p = started.value();
  StopAtEnd guard{p};
  // Three decoded frames show that the still picture is sent repeatedly, so a viewer who joins
  // during the pause gets an image.
  auto track = rig.wait_track("host-paused", "video", 3);
  ASSERT_TRUE(track);
  EXPECT_EQ((*track)["media"]["width"], 852);
  EXPECT_EQ((*track)["media"]["height"], 480);
  // The colour of the blank still frame in RGB order; in memory its bytes are 1A 16 14 FF.
  EXPECT_TRUE(rig.wait_colour("host-paused", 0x14161A)) << rig.tracks("host-paused").dump();
  auto still = p.video_state();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, 852u);
  EXPECT_EQ(still->height, 480u);
  EXPECT_EQ(p.guests().paused, PauseReason::Host);
  EXPECT_FALSE(p.state()->captures.audio.has_value());
  auto participant = rig.lk.get("/participants?identity=host-paused");
  ASSERT_EQ(participant.size(), 1u);
  EXPECT_EQ(participant[0]["attributes"]["paused"], "host");

  // Two stops race on separate threads and a third follows when both are done. Each must return
  // without harm, whichever does the work.
  std::thread other([&] { run(stop(p)); });
  run(stop(p));
  other.join();
  run(stop(p));
  EXPECT_TRUE(no_media_threads()) << thread_names();
  size_t ended = 0;
  for (const auto& r : logs.records())
    if (r.message == "publicação encerrada") ++ended;
  // Each of the three stop calls writes the line once. The guard's own stop runs after this count.
  EXPECT_EQ(ended, 3u);
  EXPECT_FALSE(p.video_state());
}

TEST_F(PublicationTest, AFailingGpuEncoderFallsBackToSoftwareH264) {
  auto& rig = *rig_;
  ASSERT_TRUE(rig.lk.ok());
  uint64_t screen = rig.scene.solid(0, 0, 1280, 720, kScreenRgb);
  rig.scene.animate(screen);
  PublishSettings s = screen_settings(VideoPath::H264Gpu, 1280, 720);
  s.fps = 30;
  // Set before the start, because the GPU thread picks it up when it begins.
  setenv("ENCODER_FAIL_AFTER", "100", 1);
  auto started = run(start(s, std::nullopt, rig.lk.plain_url(), rig.token("host-fail"), nullptr));
  ASSERT_TRUE(started.ok()) << started.error().display();
  Publication p = started.value();
  StopAtEnd guard{p};
  auto first = rig.wait_track("host-fail", "video", 5);
  unsetenv("ENCODER_FAIL_AFTER");  // read by the GPU thread when it starts
  // Asserted after the variable is removed, so that a missing track does not leave it set for
  // later tests.
  ASSERT_TRUE(first);
  // Kept to recognise the replacement: the fallback publishes a new track with a new sid instead
  // of changing the old one.
  const std::string first_sid = (*first)["sid"];

  ASSERT_TRUE(eventually([&] { return p.guests().gpu_failed; }, 90s));
  ASSERT_TRUE(eventually([&] {
    auto list = rig.lk.get("/tracks?identity=host-fail&kind=video&published=1&min_frames=5");
    // Requires exactly one published track that is not the first, so the wait goes on while the
    // old one is still there or both are.
    return list.size() == 1 && list[0]["sid"] != first_sid;
  }, 60s)) << rig.tracks("host-fail").dump();
  auto status = p.guests();
  EXPECT_EQ(status.encoder_label, "H264 \u00B7 processador (a placa de vídeo falhou)");
  EXPECT_TRUE(p.state()->gpu_failed.load());
  auto video = p.state()->video.get();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->settings.path, VideoPath::H264Software);
  EXPECT_EQ(video->requested, VideoPath::H264Gpu);
  EXPECT_FALSE(video->encoder);
  // Asked without the published filter, so that the withdrawn track is listed too. It must have
  // decoded frames, which shows that the GPU path worked before it failed.
  auto old = rig.lk.get("/tracks?identity=host-fail&kind=video");
  bool old_unpublished = false;
  for (const auto& t : old)
    if (t["sid"] == first_sid) old_unpublished = !t["published"].get<bool>() && t["media"]["frames"].get<int>() > 0;
  EXPECT_TRUE(old_unpublished) << old.dump();
  run(stop(p));
  EXPECT_TRUE(no_media_threads()) << thread_names();
  rig.scene.destroy(screen);
}

}  // namespace
