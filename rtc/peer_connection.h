// Peer connections over libwebrtc: configuration, negotiation, tracks, transceivers and codec preferences,
// ICE candidates, data channels, sender parameters and statistics. Callbacks run on the factory's
// signalling thread and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_parameters.h"
#include "api/rtp_sender_interface.h"
#include "api/rtp_transceiver_interface.h"
#include "api/scoped_refptr.h"
#include "base/runtime.h"
#include "rtc/result.h"
#include "rtc/stats.h"

namespace dc::rtc {

class Factory;
class EncodedVideoSource;
class NativeVideoSource;
class NativeAudioSource;

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  bool gather_continually = false;
  bool relay_only = false;  // ICE transport policy "relay"; otherwise all candidate types
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class GatheringState { New, Gathering, Complete };
const char* to_string(PeerState state);

struct SessionDescription {
  std::string type;  // "offer", "answer", "pranswer", "rollback"
  std::string sdp;
};

struct LocalCandidate {
  std::string sdp_mid;
  int sdp_mline_index = 0;
  std::string candidate;
};

// Parses an SDP text; the error names the offending line and the fault.
Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> parse_session_description(const std::string& type,
                                                                                       const std::string& sdp);
// Makes an ICE candidate; the error names the offending line and the fault.
Result<std::unique_ptr<webrtc::IceCandidateInterface>> parse_ice_candidate(const std::string& sdp_mid,
                                                                            int sdp_mline_index,
                                                                            const std::string& candidate);

class DataChannel {
 public:
  enum class State { Connecting, Open, Closing, Closed };
  struct Options {
    bool ordered = true;
    std::optional<int> max_retransmits;
    std::optional<int> max_packet_life_time_ms;
    bool negotiated = false;
    int id = -1;
    std::string protocol;
  };

  explicit DataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  State state() const;
  Status send_text(const std::string& text);
  Status send_binary(const std::vector<uint8_t>& bytes);
  void close();
  void on_state(std::function<void(State)> cb);
  // (data, binary)
  void on_message(std::function<void(const std::string&, bool)> cb);
  webrtc::DataChannelInterface* native() const { return channel_.get(); }

 private:
  class Observer;
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::unique_ptr<Observer> observer_;
};

struct TransceiverOptions {
  webrtc::RtpTransceiverDirection direction = webrtc::RtpTransceiverDirection::kSendOnly;
  std::vector<std::string> stream_ids;
  std::optional<int> max_bitrate_bps;
  std::optional<double> max_framerate;
  std::optional<webrtc::DegradationPreference> degradation;
};

class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> create(std::shared_ptr<Factory> factory,
                                                        const PeerConnectionConfig& config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Callbacks (signalling thread). Set them right after creation.
  void on_connection_state(std::function<void(PeerState)> cb);
  void on_ice_candidate(std::function<void(const LocalCandidate&)> cb);
  void on_gathering_state(std::function<void(GatheringState)> cb);
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> cb);
  void on_negotiation_needed(std::function<void()> cb);

  // Negotiation; `done` runs on the signalling thread.
  void create_offer(std::function<void(Result<SessionDescription>)> done,
                    const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions& options = {});
  void create_answer(std::function<void(Result<SessionDescription>)> done,
                     const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions& options = {});
  void set_local_description(const SessionDescription& desc, std::function<void(Status)> done);
  void set_remote_description(std::unique_ptr<webrtc::SessionDescriptionInterface> desc,
                              std::function<void(Status)> done);
  void set_remote_description(const SessionDescription& desc, std::function<void(Status)> done);
  void add_ice_candidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate, std::function<void(Status)> done);
  void get_stats(std::function<void(Result<Stats>)> done);
  // Statistics of one sender only (its outbound RTP entries and what they refer to).
  void get_stats(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender, std::function<void(Result<Stats>)> done);

  // The same, awaited on the caller's executor.
  awaitable<Result<SessionDescription>> async_create_offer(
      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options = {});
  awaitable<Result<SessionDescription>> async_create_answer(
      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options = {});
  awaitable<Status> async_set_local_description(SessionDescription desc);
  awaitable<Status> async_set_remote_description(SessionDescription desc);
  awaitable<Status> async_set_remote_description(std::unique_ptr<webrtc::SessionDescriptionInterface> desc);
  awaitable<Status> async_add_ice_candidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate);
  awaitable<Result<Stats>> async_stats();
  awaitable<Result<Stats>> async_stats(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender);

  // Tracks and transceivers.
  Result<::rtc::scoped_refptr<webrtc::RtpSenderInterface>> add_track(
      ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, const std::vector<std::string>& stream_ids);
  Result<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> add_transceiver(
      ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track, const TransceiverOptions& options);
  Result<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> add_transceiver(cricket::MediaType kind,
                                                                                const TransceiverOptions& options);
  std::vector<::rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> transceivers() const;
  // A transceiver of `kind` whose track was removed and whose removal was negotiated, or null. Sending on it
  // again keeps its SSRC and its send stream; a new transceiver would leave the old stream behind for good.
  ::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> free_transceiver(cricket::MediaType kind) const;
  // Sends `track` on a transceiver from free_transceiver(), with the options of a new one; a null track leaves
  // the sender without one, to be set later.
  Status reuse_transceiver(webrtc::RtpTransceiverInterface& transceiver,
                           ::rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track,
                           const TransceiverOptions& options);
  Status remove_track(::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender);

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const DataChannel::Options& options = {});

  // Bit-rate limits of the whole connection (each optional).
  Status set_bitrate(std::optional<int> min_bps, std::optional<int> start_bps, std::optional<int> max_bps);

  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  PeerState connection_state() const;
  GatheringState gathering_state() const;

  // Closes the connection; callbacks stop. Callable more than once.
  void close();

  webrtc::PeerConnectionInterface* native() const { return pc_.get(); }
  const std::shared_ptr<Factory>& factory() const { return factory_; }

 private:
  class Observer;
  PeerConnection() = default;
  std::shared_ptr<Factory> factory_;
  std::unique_ptr<Observer> observer_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

// Tracks on our sources.
::rtc::scoped_refptr<webrtc::VideoTrackInterface> create_video_track(Factory& factory, const std::string& id,
                                                                     const EncodedVideoSource& source);
::rtc::scoped_refptr<webrtc::VideoTrackInterface> create_video_track(Factory& factory, const std::string& id,
                                                                     const NativeVideoSource& source);
::rtc::scoped_refptr<webrtc::AudioTrackInterface> create_audio_track(Factory& factory, const std::string& id,
                                                                     const NativeAudioSource& source);

// Codec preferences of a transceiver; the error is the interface's text.
Status set_codec_preferences(webrtc::RtpTransceiverInterface& transceiver,
                             const std::vector<webrtc::RtpCodecCapability>& codecs);
// The capabilities reordered: codecs named `first` (case-insensitive, e.g. "H264") first, in their order,
// then the rest; `keep_others` = false leaves out every other media codec (RTX, RED, FEC stay).
std::vector<webrtc::RtpCodecCapability> prefer_codec(const std::vector<webrtc::RtpCodecCapability>& codecs,
                                                     const std::string& first, bool keep_others = true);

// Maximum bit rate of every encoding of a sender (read, change, write back). Refused when the sender has no
// encodings yet (before negotiation: use TransceiverOptions::max_bitrate_bps).
Status set_max_bitrate(webrtc::RtpSenderInterface& sender, int max_bitrate_bps);

}  // namespace dc::rtc
