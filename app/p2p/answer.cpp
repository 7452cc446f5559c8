// Answering a viewer's offer: checks, the guest's peer connection with its two tracks, registration.
#include <algorithm>

#include "app/p2p/signals.h"
#include "base/log.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"

namespace dc::p2p {

namespace {

// Splits at each \n and drops one \r before it. A final newline yields a last empty line, so
// "a\r\nb\r\n" gives "a", "b" and "", and empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t nl = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool iequals(const std::string& a, const char* b) {
  std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(bv[i]))) return false;
  }
  return true;
}

}  // namespace

// Directions in an offer are seen from the offerer, so these two mean the viewer would send. The
// whole trimmed line must match, at session or media level.
bool offer_sends_media(const std::string& sdp) {
  for (const auto& line : lines_of(sdp)) {
    const std::string t = trimmed(line);
    if (t == "a=sendrecv" || t == "a=sendonly") return true;
  }
  return false;
}

// Only the first video section counts, and in it only the first payload type, which is the
// offerer's preferred one. "m=video 9 UDP/TLS/RTP/SAVPF 96 97" leads to the line starting
// "a=rtpmap:96 ", whose codec name must be H264.
bool h264_first(const std::string& sdp) {
  const auto lines = lines_of(sdp);
  const std::string* media = nullptr;
  for (const auto& line : lines) {
    if (line.size() >= 7 && line.compare(0, 7, "m=video") == 0) {
      media = &line;
      break;
    }
  }
  if (!media) return false;
  std::vector<std::string> pieces;
  size_t i = 0;
  const std::string& m = *media;
  while (i < m.size()) {
    while (i < m.size() && std::isspace(static_cast<unsigned char>(m[i]))) ++i;
    size_t start = i;
    while (i < m.size() && !std::isspace(static_cast<unsigned char>(m[i]))) ++i;
    if (i > start) pieces.push_back(m.substr(start, i - start));
  }
  // The payload types begin at the fourth piece, so a shorter line names no codec.
  if (pieces.size() < 4) return false;
  // The trailing space makes the number match whole: payload 9 must not match a line for 96.
  const std::string prefix = "a=rtpmap:" + pieces[3] + " ";
  for (const auto& line : lines) {
    const std::string t = trimmed(line);
    if (t.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = t.substr(prefix.size());
    for (auto& c : rest) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The first rtpmap line for the payload decides. The slash is part of the test, so a longer
    // name that merely begins with H264 doesn't pass.
    return rest.compare(0, 5, "H264/") == 0;
  }
  return false;
}

bool is_h264_codec(const webrtc::RtpCodecCapability& codec) { return iequals(codec.mime_type(), "video/h264"); }
bool is_rtx_codec(const webrtc::RtpCodecCapability& codec) { return iequals(codec.mime_type(), "video/rtx"); }

namespace {
// The codec's fmtp line as SDP writes it, none without parameters.
std::optional<std::string> fmtp_line(const webrtc::RtpCodecCapability& codec) {
  if (codec.parameters.empty()) return std::nullopt;
  std::string line;
  for (const auto& [k, v] : codec.parameters) {
    if (!line.empty()) line += ";";
    line += k + "=" + v;
  }
  return line;
}
}  // namespace

// Lower ranks sort first. Rank 0 needs both strings in the same fmtp line; a codec without
// parameters gets 1.
int codec_rank(const webrtc::RtpCodecCapability& codec) {
  auto line = fmtp_line(codec);
  if (line && line->find("42e01f") != std::string::npos && line->find("packetization-mode=1") != std::string::npos) {
    return 0;
  }
  return 1;
}

std::vector<webrtc::RtpCodecCapability> video_codec_preferences(const std::vector<webrtc::RtpCodecCapability>& caps) {
  std::vector<webrtc::RtpCodecCapability> h264;
  for (const auto& c : caps) {
    if (is_h264_codec(c)) h264.push_back(c);
  }
  // The stable sort keeps the order of caps among codecs of equal rank.
  std::stable_sort(h264.begin(), h264.end(), [](const auto& a, const auto& b) { return codec_rank(a) < codec_rank(b); });
  for (const auto& c : caps) {
    // RTX carries retransmissions for the other codecs, so it stays in the list but goes after
    // every H.264 entry. Anything else is left out.
    if (is_rtx_codec(c)) h264.push_back(c);
  }
  return h264;
}

// The caller must hold state_lock, as this doesn't take it. The entry is moved out and erased, so
// a candidate is handed over once; an offer without an id has nothing buffered.
std::vector<nlohmann::json> take_pending_candidates(DirectState& state, const std::string& request_id,
                                                    const std::optional<std::string>& offer_id) {
  if (!offer_id) return {};
  auto it = state.pending_candidates.find({request_id, *offer_id});
  if (it == state.pending_candidates.end()) return {};
  auto out = std::move(it->second);
  state.pending_candidates.erase(it);
  return out;
}

namespace {

AnswerResult failed(std::string text) {
  AnswerResult r;
  r.error = std::move(text);
  return r;
}

// Takes back a registration when answering fails after step 11. The number must match: if the same
// guest has reopened the connection meanwhile, the entry belongs to the newer call and stays.
void withdraw(DirectConnections& manager, const std::string& request_id, uint64_t number) {
  std::vector<DirectPeer> removed;
  {
    std::lock_guard lock(manager.state_lock);
    auto it = manager.state.peers.find(request_id);
    if (it != manager.state.peers.end() && it->second.number == number) {
      removed.push_back(std::move(it->second));
      manager.state.peers.erase(it);
    }
  }
  // The peer was moved out of the map so that closing it happens after state_lock is released.
  close_peers(std::move(removed));
}

}  // namespace

// Until the registration in step 11 a failure can simply return, as nothing shared refers to the
// connection yet; from then on each failure must call withdraw first. The arguments are taken by
// value because the coroutine uses them after its suspensions.
awaitable<AnswerResult> answer_offer(Manager manager, std::string request_id, std::string sdp,
                                     std::optional<std::string> offer_id) {
  // 1-2. What the offer asks for.
  if (offer_sends_media(sdp)) co_return failed("a oferta tenta mandar mídia ao host");
  if (!h264_first(sdp)) co_return failed("a oferta não traz o H.264 como primeiro codec de vídeo");
  if (!manager->factory) co_return failed("sem fábrica de conexões");
  auto& factory = *manager->factory;

  // 3. The connection.
  rtc::PeerConnectionConfig config;
  for (const auto& s : manager->ice_servers) config.ice_servers.push_back(rtc::IceServer{s.urls, s.username, s.credential});
  config.gather_continually = true;
  auto created = rtc::PeerConnection::create(manager->factory, config);
  if (!created) co_return failed(created.error());
  std::shared_ptr<rtc::PeerConnection> pc = created.value();

  // 4. Its number and the sizes it starts with.
  uint64_t n = 0;
  uint32_t width = 0, height = 0;
  uint64_t cap = 0;
  {
    std::lock_guard lock(manager->state_lock);
    // The number tells this connection from others of the same request_id; the callbacks, the
    // track names and withdraw all use it. The sizes and the cap are read under the same lock, so
    // they belong together.
    n = ++manager->state.next_peer_number;
    width = manager->state.frame_width;
    height = manager->state.frame_height;
    cap = manager->state.send_cap;
  }

  // 5. Callbacks.
  std::weak_ptr<DirectConnections> weak = manager;
  pc->on_connection_state([weak, request_id, n](rtc::PeerState s) { on_peer_state(weak, request_id, n, s); });
  pc->on_data_channel([weak, request_id, n](std::shared_ptr<rtc::DataChannel> ch) {
    on_data_channel_state(weak, request_id, n, std::move(ch));
  });
  std::unique_ptr<CandidateReceiver> receiver;
  // Only trickle offers get a channel. It is hooked up before the local description is set, since
  // that starts gathering; candidates then queue up until the holder of the receiver reads them.
  if (offer_id) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<CandidateChannel>(ex);
    receiver = std::make_unique<CandidateReceiver>(channel);
    auto sender = std::make_shared<CandidateSender>(channel);
    pc->on_ice_candidate([sender](const rtc::LocalCandidate& c) { on_local_candidate(*sender, c); });
  }

  // 6-7. The remote description.
  auto parsed = rtc::parse_session_description("offer", sdp);
  if (!parsed) co_return failed("oferta inválida: " + parsed.error());
  auto remote = std::move(parsed).value();
  // Comes before add_track so that the tracks can take the transceivers the offer created instead
  // of adding new ones.
  rtc::Status st = co_await pc->async_set_remote_description(std::move(remote));
  if (st) co_return failed(*st);

  // 8-9. The two tracks.
  auto source = rtc::EncodedVideoSource::create(factory, width, height);
  const std::string video_id = "tela-" + std::to_string(n);
  auto video_track = rtc::create_video_track(factory, video_id, *source);
  // Both tracks carry the stream id "tela", so the viewer receives picture and sound as one
  // stream.
  auto video_sender = pc->add_track(video_track, {"tela"});
  if (!video_sender) co_return failed(video_sender.error());
  const std::string audio_id = "som-" + std::to_string(n);
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> audio_sender;
  if (manager->audio_source) {
    auto audio_track = rtc::create_audio_track(factory, audio_id, *manager->audio_source);
    auto added = pc->add_track(audio_track, {"tela"});
    if (!added) co_return failed(added.error());
    audio_sender = added.value();
  }

  // 10. H.264 only on the video transceivers; surplus transceivers stopped.
  const auto prefs = video_codec_preferences(factory.sender_capabilities(cricket::MEDIA_TYPE_VIDEO).codecs);
  for (auto& t : pc->transceivers()) {
    auto track = t->sender()->track();
    // A transceiver without a track is one the offer asked for and the host doesn't fill, such as
    // audio when there is no audio_source.
    if (!track) {
      (void)t->StopStandard();
      continue;
    }
    if (track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) continue;
    // Has to be done before the answer is created, because the preferences shape the codec list in
    // it.
    if (auto err = rtc::set_codec_preferences(*t, prefs)) co_return failed(*err);
  }

  // 11. Registration.
  DirectPeer peer;
  peer.offer_id = offer_id;
  peer.created_at = manager->now();
  peer.connection = pc;
  peer.video_source = make_peer_video_from(source);
  peer.video_sender = video_sender.value();
  peer.number = n;
  std::vector<nlohmann::json> buffered;
  std::optional<DirectPeer> previous;
  {
    // Taking the buffered candidates and registering the peer under one lock leaves no gap:
    // handle_viewer_candidate either buffered a candidate before this or finds the peer after it.
    std::lock_guard lock(manager->state_lock);
    auto& st = manager->state;
    buffered = take_pending_candidates(st, request_id, offer_id);
    // What is left for this guest belongs to other offer ids. Dropping it also frees keys, whose
    // number is limited.
    for (auto it = st.pending_candidates.begin(); it != st.pending_candidates.end();) {
      it = it->first.first == request_id ? st.pending_candidates.erase(it) : std::next(it);
    }
    auto it = st.peers.find(request_id);
    if (it != st.peers.end()) {
      previous = std::move(it->second);
      it->second = std::move(peer);
    } else {
      st.peers.emplace(request_id, std::move(peer));
    }
  }

  // 12. Candidates that came first.
  for (auto& c : buffered) co_await add_remote_candidate(pc, request_id, std::move(c));

  // 13. The guest's earlier connection.
  if (previous) {
    log::info(kTarget, "conexão direta: {} reabriu a conexão", request_id);
    std::vector<DirectPeer> old;
    old.push_back(std::move(*previous));
    previous.reset();
    close_peers(std::move(old));
  }

  // 14-16. The answer.
  (void)pc->set_bitrate(std::nullopt, std::nullopt, static_cast<int>(std::min<uint64_t>(cap, INT32_MAX)));
  auto answer = co_await pc->async_create_answer();
  // The peer is already in the map, so it has to be taken out and closed before the error is
  // returned.
  if (!answer) {
    withdraw(*manager, request_id, n);
    co_return failed(answer.error());
  }
  rtc::SessionDescription local = answer.value();
  st = co_await pc->async_set_local_description(std::move(local));
  if (st) {
    withdraw(*manager, request_id, n);
    co_return failed(*st);
  }

  // 17-18. Send limits.
  apply_send_cap(pc.get(), video_sender.value().get(), cap);
  if (audio_sender) {
    // SetParameters accepts only a changed copy of what GetParameters just returned, so the
    // parameters are read, edited and written back. The limit is 128 kbit/s per encoding.
    auto params = audio_sender->GetParameters();
    for (auto& e : params.encodings) e.max_bitrate_bps = 128000;
    (void)audio_sender->SetParameters(params);
  }

  // 19. Without trickle the answer carries the candidates: wait for gathering, at most 3 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Polls every 50 ms and is skipped for trickle offers. Reaching the deadline is no error: the
  // answer goes out with the candidates found so far.
  while (!offer_id && pc->gathering_state() != rtc::GatheringState::Complete &&
         std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(std::chrono::milliseconds(50));
  }

  // 20-22.
  auto description = pc->local_description();
  if (!description) {
    withdraw(*manager, request_id, n);
    co_return failed("sem descrição local");
  }
  log::info(kTarget, "conexão direta: resposta pronta para {}{}", request_id, receiver ? " (trickle)" : "");
  AnswerResult result;
  result.answer.emplace();
  result.answer->sdp = description->sdp;
  // Null for an offer without an id. Otherwise the caller takes over the receiver and with it the
  // candidates queued so far.
  result.answer->local_candidates = std::move(receiver);
  co_return result;
}

}  // namespace dc::p2p
