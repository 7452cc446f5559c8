// Media for direct viewers: the shared encoder's access units to every peer, the bandwidth hint and the
// key-frame requests for the GPU video thread, the send cap.
#include <climits>

#include "app/p2p/signals.h"
#include "base/log.h"
#include "rtc/encoded_source.h"
#include "rtc/factory.h"

namespace dc::p2p {

namespace {

// Floor for a peer's stored estimate, in bit/s.
constexpr uint64_t kMinEstimate = 150000;

// WebRTC takes these rates as int: 3,000,000,000 becomes INT_MAX instead of wrapping to a negative
// number.
int clamp_int(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

class EncodedPeerVideo final : public PeerVideo {
 public:
  explicit EncodedPeerVideo(std::shared_ptr<rtc::EncodedVideoSource> source) : source_(std::move(source)) {}
  void push(const rtc::SharedAccessUnit& unit, uint32_t width, uint32_t height, bool delta) override {
    source_->push_shared(unit, width, height, 0, delta);
  }
  bool take_key_frame_request() override { return source_->take_key_frame_request(); }
  std::optional<uint64_t> rate_target() const override {
    auto t = source_->rate_target();
    if (!t) return std::nullopt;
    return t->bitrate_bps;
  }
  const std::shared_ptr<rtc::EncodedVideoSource>& source() const { return source_; }

 private:
  std::shared_ptr<rtc::EncodedVideoSource> source_;
};

}  // namespace

std::shared_ptr<PeerVideo> make_peer_video_from(std::shared_ptr<rtc::EncodedVideoSource> source) {
  return std::make_shared<EncodedPeerVideo>(std::move(source));
}

void DirectConnections::push_encoded_frame(const std::vector<uint8_t>& unit, bool keyframe, uint32_t width,
                                           uint32_t height) {
  // One copy for every peer (each gets its own frame holding the same bytes).
  rtc::SharedAccessUnit shared;
  std::lock_guard lock(state_lock);
  state.frame_width = width;
  state.frame_height = height;
  if (keyframe) state.last_keyframe = now();
  for (auto& [id, peer] : state.peers) {
    if (!peer.video_source) continue;
    // The copy is made at the first peer that has a video source, so a frame with no direct
    // viewers costs none.
    if (!shared) shared = rtc::share_access_unit(unit);
    peer.video_source->push(shared, width, height, !keyframe);
  }
}

// Collects key-frame requests and finds the lowest estimate among settled peers. The hint stays
// empty when no peer qualifies.
publisher::BandwidthHint DirectConnections::bandwidth_hint() {
  std::lock_guard lock(state_lock);
  const Instant t = now();
  bool requested = false;
  std::optional<uint64_t> lowest;
  for (auto& [id, peer] : state.peers) {
    if (peer.video_source) {
      // The request is taken before lost_at is tested, so a lost peer's request is cleared and
      // dropped rather than left to fire later.
      if (peer.video_source->take_key_frame_request() && !peer.lost_at) requested = true;
      // A target of 90,000 is stored as 150,000. Without a target the previous estimate stays.
      if (auto target = peer.video_source->rate_target()) peer.estimate = std::max(*target, kMinEstimate);
    }
    // Whole seconds above 4 means the peer counts from its fifth second on, which keeps start-up
    // estimates out of the hint. Its estimate is still stored before that.
    const bool counts = !peer.lost_at && peer.connection_state == rtc::PeerState::Connected && peer.connected_at &&
                        std::chrono::duration_cast<std::chrono::seconds>(t - *peer.connected_at).count() > 4 &&
                        peer.estimate;
    if (counts && (!lowest || *peer.estimate < *lowest)) lowest = *peer.estimate;
  }
  if (requested) state.keyframe_pending = true;
  publisher::BandwidthHint hint;
  hint.hint = lowest;
  // Requests are spaced by a second. One that arrives 0.4 s after the last key frame stays pending
  // and is granted by the first call at 1 s or later.
  if (state.keyframe_pending && std::chrono::duration_cast<std::chrono::seconds>(t - state.last_keyframe).count() >= 1) {
    state.keyframe_pending = false;
    // Granting restarts the spacing at once, before the encoder delivers the frame.
    state.last_keyframe = t;
    hint.keyframe_wanted = true;
  }
  return hint;
}

void apply_send_cap(rtc::PeerConnection* connection, webrtc::RtpSenderInterface* sender, uint64_t cap) {
  if (connection) (void)connection->set_bitrate(std::nullopt, std::nullopt, clamp_int(cap));
  if (!sender) return;
  // SetParameters accepts only parameters obtained from a preceding GetParameters, so they are
  // read, edited and written back.
  auto params = sender->GetParameters();
  for (auto& enc : params.encodings) enc.max_bitrate_bps = clamp_int(cap);
  auto e = sender->SetParameters(params);
  if (!e.ok()) log::debug(kTarget, "conexão direta: teto de bitrate do envio recusado: {}", e.message());
}

void DirectConnections::set_send_cap(uint64_t bitrate) {
  std::vector<std::pair<std::shared_ptr<rtc::PeerConnection>, ::rtc::scoped_refptr<webrtc::RtpSenderInterface>>> all;
  {
    std::lock_guard lock(state_lock);
    state.send_cap = bitrate;
    // The copied references keep the connections and senders alive while the cap is applied
    // without the lock. Those calls wait for the signalling thread, whose callbacks may be waiting
    // for state_lock.
    for (auto& [id, peer] : state.peers) all.emplace_back(peer.connection, peer.video_sender);
  }
  for (auto& [pc, sender] : all) apply_send_cap(pc.get(), sender.get(), bitrate);
}

std::vector<std::pair<std::string, std::string>> DirectConnections::connected_guests() {
  std::lock_guard lock(state_lock);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, peer] : state.peers) {
    if (peer.connection_state != rtc::PeerState::Connected) continue;
    auto g = state.p2p_guests.find(id);
    out.emplace_back(id, g == state.p2p_guests.end() ? std::string() : g->second.name);
  }
  return out;
}

}  // namespace dc::p2p
