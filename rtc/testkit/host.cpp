/*
 * Plays the answering side of a session in blocking steps: takes the viewer's offer, applies it,
 * attaches tracks, narrows the video codec, creates and applies the answer, lets ICE gathering run
 * and sends the final SDP. The order matters, since each step works on the state left by the one
 * before. Errors are thrown as std::runtime_error, and the returned struct keeps the connection
 * alive.
 */
#include "rtc/testkit/host.h"

#include <thread>

#include "base/log.h"

namespace dc::rtc::testkit {

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
}  // namespace

ServedViewer serve_viewer(ViewerProcess& viewer, const std::shared_ptr<Factory>& factory,
                          ::rtc::scoped_refptr<webrtc::VideoTrackInterface> video,
                          ::rtc::scoped_refptr<webrtc::AudioTrackInterface> audio, const std::string& codec,
                          std::optional<int> max_bitrate_bps) {
  auto offer = viewer.wait_for("offer", std::chrono::seconds(20));
  if (!offer) fail("o visualizador não mandou oferta");
  auto created = PeerConnection::create(factory, PeerConnectionConfig{});
  if (!created) fail("conexão: " + created.error());
  ServedViewer served;
  served.pc = created.value();
  auto& pc = *served.pc;

  // The callback fulfils a promise while this thread blocks, so it must not need this thread to
  // run.
  Status st = wait_result<Status>([&](auto done) {
    pc.set_remote_description(SessionDescription{"offer", (*offer)["sdp"].get<std::string>()}, done);
  });
  // A Status that holds a value is the error text, so the test is the reverse of the one on a
  // Result.
  if (st) fail("descrição remota: " + *st);
  // Added after the remote description, so the track can take the transceiver made for the offer
  // instead of one the answer could not include.
  if (video) {
    auto sender = pc.add_track(video, {"tela"});
    if (!sender) fail("trilha de vídeo: " + sender.error());
    served.video_sender = sender.value();
  }
  if (audio) {
    auto sender = pc.add_track(audio, {"tela"});
    if (!sender) fail("trilha de áudio: " + sender.error());
    served.audio_sender = sender.value();
  }
  // Preferences shape the codec list of the answer, so they have to be set before create_answer.
  auto caps = factory->sender_capabilities(cricket::MEDIA_TYPE_VIDEO).codecs;
  for (auto& t : pc.transceivers()) {
    if (t->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    if (auto err = set_codec_preferences(*t, prefer_codec(caps, codec, false))) fail("preferências: " + *err);
  }
  auto answer = wait_result<Result<SessionDescription>>([&](auto done) { pc.create_answer(done); });
  if (!answer) fail("resposta: " + answer.error());
  st = wait_result<Status>([&](auto done) { pc.set_local_description(answer.value(), done); });
  if (st) fail("descrição local: " + *st);
  // A cap given without a video track is ignored.
  if (max_bitrate_bps && served.video_sender) {
    if (auto err = set_max_bitrate(*served.video_sender, *max_bitrate_bps)) fail("bitrate: " + *err);
  }
  // Waits at most 200 x 25 ms = 5 s. On time-out the answer still goes out, with the candidates
  // found so far.
  for (int i = 0; i < 200 && pc.gathering_state() != GatheringState::Complete; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Read back instead of reusing `answer`, whose SDP was made before the candidates were gathered.
  auto local = pc.local_description();
  if (!local) fail("sem descrição local");
  viewer.send({{"type", "answer"}, {"sdp", local->sdp}});
  return served;
}

// Polls every 20 ms. A failed connection does not end the wait early; it also returns false at the
// deadline.
bool wait_connected(PeerConnection& pc, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pc.connection_state() == PeerState::Connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace dc::rtc::testkit
