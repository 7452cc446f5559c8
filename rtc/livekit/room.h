// LiveKit room client: signalling over a (TLS) WebSocket with protobuf messages, a publisher peer connection
// that we offer and a subscriber peer connection that the server offers (we subscribe to nothing).
//
//   auto joined = co_await livekit::connect(url, token, options);   // room + event stream, or an error text
//   auto track = livekit::LocalVideoTrack::create("tela", source);
//   auto publication = co_await joined->room->local_participant().publish_track(track, publish_options);
//
// Every call may come from any thread or executor; the room's own work runs on a strand of the runtime.
// Every wait on the server has a time-out. The access token never appears in a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/rtp_parameters.h"
#include "api/scoped_refptr.h"
#include "base/runtime.h"
#include "rtc/result.h"
#include "rtc/stats.h"

namespace dc::rtc {
class Factory;
class NativeVideoSource;
class EncodedVideoSource;
class NativeAudioSource;
}  // namespace dc::rtc

namespace dc::rtc::livekit {

// LiveKit's disconnect reasons, by their protocol numbers.
enum class DisconnectReason {
  UnknownReason = 0,
  ClientInitiated = 1,
  DuplicateIdentity = 2,
  ServerShutdown = 3,
  ParticipantRemoved = 4,
  RoomDeleted = 5,
  StateMismatch = 6,
  JoinFailure = 7,
  Migration = 8,
  SignalClose = 9,
  RoomClosed = 10,
  UserUnavailable = 11,
  UserRejected = 12,
  SipTrunkFailure = 13,
  ConnectionTimeout = 14,
  MediaFailure = 15,
  AgentError = 16,
};
// "UnknownReason", "ClientInitiated", …; numbers outside the table give "UnknownReason".
std::string_view reason_name(DisconnectReason reason);
DisconnectReason reason_from_number(int number);

enum class ConnectionState { Connecting, Connected, Reconnecting, Disconnected };
std::string_view to_string(ConnectionState state);

enum class TrackKind { Audio, Video };
enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };
enum class VideoCodec { VP8, H264 };
// How the video is encoded: the room client picks (Automatic), libwebrtc's software encoder (Software), or
// the frames of an encoded source pass unchanged (PreEncoded). The encoder factory chooses by the source's
// frames, so this is a preference that is recorded, not a switch.
enum class EncoderBackend { Automatic, Software, PreEncoded };

struct VideoEncoding {
  uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
};
struct AudioEncoding {
  uint64_t max_bitrate = 0;  // bit/s
};

struct TrackPublishOptions {
  VideoCodec video_codec = VideoCodec::VP8;
  EncoderBackend encoder_backend = EncoderBackend::Automatic;
  std::optional<VideoEncoding> video_encoding;
  std::optional<AudioEncoding> audio_encoding;
  bool simulcast = false;  // simulcast is not supported: true is refused
  bool dtx = true;
  bool red = true;
  TrackSource source = TrackSource::Unknown;
  std::string stream;
  std::optional<webrtc::DegradationPreference> degradation;
};

struct ParticipantInfo {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  std::map<std::string, std::string> attributes;
};

// A local track: a name, a kind and the libwebrtc track on one of our sources (kept alive with it).
class LocalTrack {
 public:
  TrackKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // The client's id of the track (the `cid` of the add-track request).
  const std::string& id() const { return id_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> native() const { return track_; }

 protected:
  LocalTrack() = default;
  TrackKind kind_ = TrackKind::Video;
  std::string name_;
  std::string id_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track_;
  std::shared_ptr<void> source_;
};

class LocalVideoTrack : public LocalTrack {
 public:
  static std::shared_ptr<LocalVideoTrack> create(const std::string& name, std::shared_ptr<NativeVideoSource> source);
  static std::shared_ptr<LocalVideoTrack> create(const std::string& name, std::shared_ptr<EncodedVideoSource> source);
  bool pre_encoded() const { return pre_encoded_; }

 private:
  bool pre_encoded_ = false;
};

class LocalAudioTrack : public LocalTrack {
 public:
  static std::shared_ptr<LocalAudioTrack> create(const std::string& name, std::shared_ptr<NativeAudioSource> source);
};

// A local track in the room, as the server confirmed it.
struct LocalTrackPublication {
  std::string sid;  // the track identifier in the room ("TR_…")
  std::string name;
  TrackKind kind = TrackKind::Video;
  TrackSource source = TrackSource::Unknown;
  std::string mime_type;
  std::shared_ptr<LocalTrack> track;
  TrackPublishOptions options;
};

// Events of a room, in order. The stream ends after `Disconnected`.
struct ParticipantConnected {
  ParticipantInfo participant;
};
struct ParticipantDisconnected {
  ParticipantInfo participant;
};
// One of our tracks was published again by the client after the session had to be joined anew.
struct LocalTrackRepublished {
  std::string old_sid;
  std::shared_ptr<LocalTrackPublication> publication;
  ParticipantInfo participant;
  std::shared_ptr<LocalTrack> track;
};
struct Disconnected {
  DisconnectReason reason = DisconnectReason::UnknownReason;
};
struct Reconnecting {};
struct Reconnected {};
// Other participants' attribute changes and similar happenings that callers may ignore.
struct ParticipantAttributesChanged {
  ParticipantInfo participant;
  bool local = false;
};
using RoomEvent = std::variant<ParticipantConnected, ParticipantDisconnected, LocalTrackRepublished, Disconnected,
                               Reconnecting, Reconnected, ParticipantAttributesChanged>;

class RoomCore;

// The receiving end of a room's events.
class RoomEvents {
 public:
  RoomEvents() = default;
  explicit RoomEvents(std::shared_ptr<RoomCore> core);
  // The next event; nothing once the stream has ended (after `Disconnected`).
  awaitable<std::optional<RoomEvent>> next();
  // The same, but nothing also when `timeout` passes first.
  awaitable<std::optional<RoomEvent>> next_for(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<RoomCore> core_;
  bool ended_ = false;
};

struct ConnectOptions {
  bool auto_subscribe = false;
  bool adaptive_stream = false;
  std::string ca_file;  // extra CA certificates (PEM) trusted besides the system's store
  std::shared_ptr<Factory> factory;  // default: Factory::get()
  std::chrono::milliseconds connect_timeout{10000};  // WebSocket, TLS and the join answer
  std::chrono::milliseconds request_timeout{10000};  // track published, answers, attribute confirmation
  std::chrono::milliseconds resume_timeout{15000};   // a lost signalling connection must come back within this
  std::size_t event_capacity = 1024;
};

class Room;

// The local participant's operations.
class LocalParticipant {
 public:
  explicit LocalParticipant(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
  ParticipantInfo info() const;
  awaitable<Result<std::shared_ptr<LocalTrackPublication>>> publish_track(std::shared_ptr<LocalTrack> track,
                                                                          TrackPublishOptions options);
  // Takes the track out of the room: done once the publisher connection was renegotiated without it.
  awaitable<Status> unpublish_track(std::string sid);
  // Sets the attributes (an empty value deletes a key); succeeds once the server confirmed them, fails when
  // the server refused them or did not confirm in time.
  awaitable<Status> set_attributes(std::map<std::string, std::string> attributes);

 private:
  std::shared_ptr<RoomCore> core_;
};

class Room {
 public:
  explicit Room(std::shared_ptr<RoomCore> core);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  std::string name() const;
  std::string sid() const;
  ConnectionState connection_state() const;
  // Remote participants by identity.
  std::map<std::string, ParticipantInfo> remote_participants() const;
  LocalParticipant& local_participant() { return local_; }
  std::vector<std::shared_ptr<LocalTrackPublication>> local_publications() const;
  // Whether the server muted one of our published tracks (it then sends nothing until unmuted).
  bool track_muted(const std::string& sid) const;
  // The sender statistics of a published track (outbound RTP entries among them).
  awaitable<Result<Stats>> track_stats(std::string sid);
  // Leaves the room with the reason and closes everything; fails when the room was already closed.
  awaitable<Status> close(DisconnectReason reason = DisconnectReason::ClientInitiated);

 private:
  std::shared_ptr<RoomCore> core_;
  LocalParticipant local_;
};

struct ConnectedRoom {
  std::shared_ptr<Room> room;
  RoomEvents events;
};

// Joins the room at `url` (wss://host[:port][/prefix]) with the access token. The error text says what
// failed (address, TLS, a refused token, no answer in time).
awaitable<Result<ConnectedRoom>> connect(std::string url, std::string token, ConnectOptions options = {});

}  // namespace dc::rtc::livekit
