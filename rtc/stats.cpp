/*
 * Flattens a libwebrtc report into plain structs that callers can keep after the report is gone.
 * Each outbound RTP stream becomes one entry, the candidate pair in use is picked out by its
 * flags, and the full JSON goes along for whatever the structs leave out.
 */
#include "rtc/stats.h"

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"

namespace dc::rtc {
namespace {
// Reads an optional report member. An undefined one gives the fallback, so a missing counter looks
// the same as a real 0 and a missing text is empty.
template <class T, class M>
T get(const M& member, T fallback = T{}) {
  return member.is_defined() ? static_cast<T>(*member) : fallback;
}
}  // namespace

Stats parse_stats(const webrtc::RTCStatsReport& report) {
  Stats stats;
  for (const auto* s : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    OutboundRtpStats o;
    o.id = s->id();
    o.kind = get<std::string>(s->kind);
    o.mid = get<std::string>(s->mid);
    o.rid = get<std::string>(s->rid);
    o.ssrc = get<uint32_t>(s->ssrc);
    o.packets_sent = get<uint64_t>(s->packets_sent);
    o.bytes_sent = get<uint64_t>(s->bytes_sent);
    o.frames_encoded = get<uint32_t>(s->frames_encoded);
    o.key_frames_encoded = get<uint32_t>(s->key_frames_encoded);
    o.frames_sent = get<uint32_t>(s->frames_sent);
    o.frame_width = get<uint32_t>(s->frame_width);
    o.frame_height = get<uint32_t>(s->frame_height);
    o.frames_per_second = get<double>(s->frames_per_second);
    o.target_bitrate = get<double>(s->target_bitrate);
    o.quality_limitation_reason = get<std::string>(s->quality_limitation_reason);
    o.encoder_implementation = get<std::string>(s->encoder_implementation);
    o.pli_count = get<uint32_t>(s->pli_count);
    o.fir_count = get<uint32_t>(s->fir_count);
    o.nack_count = get<uint32_t>(s->nack_count);
    stats.outbound.push_back(std::move(o));
  }
  for (const auto* s : report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
    // A report also lists pairs that were merely tried; both tests must hold for a pair to count
    // as selected.
    if (!get<bool>(s->nominated) || get<std::string>(s->state) != "succeeded") continue;
    CandidatePairStats p;
    p.state = get<std::string>(s->state);
    p.nominated = true;
    p.current_round_trip_time = get<double>(s->current_round_trip_time);
    p.available_outgoing_bitrate = get<double>(s->available_outgoing_bitrate);
    p.bytes_sent = get<uint64_t>(s->bytes_sent);
    // If several pairs qualify the last one wins; if none does, selected_pair stays empty.
    stats.selected_pair = p;
  }
  stats.json = report.ToJson();
  return stats;
}

}  // namespace dc::rtc
