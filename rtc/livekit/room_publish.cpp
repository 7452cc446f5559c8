// The room client: publishing and unpublishing tracks, a server's mute, attributes and statistics.
#include "rtc/livekit/room_core.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "base/log.h"
#include "rtc/factory.h"

namespace dc::rtc::livekit {
using namespace detail;

// A lock for coroutines that keeps changes to the publisher connection from overlapping. It runs
// on the strand, so a plain flag is enough, and waiters are served in order of arrival. After true
// the caller owns the lock and must call `unlock_publisher` once; after false it must not.
awaitable<bool> RoomCore::lock_publisher(Clock::duration timeout) {
  if (!publisher_locked_) {
    publisher_locked_ = true;
    co_return true;
  }
  auto waiter = std::make_shared<Pending<bool>>(strand_);
  publisher_waiters_.push_back(waiter);
  auto got = co_await wait_pending(waiter, timeout);
  // This asks whether a value arrived, not what it is. A hand-over that lands just as the timer
  // expires still counts, because `wait_pending` looks at the value after waking.
  if (got) co_return true;
  // Timed out: leave the queue (a later hand-over skips completed waiters only).
  publisher_waiters_.erase(std::remove(publisher_waiters_.begin(), publisher_waiters_.end(), waiter),
                           publisher_waiters_.end());
  co_return false;
}

// With A holding the lock and B and C queued, A's unlock completes B and leaves
// `publisher_locked_` true. A newcomer D that runs before B resumes therefore still has to queue
// behind C.
void RoomCore::unlock_publisher() {
  while (!publisher_waiters_.empty()) {
    auto next = publisher_waiters_.front();
    publisher_waiters_.pop_front();
    if (!next->value) {
      next->complete(true);  // the lock passes to that waiter
      return;
    }
  }
  publisher_locked_ = false;
}

// Runs one full offer and answer round and returns an empty Status on success. The caller must
// hold the publisher lock: there is a single `pending_answer_` slot, and a second round would
// replace the first one's waiter.
awaitable<Status> RoomCore::negotiate_publisher(bool ice_restart) {
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
  opts.ice_restart = ice_restart;
  auto offer = co_await publisher_->async_create_offer(opts);
  if (!offer) co_return Status("falha ao criar a oferta: " + offer.error());
  SessionDescription local = offer.value();
  auto set = co_await publisher_->async_set_local_description(local);
  if (set) co_return Status("falha ao aplicar a oferta: " + *set);
  pb::SignalRequest request;
  auto* o = request.mutable_offer();
  o->set_type("offer");
  o->set_sdp(local.sdp);
  o->set_id(++offer_id_);
  auto pending = std::make_shared<Pending<pb::SessionDescription>>(strand_);
  // The slot is filled before the offer is sent, so that even a very quick answer finds its
  // waiter.
  pending_answer_ = pending;
  send(request);
  auto answer = co_await wait_pending(pending, options_.request_timeout);
  // Cleared only if it is still ours, since the slot may have been given to another round during
  // the wait.
  if (pending_answer_ == pending) pending_answer_.reset();
  if (!answer) {
    if (closing_) co_return Status("a sala foi fechada");
    co_return Status("o servidor não respondeu à oferta em " + seconds_text(options_.request_timeout));
  }
  std::map<std::string, AudioSendOptions> audio_by_mid;
  std::set<std::string> sent;
  for (const auto& t : publisher_->transceivers()) {
    auto track = t->sender()->track();
    if (track) sent.insert(track->id());
    // The answer's media sections are matched by mid, which a new transceiver gets only once the
    // local offer is applied, so this map cannot be built any earlier.
    auto mid = t->mid();
    if (!track || !mid) continue;
    auto it = audio_options_.find(track->id());
    if (it != audio_options_.end()) audio_by_mid[*mid] = it->second;
  }
  std::erase_if(audio_options_, [&](const auto& entry) { return !sent.count(entry.first); });  // taken out
  std::string sdp = munge_answer(answer->sdp(), audio_by_mid);
  auto parsed = parse_session_description("answer", sdp);
  if (!parsed) co_return Status("resposta inválida do servidor: " + parsed.error());
  auto applied = co_await publisher_->async_set_remote_description(std::move(parsed.value()));
  if (applied) co_return Status("resposta do servidor recusada: " + *applied);
  publisher_negotiated_ = true;
  // WebRTC accepts remote candidates only after a remote description is set, so the flush has to
  // follow the answer.
  co_await flush_candidates(pb::PUBLISHER);
  co_return Status();
}

awaitable<Result<std::shared_ptr<LocalTrackPublication>>> RoomCore::publish(std::shared_ptr<LocalTrack> track,
                                                                           TrackPublishOptions options) {
  using R = Result<std::shared_ptr<LocalTrackPublication>>;
  // The coroutine uses a raw `this`; holding a shared pointer keeps the core alive across each
  // suspension.
  auto self = shared_from_this();
  if (!track) co_return R::failure("trilha ausente");
  if (options.simulcast) co_return R::failure("simulcast não é suportado");
  if (state() != ConnectionState::Connected) co_return R::failure("a sala não está conectada");
  {
    // The block ends the mutex's scope before the next `co_await`. Held across a suspension, it
    // could block the getters for seconds and be released on a different thread.
    std::lock_guard lock(mutex_);
    for (const auto& [sid, p] : published_)
      if (p.publication->track == track) co_return R::failure("a trilha já está publicada");
  }
  if (!co_await lock_publisher(options_.request_timeout))
    co_return R::failure("outra publicação não terminou a tempo");
  auto result = co_await publish_locked(track, options);
  // The early failure returns of `publish_locked` come back here too, so this one unlock serves
  // them as well.
  unlock_publisher();
  co_return result;
}

// Needs the publisher lock. It first asks the server to accept the track, then prepares a
// transceiver with the sid from that reply, renegotiates, and records the publication last. A
// failure on the way therefore leaves no entry in `published_`.
awaitable<Result<std::shared_ptr<LocalTrackPublication>>> RoomCore::publish_locked(
    std::shared_ptr<LocalTrack> track, const TrackPublishOptions& options) {
  using R = Result<std::shared_ptr<LocalTrackPublication>>;
  auto self = shared_from_this();
  bool video = track->kind() == TrackKind::Video;
  // Audio is announced as stereo whatever the source is; the publish options have no switch for
  // it.
  bool stereo = !video;
  // A track taken out earlier leaves its transceiver free; sending on it again keeps the connection from
  // gathering one dead send stream per publication. Its sender keeps the first track's id in the offer, so
  // that id is the client id the server matches the track by.
  auto reused = publisher_->free_transceiver(video ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO);
  const std::string cid = reused ? reused->sender()->id() : track->id();
  pb::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(cid);
  add->set_name(track->name());
  add->set_type(video ? pb::VIDEO : pb::AUDIO);
  add->set_source(to_proto(options.source));
  add->set_muted(false);
  add->set_stream(options.stream);
  if (video) {
    add->set_width(track->width());
    add->set_height(track->height());
    // One full-size layer is enough, since `publish` refuses simulcast.
    auto* layer = add->add_layers();
    layer->set_quality(pb::HIGH);
    layer->set_width(track->width());
    layer->set_height(track->height());
    // The protobuf field has 32 bits, so the rate is clamped first: 5,000,000,000 becomes
    // 4,294,967,295, where a bare cast would wrap to 705,032,704.
    if (options.video_encoding)
      layer->set_bitrate(static_cast<uint32_t>(std::min<uint64_t>(options.video_encoding->max_bitrate, UINT32_MAX)));
    auto* codec = add->add_simulcast_codecs();
    codec->set_codec(options.video_codec == VideoCodec::H264 ? "h264" : "vp8");
    codec->set_cid(cid);
  } else {
    // The request's flags are the negation of ours: the defaults `dtx` and `red` of true send
    // false for both.
    add->set_disable_dtx(!options.dtx);
    add->set_disable_red(!options.red);
    add->set_stereo(stereo);
    if (stereo) add->add_audio_features(pb::TF_STEREO);
    if (!options.dtx) add->add_audio_features(pb::TF_NO_DTX);
  }
  auto pending = std::make_shared<Pending<Result<pb::TrackInfo>>>(strand_);
  // Registered before sending, so that the reply finds its entry under the client id.
  pending_tracks_[cid] = pending;
  send(request);
  auto published = co_await wait_pending(pending, options_.request_timeout);
  // Removed whether or not a reply came, so that the map does not keep a waiter nobody awaits any
  // more.
  pending_tracks_.erase(cid);
  // There are two levels of failure: an empty optional means no reply in time or a closing room,
  // while a failed Result inside it carries a refusal text.
  if (!published) {
    if (closing_) co_return R::failure("a sala foi fechada");
    co_return R::failure("o servidor não confirmou a trilha em " + seconds_text(options_.request_timeout));
  }
  if (!published->ok()) co_return R::failure(published->error());
  pb::TrackInfo info = published->value();

  TransceiverOptions topts;
  topts.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  // The stream id joins the participant's and the track's sids, for example "PA_x|TR_y". The
  // second half comes from the server, which is why the transceiver is set up only after the
  // reply.
  topts.stream_ids = {local_info().sid + "|" + info.sid()};
  if (video && options.video_encoding) {
    // The target is a signed int, so 3,000,000,000 is held at 2,147,483,647 instead of turning
    // negative.
    topts.max_bitrate_bps = static_cast<int>(std::min<uint64_t>(options.video_encoding->max_bitrate, INT32_MAX));
    // A frame rate of 0 means no limit, so the option stays unset.
    if (options.video_encoding->max_framerate > 0) topts.max_framerate = options.video_encoding->max_framerate;
  }
  if (!video && options.audio_encoding)
    topts.max_bitrate_bps = static_cast<int>(std::min<uint64_t>(options.audio_encoding->max_bitrate, INT32_MAX));
  topts.degradation = options.degradation;
  Result<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> transceiver = reused;
  if (reused) {
    // The track goes on once the new description is in place: libwebrtc may rebuild the send stream while
    // applying it, and a stream rebuilt while frames flow leaves the encoder's pending reconfiguration
    // pointing at the stream it freed.
    if (auto failed = publisher_->reuse_transceiver(*reused, nullptr, topts))
      co_return R::failure("falha ao adicionar a trilha: " + *failed);
  } else {
    // A new transceiver carries the track from the start, unlike a reused one, which receives it
    // after the negotiation.
    transceiver = publisher_->add_transceiver(track->native(), topts);
    if (!transceiver) co_return R::failure("falha ao adicionar a trilha: " + transceiver.error());
  }
  auto caps = factory_->sender_capabilities(video ? cricket::MEDIA_TYPE_VIDEO : cricket::MEDIA_TYPE_AUDIO).codecs;
  auto codecs = video ? prefer_codec(caps, options.video_codec == VideoCodec::H264 ? "H264" : "VP8", false)
                      : audio_codecs(caps, options.red);
  // The preferences must be in place before the offer is created, because the offer lists codecs
  // in that order. A failure is only logged, and publishing goes on with the order the transceiver
  // already has.
  if (auto failed = set_codec_preferences(*transceiver.value(), codecs))
    log::warn(kLog, "preferência de codec não aplicada: {}", *failed);
  auto sender = transceiver.value()->sender();
  if (!video) {
    AudioSendOptions send_options;
    send_options.stereo = stereo;
    send_options.dtx = options.dtx;
    audio_options_[track->id()] = send_options;
  }
  if (video && options.video_encoding && options.video_encoding->max_bitrate > 0) {
    // Starts the bandwidth estimate near the target rather than at libwebrtc's low default, but at
    // no more than 2.5 Mbit/s: a maximum of 8,000,000 starts at 2,500,000, one of 1,200,000 at
    // 1,200,000. It applies to the whole connection, not just to this track.
    int start = static_cast<int>(std::min<uint64_t>(options.video_encoding->max_bitrate, 2'500'000));
    publisher_->set_bitrate(std::nullopt, start, std::nullopt);
  }

  auto negotiated = co_await negotiate_publisher(false);
  // A set Status is an error. The sender is detached again so that a later offer does not carry a
  // track that was never recorded as published.
  if (negotiated) {
    publisher_->remove_track(sender);
    co_return R::failure(*negotiated);
  }
  if (reused && !sender->SetTrack(track->native().get())) {
    publisher_->remove_track(sender);
    co_return R::failure("falha ao adicionar a trilha: a trilha não foi aceita pelo emissor");
  }

  auto publication = std::make_shared<LocalTrackPublication>();
  publication->sid = info.sid();
  publication->name = track->name();
  publication->kind = track->kind();
  publication->source = options.source;
  // Prefers the track's own type, then that of its first codec; it stays empty when the server
  // names neither.
  publication->mime_type = !info.mime_type().empty() ? info.mime_type()
                           : info.codecs_size() > 0  ? info.codecs(0).mime_type()
                                                     : std::string();
  publication->track = track;
  publication->options = options;
  {
    std::lock_guard lock(mutex_);
    Published entry;
    entry.publication = publication;
    entry.sender = sender;
    // Keyed by the server's sid, not the client id, because the mute, unpublish and statistics
    // calls look tracks up by sid.
    published_[info.sid()] = entry;
  }
  log::info(kLog, "trilha \"{}\" publicada ({})", track->name(), info.sid());
  co_return publication;
}

awaitable<Status> RoomCore::unpublish(std::string sid) {
  auto self = shared_from_this();
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(sid);
    if (it == published_.end()) co_return Status("trilha não publicada: " + sid);
    sender = it->second.sender;
  }
  if (state() == ConnectionState::Disconnected) {
    std::lock_guard lock(mutex_);
    // With no connection left to renegotiate, the track is only forgotten locally, and the caller
    // still gets an error.
    published_.erase(sid);
    co_return Status("a sala não está conectada");
  }
  if (!co_await lock_publisher(options_.request_timeout)) co_return Status("outra publicação não terminou a tempo");
  // Releases the lock on each return below, including the failures. It is declared only after the
  // lock was obtained, so a timed-out wait does not release somebody else's lock. `self` was
  // declared earlier and so outlives it, keeping the core valid during the release.
  struct Unlock {
    RoomCore* core;
    ~Unlock() { core->unlock_publisher(); }
  } unlock{this};
  {
    std::lock_guard lock(mutex_);
    // The entry goes before the renegotiation, so if that fails the sid is already unknown and a
    // second call reports the track as not published.
    published_.erase(sid);
  }
  // The server takes the track out when the renegotiated offer no longer sends it; it announces that to
  // the other participants only.
  if (auto failed = publisher_->remove_track(sender)) co_return Status("falha ao retirar a trilha: " + *failed);
  if (auto negotiated = co_await negotiate_publisher(false)) co_return negotiated;
  log::info(kLog, "trilha {} retirada", sid);
  co_return Status();
}

// Forgets the track at once and leaves the renegotiation to a separate coroutine. That work has to
// wait for the server's answer, and the caller, which is handling a server message, should not be
// held up by it.
void RoomCore::server_unpublished(const std::string& sid) {
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(sid);
    if (it == published_.end()) {
      log::debug(kLog, "retirada de trilha desconhecida ignorada ({})", sid);
      return;
    }
    // Copied out before the erase, which destroys the entry and invalidates the iterator.
    sender = it->second.sender;
    published_.erase(it);
  }
  log::info(kLog, "o servidor retirou a trilha {}", sid);
  // Stop sending it too, as after our own unpublish.
  asio::co_spawn(strand_, stop_sending(sender, sid), asio::detached);
}

awaitable<void> RoomCore::stop_sending(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender, std::string sid) {
  auto self = shared_from_this();
  if (closing_ || !publisher_) co_return;
  if (!co_await lock_publisher(options_.request_timeout)) co_return;
  // `closing_` is tested again because the room may have begun to close while this waited for the
  // lock. `remove_track` returns an empty Status on success, hence the negation.
  if (!closing_ && !publisher_->remove_track(sender)) {
    // Nobody awaits this coroutine's outcome, so a failure can only be logged.
    if (auto failed = co_await negotiate_publisher(false))
      log::warn(kLog, "renegociação após a retirada da trilha {} falhou: {}", sid, *failed);
  }
  unlock_publisher();
}

void RoomCore::server_mute(const pb::MuteTrackRequest& mute) {
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(mute.sid());
    if (it == published_.end()) {
      log::debug(kLog, "pedido de silêncio para trilha desconhecida ignorado ({})", mute.sid());
      return;
    }
    it->second.muted = mute.muted();
    // Taking a reference to the sender lets the libwebrtc calls below run without the mutex, so
    // getters on other threads are not blocked by them.
    sender = it->second.sender;
  }
  // A sender whose encodings are inactive sends no media at all.
  auto parameters = sender->GetParameters();
  for (auto& encoding : parameters.encodings) encoding.active = !mute.muted();
  // libwebrtc accepts only parameters that came from a preceding `GetParameters` on the same
  // sender, so they are read, changed and written back rather than built afresh.
  auto set = sender->SetParameters(parameters);
  if (!set.ok()) log::warn(kLog, "falha ao {} a trilha {}: {}", mute.muted() ? "silenciar" : "reativar", mute.sid(),
                           set.message());
  if (mute.muted())
    log::info(kLog, "o servidor silenciou a trilha {}", mute.sid());
  else
    log::info(kLog, "o servidor reativou a trilha {}", mute.sid());
  // The track's state as we now send it, for the server and the other participants.
  pb::SignalRequest request;
  request.mutable_mute()->set_sid(mute.sid());
  request.mutable_mute()->set_muted(mute.muted());
  send(request);
}

awaitable<Status> RoomCore::set_attributes(std::map<std::string, std::string> attributes) {
  auto self = shared_from_this();
  // Only a disconnected room is refused; unlike `publish`, this also goes ahead while the room is
  // reconnecting.
  if (state() == ConnectionState::Disconnected) co_return Status("a sala não está conectada");
  auto local = local_info();
  uint32_t id = ++next_request_id_;
  pb::SignalRequest request;
  auto* update = request.mutable_update_metadata();
  update->set_request_id(id);
  // The message carries metadata and name beside the attributes, so their current values go along
  // unchanged.
  update->set_metadata(local.metadata);
  update->set_name(local.name);
  for (const auto& [k, v] : attributes) (*update->mutable_attributes())[k] = v;
  auto pending = std::make_shared<Pending<Status>>(strand_);
  AttributeRequest entry;
  entry.expected = attributes;
  entry.pending = pending;
  // Stored under the request id before sending, together with the wanted values, so that a refusal
  // or a confirmation can be matched to this call.
  pending_attributes_[id] = entry;
  send(request);
  auto result = co_await wait_pending(pending, options_.request_timeout);
  pending_attributes_.erase(id);
  if (!result) {
    if (closing_) co_return Status("a sala foi fechada");
    co_return Status("o servidor não confirmou os atributos em " + seconds_text(options_.request_timeout));
  }
  // The outer optional said that an outcome arrived; the Status inside is empty on success or
  // holds the error text.
  co_return *result;
}

awaitable<Result<Stats>> RoomCore::stats(std::string sid) {
  auto self = shared_from_this();
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = published_.find(sid);
    if (it == published_.end()) co_return Result<Stats>::failure("trilha não publicada: " + sid);
    sender = it->second.sender;
  }
  if (!publisher_) co_return Result<Stats>::failure("a sala não está conectada");
  auto pending = std::make_shared<Pending<Result<Stats>>>(strand_);
  // This coroutine's frame holds the only lasting strong reference. If the statistics arrive after
  // the time-out, `lock` yields null and they are dropped.
  std::weak_ptr<Pending<Result<Stats>>> weak = pending;
  auto strand = strand_;
  publisher_->get_stats(sender, [weak, strand](Result<Stats> stats) {
    // libwebrtc delivers the report on a thread of its own, while a Pending may be touched only on
    // the strand, so the result is posted there.
    asio::post(strand, [weak, stats = std::move(stats)]() mutable {
      if (auto p = weak.lock()) p->complete(std::move(stats));
    });
  });
  auto stats = co_await wait_pending(pending, options_.request_timeout);
  if (!stats) co_return Result<Stats>::failure("estatísticas não chegaram em " + seconds_text(options_.request_timeout));
  // The value may itself be a failure reported by `get_stats`; it is passed on as it is.
  co_return std::move(*stats);
}

}  // namespace dc::rtc::livekit
