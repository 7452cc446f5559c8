// Signalling of direct viewers through the backend: viewer offers answered, ICE candidates both ways,
// "bye". Every signal of one guest is handled after the previous one of that guest ended.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/backend/records.h"
#include "app/p2p/direct_connections.h"
#include "base/runtime.h"

namespace dc::rtc {
class EncodedVideoSource;
}

namespace dc::p2p {

// The largest offer SDP acted on (bytes).
inline constexpr size_t kMaxOfferSdp = 256 * 1024;
// Signals of one guest waiting behind the one being handled.
inline constexpr size_t kMaxQueuedSignals = 128;

// The local-candidate channel of one connection: the ICE callback pushes, the candidate sender takes.
class CandidateChannel {
 public:
  explicit CandidateChannel(asio::any_io_executor ex);
  // From the callback; never waits. Dropped when the receiving end is gone.
  void push(rtc::LocalCandidate c);
  void sender_gone();
  void receiver_gone();
  // The next candidate, or none once the sending end is gone and nothing is left.
  awaitable<std::optional<rtc::LocalCandidate>> next();

 private:
  std::mutex mu_;
  std::deque<rtc::LocalCandidate> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  asio::experimental::concurrent_channel<void(error_code)> wake_;
};

// The two ends; each tells the channel when it is released.
struct CandidateSender {
  explicit CandidateSender(std::shared_ptr<CandidateChannel> c) : channel(std::move(c)) {}
  ~CandidateSender() { channel->sender_gone(); }
  std::shared_ptr<CandidateChannel> channel;
};
struct CandidateReceiver {
  explicit CandidateReceiver(std::shared_ptr<CandidateChannel> c) : channel(std::move(c)) {}
  ~CandidateReceiver() { channel->receiver_gone(); }
  std::shared_ptr<CandidateChannel> channel;
};

struct Answer {
  std::string sdp;
  std::unique_ptr<CandidateReceiver> local_candidates;
};

// An answer or the error text.
struct AnswerResult {
  std::optional<Answer> answer;
  std::string error;
};

// Handles one signal of the event stream (queued behind the guest's earlier ones).
awaitable<void> handle_signal(Manager manager, backend::Signal signal);
// The offer's id when trickle is on and "id" is text.
std::optional<std::string> offer_id(bool trickle, const nlohmann::json& offer);

// Answering.
awaitable<AnswerResult> answer_offer(Manager manager, std::string request_id, std::string sdp,
                                     std::optional<std::string> offer_id);
std::shared_ptr<PeerVideo> make_peer_video_from(std::shared_ptr<rtc::EncodedVideoSource> source);
bool offer_sends_media(const std::string& sdp);
bool h264_first(const std::string& sdp);
bool is_h264_codec(const webrtc::RtpCodecCapability& codec);
bool is_rtx_codec(const webrtc::RtpCodecCapability& codec);
int codec_rank(const webrtc::RtpCodecCapability& codec);
std::vector<webrtc::RtpCodecCapability> video_codec_preferences(const std::vector<webrtc::RtpCodecCapability>& caps);
std::vector<nlohmann::json> take_pending_candidates(DirectState& state, const std::string& request_id,
                                                    const std::optional<std::string>& offer_id);

// Candidates.
awaitable<void> handle_viewer_candidate(Manager manager, std::string request_id, nlohmann::json message);
awaitable<void> add_remote_candidate(std::shared_ptr<rtc::PeerConnection> connection, std::string request_id,
                                     nlohmann::json message);
// "sdpMid" and "sdpMLineIndex" of a viewer candidate as they are read.
std::string candidate_mid(const nlohmann::json& message);
int32_t candidate_mline_index(const nlohmann::json& message);
void on_local_candidate(CandidateSender& sender, const rtc::LocalCandidate& candidate);
// Posts the host's candidates of one connection for `candidate_window` (30 s), on `ex`.
void spawn_candidate_sender(asio::any_io_executor ex, DirectConnections& manager, std::string request_id,
                            std::string offer_id, std::unique_ptr<CandidateReceiver> receiver);
// The host's candidate message body.
nlohmann::json host_candidate_message(const std::string& offer_id, const rtc::LocalCandidate& candidate);

}  // namespace dc::p2p
