/*
 * Wraps libwebrtc's connection, data-channel, sender and transceiver calls in functions that
 * report through Result, Status and std::function instead of native observers. A request goes from
 * PeerConnection to the native object with a one-shot, reference-counted observer that turns the
 * native answer into a value and hands it to `done`; the async_ variants pass the same requests
 * through await_callback(). Events travel the other way, through the two long-lived Observer
 * classes, which copy the user's callback under a mutex and call it after releasing the lock. The
 * native objects hold these observers by raw pointer, so they must be registered before events can
 * arrive and destroyed only after the native side has let go of them.
 */
#include "rtc/peer_connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "absl/strings/match.h"
#include "api/data_channel_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "rtc/audio_source.h"
#include "rtc/await.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/video_source.h"

namespace dc::rtc {
namespace {

// An RTCError may carry a type but no message, so the type's name stands in and a failure does not
// reach the caller as an empty text.
std::string error_text(const webrtc::RTCError& e) {
  std::string msg = e.message();
  return msg.empty() ? std::string(webrtc::ToString(e.type())) : msg;
}

PeerState to_state(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return PeerState::New;
    case S::kConnecting: return PeerState::Connecting;
    case S::kConnected: return PeerState::Connected;
    case S::kDisconnected: return PeerState::Disconnected;
    case S::kFailed: return PeerState::Failed;
    case S::kClosed: return PeerState::Closed;
  }
  // Reached only for a value outside the enumerators above; the switch has no default, so a
  // compiler can warn when libwebrtc adds a state.
  return PeerState::New;
}

GatheringState to_state(webrtc::PeerConnectionInterface::IceGatheringState s) {
  using S = webrtc::PeerConnectionInterface::IceGatheringState;
  switch (s) {
    case S::kIceGatheringNew: return GatheringState::New;
    case S::kIceGatheringGathering: return GatheringState::Gathering;
    case S::kIceGatheringComplete: return GatheringState::Complete;
  }
  return GatheringState::New;
}

// Copies the description into plain strings, so the result stays valid after `desc` is replaced or
// freed. A null pointer, which the native getters return before a description has been set,
// becomes nullopt.
std::optional<SessionDescription> to_description(const webrtc::SessionDescriptionInterface* desc) {
  if (!desc) return std::nullopt;
  SessionDescription out;
  out.type = desc->type();
  desc->ToString(&out.sdp);
  return out;
}

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(std::function<void(Result<SessionDescription>)> done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // libwebrtc passes ownership of `desc` to this method as a raw pointer; holding it here frees
    // it on return, after the text has been copied.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    // The optional is dereferenced without a test because a successful call delivers a
    // description; nullopt would come only from a null pointer.
    done_(*to_description(owned.get()));
  }
  void OnFailure(webrtc::RTCError error) override {
    done_(Result<SessionDescription>::failure(error_text(error)));
  }

 private:
  std::function<void(Result<SessionDescription>)> done_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::function<void(Status)> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    // A default-constructed Status means success and one built from a text means failure, the
    // convention used by the other Status results here.
    done_(error.ok() ? Status() : Status(error_text(error)));
  }

 private:
  std::function<void(Status)> done_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::function<void(Status)> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    done_(error.ok() ? Status() : Status(error_text(error)));
  }

 private:
  std::function<void(Status)> done_;
};

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCallback(std::function<void(Result<Stats>)> done) : done_(std::move(done)) {}
  void OnStatsDelivered(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // Without a report there is nothing to parse, but `done` is still called, so that whoever
    // waits for the result gets an answer.
    if (!report) {
      done_(Result<Stats>::failure("sem estatísticas"));
      return;
    }
    done_(parse_stats(*report));
  }

 private:
  std::function<void(Result<Stats>)> done_;
};

}  // namespace

const char* to_string(PeerState state) {
  switch (state) {
    case PeerState::New: return "New";
    case PeerState::Connecting: return "Connecting";
    case PeerState::Connected: return "Connected";
    case PeerState::Disconnected: return "Disconnected";
    case PeerState::Failed: return "Failed";
    case PeerState::Closed: return "Closed";
  }
  // Keeps the result a valid C string even for a number cast to PeerState that matches no
  // enumerator.
  return "?";
}

Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> parse_session_description(const std::string& type,
                                                                                       const std::string& sdp) {
  auto sdp_type = webrtc::SdpTypeFromString(type);
  // An unknown type fails here, before the SDP is looked at, because the parser needs the enum
  // value and this error has no line to quote.
  if (!sdp_type) {
    return Result<std::unique_ptr<webrtc::SessionDescriptionInterface>>::failure("tipo de descrição desconhecido: " +
                                                                                 type);
  }
  webrtc::SdpParseError error;
  auto desc = webrtc::CreateSessionDescription(*sdp_type, sdp, &error);
  // A null result is the parser's only sign of failure; `error` is meaningful just in that case
  // and holds the line it stopped at and the reason.
  if (!desc) {
    return Result<std::unique_ptr<webrtc::SessionDescriptionInterface>>::failure(
        fmt::format("linha \"{}\": {}", error.line, error.description));
  }
  return desc;
}

Result<std::unique_ptr<webrtc::IceCandidateInterface>> parse_ice_candidate(const std::string& sdp_mid,
                                                                            int sdp_mline_index,
                                                                            const std::string& candidate) {
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> c(
      webrtc::CreateIceCandidate(sdp_mid, sdp_mline_index, candidate, &error));
  // CreateIceCandidate() returns an owning raw pointer, already taken by the unique_ptr; null
  // means that the candidate text could not be parsed.
  if (!c) {
    return Result<std::unique_ptr<webrtc::IceCandidateInterface>>::failure(
        fmt::format("linha \"{}\": {}", error.line, error.description));
  }
  return c;
}

// ---------------------------------------------------------------------------------------------------------------
// Data channels

class DataChannel::Observer : public webrtc::DataChannelObserver {
 public:
  // Keeps a plain pointer, because the DataChannel that owns this observer also holds the
  // reference that keeps the channel alive.
  explicit Observer(webrtc::DataChannelInterface* channel) : channel_(channel) {}
  void OnStateChange() override {
    std::function<void(State)> cb;
    {
      // The callback is copied under the lock and called after it is released. Called with the
      // mutex held, a callback that sets a new handler through on_state() or on_message() would
      // lock the same non-recursive mutex again and hang.
      std::lock_guard lock(mutex_);
      cb = on_state_;
    }
    if (cb) cb(to_state(channel_->state()));
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::function<void(const std::string&, bool)> cb;
    {
      std::lock_guard lock(mutex_);
      cb = on_message_;
    }
    // Builds the string from pointer and length, so zero bytes inside a binary message are kept;
    // the flag tells the receiver whether the bytes are text.
    if (cb) cb(std::string(buffer.data.data<char>(), buffer.data.size()), buffer.binary);
  }
  static State to_state(webrtc::DataChannelInterface::DataState s) {
    switch (s) {
      case webrtc::DataChannelInterface::kConnecting: return State::Connecting;
      case webrtc::DataChannelInterface::kOpen: return State::Open;
      case webrtc::DataChannelInterface::kClosing: return State::Closing;
      case webrtc::DataChannelInterface::kClosed: return State::Closed;
    }
    return State::Closed;
  }

  // Guards the two callbacks below, which DataChannel's setters may replace while a native event
  // is reading them.
  std::mutex mutex_;
  std::function<void(State)> on_state_;
  std::function<void(const std::string&, bool)> on_message_;

 private:
  webrtc::DataChannelInterface* channel_;
};

// `channel_` is declared before `observer_`, so it is already initialised when the observer takes
// its pointer; reading the parameter there instead would give null after the move. Registration
// comes last, once the observer is complete.
DataChannel::DataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : channel_(std::move(channel)), observer_(std::make_unique<Observer>(channel_.get())) {
  channel_->RegisterObserver(observer_.get());
}

// Must come before the members are destroyed, because the native channel knows the observer only
// by raw pointer and may outlive this wrapper through other references.
DataChannel::~DataChannel() { channel_->UnregisterObserver(); }

std::string DataChannel::label() const { return channel_->label(); }
DataChannel::State DataChannel::state() const { return Observer::to_state(channel_->state()); }

Status DataChannel::send_text(const std::string& text) {
  // Tested first to give a closed or still connecting channel its own error text. The channel can
  // leave the open state right after this test, so the result of Send() is checked as well.
  if (channel_->state() != webrtc::DataChannelInterface::kOpen) return "canal de dados não está aberto";
  if (!channel_->Send(webrtc::DataBuffer(text))) return "canal de dados recusou a mensagem";
  return std::nullopt;
}

Status DataChannel::send_binary(const std::vector<uint8_t>& bytes) {
  if (channel_->state() != webrtc::DataChannelInterface::kOpen) return "canal de dados não está aberto";
  // The final `true` marks the payload as binary; the DataBuffer made from a string in send_text()
  // is marked as text. The bytes are copied into the buffer, so `bytes` may be changed after the
  // call.
  if (!channel_->Send(webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true))) {
    return "canal de dados recusou a mensagem";
  }
  return std::nullopt;
}

void DataChannel::close() { channel_->Close(); }

void DataChannel::on_state(std::function<void(State)> cb) {
  // An event that has already copied the earlier callback still runs it, so the old one may be
  // called once more after this returns. An empty function turns the notification off.
  std::lock_guard lock(observer_->mutex_);
  observer_->on_state_ = std::move(cb);
}

void DataChannel::on_message(std::function<void(const std::string&, bool)> cb) {
  std::lock_guard lock(observer_->mutex_);
  observer_->on_message_ = std::move(cb);
}

// ---------------------------------------------------------------------------------------------------------------
// Peer connections

class PeerConnection::Observer : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    // Wrapping the channel registers its observer before the user sees it. If no callback is set,
    // the wrapper is destroyed at the end of this method and unregisters itself.
    auto wrapped = std::make_shared<DataChannel>(channel);
    if (auto cb = take(on_data_channel_)) cb(std::move(wrapped));
  }
  void OnNegotiationNeededEvent(uint32_t) override {
    if (auto cb = take(on_negotiation_needed_)) cb();
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    if (auto cb = take(on_connection_state_)) cb(to_state(state));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (auto cb = take(on_gathering_state_)) cb(to_state(state));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    auto cb = take(on_ice_candidate_);
    // The null test comes before the first use of `candidate`; without a callback the conversion
    // to text would be wasted.
    if (!cb || !candidate) return;
    LocalCandidate c;
    c.sdp_mid = candidate->sdp_mid();
    c.sdp_mline_index = candidate->sdp_mline_index();
    candidate->ToString(&c.candidate);
    cb(c);
  }

  // Returns a copy of a callback slot for use outside the lock, or an empty function once closed.
  // Testing `closed_` and copying under one lock means that an event arriving after close() finds
  // nothing to call.
  template <class F>
  F take(const F& f) {
    std::lock_guard lock(mutex_);
    return closed_ ? F() : f;
  }
  // `slot` must be one of this observer's own callbacks, since the mutex locked here protects only
  // those. After close() a callback can still be stored, but take() no longer hands it out.
  template <class F>
  void set(F& slot, F f) {
    std::lock_guard lock(mutex_);
    slot = std::move(f);
  }
  // No callback runs after this; they are dropped (outside the lock) so that peers or owners they
  // captured are released.
  void close() {
    // These locals are declared before the lock on purpose: destruction runs in reverse order, so
    // the mutex is released first and the old callbacks die afterwards. With the lock on top, a
    // captured object whose destructor comes back to this observer would deadlock.
    std::function<void(PeerState)> a;
    std::function<void(const LocalCandidate&)> b;
    std::function<void(GatheringState)> c;
    std::function<void(std::shared_ptr<DataChannel>)> d;
    std::function<void()> e;
    std::lock_guard lock(mutex_);
    closed_ = true;
    a.swap(on_connection_state_);
    b.swap(on_ice_candidate_);
    c.swap(on_gathering_state_);
    d.swap(on_data_channel_);
    e.swap(on_negotiation_needed_);
  }

  std::mutex mutex_;
  // Goes from false to true once and is never reset; guarded by `mutex_` like the callbacks.
  bool closed_ = false;
  std::function<void(PeerState)> on_connection_state_;
  std::function<void(const LocalCandidate&)> on_ice_candidate_;
  std::function<void(GatheringState)> on_gathering_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel_;
  std::function<void()> on_negotiation_needed_;
};

// Builds the wrapper and its observer first, because the native connection needs the observer's
// address at creation. On failure `self` is dropped with `pc_` still null, which close() accepts.
Result<std::shared_ptr<PeerConnection>> PeerConnection::create(std::shared_ptr<Factory> factory,
                                                               const PeerConnectionConfig& config) {
  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  // The transceiver functions below depend on Unified Plan; libwebrtc's older Plan B semantics
  // have no transceiver API.
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  for (const auto& s : config.ice_servers) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = s.urls;
    server.username = s.username;
    server.password = s.credential;
    rtc_config.servers.push_back(server);
  }
  rtc_config.continual_gathering_policy = config.gather_continually
                                              ? webrtc::PeerConnectionInterface::GATHER_CONTINUALLY
                                              : webrtc::PeerConnectionInterface::GATHER_ONCE;
  // With kRelay only candidates from TURN servers are used, so `ice_servers` must then contain a
  // reachable one for a connection to come about.
  rtc_config.type = config.relay_only ? webrtc::PeerConnectionInterface::kRelay : webrtc::PeerConnectionInterface::kAll;
  // Leaves out TCP candidates when the factory is limited to loopback; UDP candidates are still
  // gathered.
  if (factory->options().loopback_only) {
    rtc_config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  }

  // Uses `new` because the constructor is private and std::make_shared could not call it.
  std::shared_ptr<PeerConnection> self(new PeerConnection());
  self->factory_ = factory;
  self->observer_ = std::make_unique<Observer>();
  // The dependencies carry the observer as a raw pointer and do not own it; `self->observer_` must
  // outlive the native connection.
  webrtc::PeerConnectionDependencies deps(self->observer_.get());
  auto pc = factory->native()->CreatePeerConnectionOrError(rtc_config, std::move(deps));
  if (!pc.ok()) return Result<std::shared_ptr<PeerConnection>>::failure(error_text(pc.error()));
  self->pc_ = pc.MoveValue();
  return self;
}

// Releases the native connection while `observer_` and `factory_` still exist, since it refers to
// the first and was made by the second.
PeerConnection::~PeerConnection() {
  close();
  pc_ = nullptr;
}

void PeerConnection::close() {
  // `pc_` is null only when create() failed before storing a connection.
  if (!pc_) return;
  // The observer is silenced before the native close, so the state changes that Close() itself
  // causes are not reported: a caller of close() gets no PeerState::Closed callback.
  observer_->close();
  pc_->Close();
}

// Like the four setters below, this replaces the callback under the observer's mutex. Events are
// not queued: one that fires while no callback is set is lost, hence the advice to set them right
// after creation.
void PeerConnection::on_connection_state(std::function<void(PeerState)> cb) {
  observer_->set(observer_->on_connection_state_, std::move(cb));
}
void PeerConnection::on_ice_candidate(std::function<void(const LocalCandidate&)> cb) {
  observer_->set(observer_->on_ice_candidate_, std::move(cb));
}
void PeerConnection::on_gathering_state(std::function<void(GatheringState)> cb) {
  observer_->set(observer_->on_gathering_state_, std::move(cb));
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  observer_->set(observer_->on_data_channel_, std::move(cb));
}
void PeerConnection::on_negotiation_needed(std::function<void()> cb) {
  observer_->set(observer_->on_negotiation_needed_, std::move(cb));
}

void PeerConnection::create_offer(std::function<void(Result<SessionDescription>)> done,
                                  const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions& options) {
  // The temporary reference lives until the end of this statement, and CreateOffer() takes its
  // own, so the observer survives until it has reported.
  pc_->CreateOffer(::rtc::make_ref_counted<CreateObserver>(std::move(done)).get(), options);
}

void PeerConnection::create_answer(std::function<void(Result<SessionDescription>)> done,
                                   const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions& options) {
  pc_->CreateAnswer(::rtc::make_ref_counted<CreateObserver>(std::move(done)).get(), options);
}

// A text that cannot be parsed is reported through `done` before this method returns, on the
// calling thread; otherwise `done` runs later from the native observer. Callers must not hold a
// lock across the call that `done` also takes.
void PeerConnection::set_local_description(const SessionDescription& desc, std::function<void(Status)> done) {
  auto parsed = parse_session_description(desc.type, desc.sdp);
  if (!parsed) {
    done(parsed.error());
    return;
  }
  pc_->SetLocalDescription(std::move(parsed).value(), ::rtc::make_ref_counted<SetLocalObserver>(std::move(done)));
}

// Takes an already parsed description and gives up its ownership, which lets a caller parse once,
// inspect the result and then apply it.
void PeerConnection::set_remote_description(std::unique_ptr<webrtc::SessionDescriptionInterface> desc,
                                            std::function<void(Status)> done) {
  pc_->SetRemoteDescription(std::move(desc), ::rtc::make_ref_counted<SetRemoteObserver>(std::move(done)));
}

void PeerConnection::set_remote_description(const SessionDescription& desc, std::function<void(Status)> done) {
  auto parsed = parse_session_description(desc.type, desc.sdp);
  if (!parsed) {
    done(parsed.error());
    return;
  }
  // Picks the overload for parsed descriptions, so both ways in share one native call.
  set_remote_description(std::move(parsed).value(), std::move(done));
}

void PeerConnection::add_ice_candidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate,
                                       std::function<void(Status)> done) {
  pc_->AddIceCandidate(std::move(candidate), [done = std::move(done)](webrtc::RTCError error) {
    done(error.ok() ? Status() : Status(error_text(error)));
  });
}

void PeerConnection::get_stats(std::function<void(Result<Stats>)> done) {
  pc_->GetStats(::rtc::make_ref_counted<StatsCallback>(std::move(done)).get());
}

awaitable<Result<SessionDescription>> PeerConnection::async_create_offer(
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options) {
  // The lambda owns a copy of `options` but holds `this` as a plain pointer, so the caller must
  // keep the PeerConnection alive while awaiting. The same goes for the other async_ methods.
  return await_callback<Result<SessionDescription>>(
      [this, options](auto done) { create_offer(std::move(done), options); });
}

awaitable<Result<SessionDescription>> PeerConnection::async_create_answer(
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options) {
  return await_callback<Result<SessionDescription>>(
      [this, options](auto done) { create_answer(std::move(done), options); });
}

awaitable<Status> PeerConnection::async_set_local_description(SessionDescription desc) {
  return await_callback<Status>(
      [this, desc = std::move(desc)](auto done) { set_local_description(desc, std::move(done)); });
}

awaitable<Status> PeerConnection::async_set_remote_description(SessionDescription desc) {
  return await_callback<Status>(
      [this, desc = std::move(desc)](auto done) { set_remote_description(desc, std::move(done)); });
}

awaitable<Status> PeerConnection::async_set_remote_description(
    std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
  // A lambda that captures a unique_ptr cannot be copied, and its const call operator could not
  // move from it. The shared_ptr solves both, but the lambda is good for one run: a second would
  // pass on a null description.
  auto shared = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(std::move(desc));
  return await_callback<Status>(
      [this, shared](auto done) { set_remote_description(std::move(*shared), std::move(done)); });
}

awaitable<Status> PeerConnection::async_add_ice_candidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
  // Same wrapping as for the remote description: the candidate is moved out on the single run of
  // the lambda.
  auto shared = std::make_shared<std::unique_ptr<webrtc::IceCandidateInterface>>(std::move(candidate));
  return await_callback<Status>([this, shared](auto done) { add_ice_candidate(std::move(*shared), std::move(done)); });
}

awaitable<Result<Stats>> PeerConnection::async_stats() {
  return await_callback<Result<Stats>>([this](auto done) { get_stats(std::move(done)); });
}

void PeerConnection::get_stats(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                               std::function<void(Result<Stats>)> done) {
  // Passing a sender selects the native overload that limits the report to that sender; the result
  // goes through the same StatsCallback as the full report.
  pc_->GetStats(sender, ::rtc::make_ref_counted<StatsCallback>(std::move(done)));
}

awaitable<Result<Stats>> PeerConnection::async_stats(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
  return await_callback<Result<Stats>>(
      [this, sender](auto done) { get_stats(sender, std::move(done)); });
}

Result<::rtc::scoped_refptr<webrtc::RtpSenderInterface>> PeerConnection::add_track(
    ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, const std::vector<std::string>& stream_ids) {
  auto r = pc_->AddTrack(track, stream_ids);
  if (!r.ok()) return Result<::rtc::scoped_refptr<webrtc::RtpSenderInterface>>::failure(error_text(r.error()));
  return r.MoveValue();
}

static webrtc::RtpTransceiverInit to_init(const TransceiverOptions& options) {
  webrtc::RtpTransceiverInit init;
  init.direction = options.direction;
  init.stream_ids = options.stream_ids;
  // An encoding is added only when there is a limit to put in it. With no limits `send_encodings`
  // stays empty and libwebrtc creates its default encoding; with just max_framerate = 30, one
  // encoding is sent with the bit rate left unset.
  if (options.max_bitrate_bps || options.max_framerate) {
    webrtc::RtpEncodingParameters enc;
    if (options.max_bitrate_bps) enc.max_bitrate_bps = *options.max_bitrate_bps;
    if (options.max_framerate) enc.max_framerate = *options.max_framerate;
    init.send_encodings.push_back(enc);
  }
  return init;
}

Result<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> PeerConnection::add_transceiver(
    ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, const TransceiverOptions& options) {
  auto r = pc_->AddTransceiver(track, to_init(options));
  if (!r.ok()) return Result<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>>::failure(error_text(r.error()));
  auto transceiver = r.MoveValue();
  // RtpTransceiverInit has no field for the degradation preference, so it is written into the
  // sender's parameters once the transceiver exists.
  if (options.degradation) {
    auto params = transceiver->sender()->GetParameters();
    params.degradation_preference = *options.degradation;
    transceiver->sender()->SetParameters(params);
  }
  return transceiver;
}

// Creates the transceiver from a media kind alone: direction, stream ids and limits come from
// `options`, and its sender starts without a track.
Result<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> PeerConnection::add_transceiver(
    cricket::MediaType kind, const TransceiverOptions& options) {
  auto r = pc_->AddTransceiver(kind, to_init(options));
  if (!r.ok()) return Result<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>>::failure(error_text(r.error()));
  return r.MoveValue();
}

std::vector<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> PeerConnection::transceivers() const {
  return pc_->GetTransceivers();
}

::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> PeerConnection::free_transceiver(cricket::MediaType kind) const {
  using D = webrtc::RtpTransceiverDirection;
  for (auto& t : pc_->GetTransceivers()) {
    // A sender that still has a track is in use even if its direction is inactive, and a stopped
    // or stopping transceiver cannot be started again.
    if (t->media_type() != kind || t->stopped() || t->stopping() || t->sender()->track()) continue;
    // direction() is the local wish and changes at once; current_direction() is what the last
    // negotiation agreed. After remove_track() on a send-only transceiver they are inactive and
    // sendonly until the next answer, so it is not offered yet. A transceiver never negotiated has
    // no current direction and does not match either.
    if (t->direction() == D::kInactive && t->current_direction() == D::kInactive) return t;
  }
  return nullptr;
}

Status PeerConnection::reuse_transceiver(webrtc::RtpTransceiverInterface& transceiver,
                                         ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track,
                                         const TransceiverOptions& options) {
  auto sender = transceiver.sender();
  // A null track skips SetTrack() and goes on, so the sender can be prepared now and given its
  // track later. SetTrack() refuses a track of the wrong kind.
  if (track && !sender->SetTrack(track.get())) return Status("a trilha não foi aceita pelo emissor");
  sender->SetStreams(options.stream_ids);
  // SetParameters() accepts only parameters from a recent GetParameters() on the same sender, so
  // they are read, changed and written back here without a detour.
  auto params = sender->GetParameters();
  for (auto& encoding : params.encodings) {
    encoding.active = true;  // a server's mute of the earlier track does not carry over
    // Each limit is cleared before the new one is applied, so nothing is inherited: if the earlier
    // track had 2,000,000 bps and `options` gives no limit, the encoding ends up unlimited.
    encoding.max_bitrate_bps.reset();
    if (options.max_bitrate_bps) encoding.max_bitrate_bps = *options.max_bitrate_bps;
    encoding.max_framerate.reset();
    if (options.max_framerate) encoding.max_framerate = *options.max_framerate;
  }
  if (options.degradation) params.degradation_preference = *options.degradation;
  auto set = sender->SetParameters(params);
  if (!set.ok()) {
    // Takes the track off again, because free_transceiver() passes over senders that have one. The
    // direction has not been touched yet, so the transceiver can be found and tried again.
    sender->SetTrack(nullptr);
    return Status(error_text(set));
  }
  // Set last, so that the transceiver asks to send only once its track, streams and limits are
  // accepted. The change takes effect on the wire with the next negotiation.
  auto direction = transceiver.SetDirectionWithError(options.direction);
  if (!direction.ok()) {
    sender->SetTrack(nullptr);
    return Status(error_text(direction));
  }
  return Status();
}

Status PeerConnection::remove_track(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender) {
  // Detaches the track and stops sending but leaves the transceiver in place; after the next
  // negotiation free_transceiver() may return it.
  auto e = pc_->RemoveTrackOrError(sender);
  return e.ok() ? Status() : Status(error_text(e));
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                         const DataChannel::Options& options) {
  webrtc::DataChannelInit init;
  init.ordered = options.ordered;
  // The two limits exclude each other: libwebrtc refuses a channel that sets both. With neither,
  // delivery is fully reliable.
  if (options.max_retransmits) init.maxRetransmits = *options.max_retransmits;
  if (options.max_packet_life_time_ms) init.maxRetransmitTime = *options.max_packet_life_time_ms;
  init.negotiated = options.negotiated;
  // The default of -1 lets libwebrtc choose the id; a channel with `negotiated` set needs an
  // explicit id that both sides agree on.
  init.id = options.id;
  init.protocol = options.protocol;
  auto r = pc_->CreateDataChannelOrError(label, &init);
  if (!r.ok()) return Result<std::shared_ptr<DataChannel>>::failure(error_text(r.error()));
  return std::make_shared<DataChannel>(r.MoveValue());
}

Status PeerConnection::set_bitrate(std::optional<int> min_bps, std::optional<int> start_bps,
                                   std::optional<int> max_bps) {
  webrtc::BitrateSettings settings;
  // Values not given stay unset in `settings` instead of becoming 0. libwebrtc rejects values that
  // break 0 <= min <= start <= max, and that error is returned.
  if (min_bps) settings.min_bitrate_bps = *min_bps;
  if (start_bps) settings.start_bitrate_bps = *start_bps;
  if (max_bps) settings.max_bitrate_bps = *max_bps;
  auto e = pc_->SetBitrate(settings);
  return e.ok() ? Status() : Status(error_text(e));
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  // The native getter returns a pointer that the connection owns and may replace during
  // negotiation. Reading it and copying its text inside one on_signaling() call means that only
  // strings leave it.
  return factory_->on_signaling([this] { return to_description(pc_->local_description()); });
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  return factory_->on_signaling([this] { return to_description(pc_->remote_description()); });
}

PeerState PeerConnection::connection_state() const { return to_state(pc_->peer_connection_state()); }
GatheringState PeerConnection::gathering_state() const { return to_state(pc_->ice_gathering_state()); }

// ---------------------------------------------------------------------------------------------------------------

::rtc::scoped_refptr<webrtc::VideoTrackInterface> create_video_track(Factory& factory, const std::string& id,
                                                                     const EncodedVideoSource& source) {
  // The native track keeps its own reference to the source object, so it does not depend on the
  // lifetime of the `source` wrapper; the same holds for the two functions below.
  return factory.native()->CreateVideoTrack(id, source.native().get());
}

::rtc::scoped_refptr<webrtc::VideoTrackInterface> create_video_track(Factory& factory, const std::string& id,
                                                                     const NativeVideoSource& source) {
  return factory.native()->CreateVideoTrack(id, source.native().get());
}

::rtc::scoped_refptr<webrtc::AudioTrackInterface> create_audio_track(Factory& factory, const std::string& id,
                                                                     const NativeAudioSource& source) {
  return factory.native()->CreateAudioTrack(id, source.native().get());
}

Status set_codec_preferences(webrtc::RtpTransceiverInterface& transceiver,
                             const std::vector<webrtc::RtpCodecCapability>& codecs) {
  // SetCodecPreferences() takes a view of the elements, and the local copy gives it ones that are
  // not const. An empty list restores the default preferences.
  std::vector<webrtc::RtpCodecCapability> copy = codecs;
  auto e = transceiver.SetCodecPreferences(copy);
  return e.ok() ? Status() : Status(error_text(e));
}

// Makes two passes, so the order within each group is kept. For VP8, rtx, H264 (a), H264 (b), red
// with `first` = "h264", the result is H264 (a), H264 (b), VP8, rtx, red; with `keep_others`
// false, VP8 is missing.
std::vector<webrtc::RtpCodecCapability> prefer_codec(const std::vector<webrtc::RtpCodecCapability>& codecs,
                                                      const std::string& first, bool keep_others) {
  auto is_support = [](const webrtc::RtpCodecCapability& c) {
    // These names stand for retransmission and error-correction formats, which accompany a media
    // codec rather than replace it; dropping them would switch off loss repair.
    return absl::EqualsIgnoreCase(c.name, "rtx") || absl::EqualsIgnoreCase(c.name, "red") ||
           absl::EqualsIgnoreCase(c.name, "ulpfec") || absl::EqualsIgnoreCase(c.name, "flexfec-03");
  };
  std::vector<webrtc::RtpCodecCapability> out;
  for (const auto& c : codecs) {
    if (absl::EqualsIgnoreCase(c.name, first)) out.push_back(c);
  }
  for (const auto& c : codecs) {
    // Already added by the first pass; without this test the preferred codecs would appear twice.
    // If no codec matches `first`, the list comes back unchanged, or with only the support formats
    // when `keep_others` is false.
    if (absl::EqualsIgnoreCase(c.name, first)) continue;
    if (keep_others || is_support(c)) out.push_back(c);
  }
  return out;
}

Status set_max_bitrate(webrtc::RtpSenderInterface& sender, int max_bitrate_bps) {
  auto params = sender.GetParameters();
  if (params.encodings.empty()) return "o envio ainda não tem codificações";
  // The limit applies to each encoding, not to their sum: two encodings with 1,000,000 bps may
  // together send up to 2,000,000.
  for (auto& enc : params.encodings) enc.max_bitrate_bps = max_bitrate_bps;
  auto e = sender.SetParameters(params);
  return e.ok() ? Status() : Status(error_text(e));
}

}  // namespace dc::rtc
