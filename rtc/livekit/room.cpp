/*
 * Lets callers on any thread use a room whose work runs on one strand inside a shared `RoomCore`.
 * Operations that change the room or need an answer copy the core pointer, build the core's
 * coroutine and spawn it on that strand; plain getters read a snapshot from the core instead.
 * `connect` parses the address, lets the core join, and only then hands out a `Room` and a
 * `RoomEvents`, which share that core. Events queue in the core until they are read. Local tracks
 * are built here without any room and get their server identity when they are published.
 */
#include "rtc/livekit/room.h"

#include "base/log.h"
#include "rtc/audio_source.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"
#include "rtc/livekit/room_core.h"
#include "rtc/video_source.h"

namespace dc::rtc::livekit {
using namespace detail;

std::string_view reason_name(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::UnknownReason: return "UnknownReason";
    case DisconnectReason::ClientInitiated: return "ClientInitiated";
    case DisconnectReason::DuplicateIdentity: return "DuplicateIdentity";
    case DisconnectReason::ServerShutdown: return "ServerShutdown";
    case DisconnectReason::ParticipantRemoved: return "ParticipantRemoved";
    case DisconnectReason::RoomDeleted: return "RoomDeleted";
    case DisconnectReason::StateMismatch: return "StateMismatch";
    case DisconnectReason::JoinFailure: return "JoinFailure";
    case DisconnectReason::Migration: return "Migration";
    case DisconnectReason::SignalClose: return "SignalClose";
    case DisconnectReason::RoomClosed: return "RoomClosed";
    case DisconnectReason::UserUnavailable: return "UserUnavailable";
    case DisconnectReason::UserRejected: return "UserRejected";
    case DisconnectReason::SipTrunkFailure: return "SipTrunkFailure";
    case DisconnectReason::ConnectionTimeout: return "ConnectionTimeout";
    case DisconnectReason::MediaFailure: return "MediaFailure";
    case DisconnectReason::AgentError: return "AgentError";
  }
  return "UnknownReason";
}

DisconnectReason reason_from_number(int number) {
  // The range test relies on AgentError being the last enumerator and on the numbers having no
  // gaps: 16 gives AgentError, while 17 and -1 give UnknownReason.
  if (number < 0 || number > static_cast<int>(DisconnectReason::AgentError)) return DisconnectReason::UnknownReason;
  return static_cast<DisconnectReason>(number);
}

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Reconnecting: return "Reconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
  }
  return "?";
}

// ---- local tracks ----

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(const std::string& name,
                                                         std::shared_ptr<NativeVideoSource> source) {
  auto factory = Factory::get();
  auto t = std::shared_ptr<LocalVideoTrack>(new LocalVideoTrack());
  t->kind_ = TrackKind::Video;
  t->name_ = name;
  t->id_ = "TR_" + random_hex(8);
  t->width_ = source->width();
  t->height_ = source->height();
  t->track_ = create_video_track(*factory, t->id_, *source);
  // Moved last because the lines above still dereference `source`, which must not be null.
  // `source_` is a `shared_ptr<void>`, so one base-class field can keep any kind of source alive
  // as long as the track.
  t->source_ = std::move(source);
  return t;
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(const std::string& name,
                                                         std::shared_ptr<EncodedVideoSource> source) {
  auto factory = Factory::get();
  auto t = std::shared_ptr<LocalVideoTrack>(new LocalVideoTrack());
  t->kind_ = TrackKind::Video;
  t->name_ = name;
  t->id_ = "TR_" + random_hex(8);
  t->width_ = source->width();
  t->height_ = source->height();
  t->pre_encoded_ = true;
  t->track_ = create_video_track(*factory, t->id_, *source);
  t->source_ = std::move(source);
  return t;
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::create(const std::string& name,
                                                         std::shared_ptr<NativeAudioSource> source) {
  auto factory = Factory::get();
  auto t = std::shared_ptr<LocalAudioTrack>(new LocalAudioTrack());
  t->kind_ = TrackKind::Audio;
  t->name_ = name;
  t->id_ = "TR_" + random_hex(8);
  // Width and height keep their default of 0, since they mean nothing for audio.
  t->track_ = create_audio_track(*factory, t->id_, *source);
  t->source_ = std::move(source);
  return t;
}

// ---- public faces ----

RoomEvents::RoomEvents(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}

awaitable<std::optional<RoomEvent>> RoomEvents::next() {
  if (ended_ || !core_) co_return std::nullopt;
  auto event = co_await core_->events().pop(std::nullopt);
  // The Disconnected event itself is still delivered; only the next call returns nothing, and it
  // does so without touching the queue.
  if (event && std::holds_alternative<Disconnected>(*event)) ended_ = true;
  co_return event;
}

// A time-out leaves `ended_` false, so nothing here does not prove the stream is over and the
// caller may ask again. A zero time-out acts as a poll: a queued event is returned, an empty queue
// gives nothing at once.
awaitable<std::optional<RoomEvent>> RoomEvents::next_for(std::chrono::steady_clock::duration timeout) {
  if (ended_ || !core_) co_return std::nullopt;
  auto event = co_await core_->events().pop(timeout);
  if (event && std::holds_alternative<Disconnected>(*event)) ended_ = true;
  co_return event;
}

ParticipantInfo LocalParticipant::info() const { return core_->local_info(); }

awaitable<Result<std::shared_ptr<LocalTrackPublication>>> LocalParticipant::publish_track(
    std::shared_ptr<LocalTrack> track, TrackPublishOptions options) {
  // The local copy keeps the core alive in this coroutine's frame even if the participant object
  // goes away during the wait.
  auto core = core_;
  // This only creates the coroutine; its body starts when `co_spawn` runs it on the strand, and
  // the caller then resumes on its own executor.
  auto task = core->publish(std::move(track), std::move(options));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Status> LocalParticipant::unpublish_track(std::string sid) {
  auto core = core_;
  auto task = core->unpublish(std::move(sid));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Status> LocalParticipant::set_attributes(std::map<std::string, std::string> attributes) {
  auto core = core_;
  auto task = core->set_attributes(std::move(attributes));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

Room::Room(std::shared_ptr<RoomCore> core) : core_(core), local_(core) {}

Room::~Room() {
  // A destructor cannot wait, so leaving is started in the background and the captured pointer
  // keeps the core alive until it is done. A room that is already disconnected needs no second
  // close.
  if (core_->state() == ConnectionState::Disconnected) return;
  auto core = core_;
  asio::co_spawn(core->strand(), [core]() -> awaitable<void> { co_await core->close(DisconnectReason::ClientInitiated); },
                 asio::detached);
}

// These getters return copies taken under the core's mutex, so they need no strand hop, but two
// calls in a row may show different moments.
std::string Room::name() const { return core_->room_name(); }
std::string Room::sid() const { return core_->room_sid(); }
ConnectionState Room::connection_state() const { return core_->state(); }
std::map<std::string, ParticipantInfo> Room::remote_participants() const { return core_->remotes(); }
std::vector<std::shared_ptr<LocalTrackPublication>> Room::local_publications() const { return core_->publications(); }
bool Room::track_muted(const std::string& sid) const { return core_->muted(sid); }

awaitable<Result<Stats>> Room::track_stats(std::string sid) {
  auto core = core_;
  auto task = core->stats(std::move(sid));
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Status> Room::close(DisconnectReason reason) {
  auto core = core_;
  auto task = core->close(reason);
  co_return co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
}

awaitable<Result<ConnectedRoom>> connect(std::string url, std::string token, ConnectOptions options) {
  using R = Result<ConnectedRoom>;
  auto parsed = parse_server_url(url);
  if (!parsed) co_return R::failure(parsed.error());
  // The caller's executor also carries the room's strand, so it has to keep running for as long as
  // the room is used.
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<RoomCore>(ex, parsed.value(), std::move(token), std::move(options));
  auto task = core->join();
  auto joined = co_await asio::co_spawn(core->strand(), std::move(task), asio::use_awaitable);
  // A Status holds an error text when it is set and is empty on success, so a true value here
  // means the join failed. No `Room` exists yet at this point, so its destructor does not start a
  // close.
  if (joined) co_return R::failure(*joined);
  ConnectedRoom connected;
  connected.room = std::make_shared<Room>(core);
  connected.events = RoomEvents(core);
  co_return connected;
}

}  // namespace dc::rtc::livekit
