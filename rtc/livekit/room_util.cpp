// Small helpers of the room client: ids, conversions, texts and the answer's Opus parameters.
#include <random>

#include <fmt/format.h>

#include "absl/strings/match.h"
#include "rtc/livekit/room_core.h"

namespace dc::rtc::livekit::detail {

// Every byte costs one generator draw and prints as two digits, so random_hex(8) gives 16
// characters and 0 gives an empty string. The generator belongs to the thread and is seeded once,
// on that thread's first call, so calls from several threads need no lock.
std::string random_hex(size_t bytes) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(rng() & 0xff));
  return out;
}

// Works on bytes, not characters: a space becomes %20 and the UTF-8 "ã" becomes %C3%A3. The loop
// variable is unsigned because isalnum is undefined for negative values, which bytes above 127
// could otherwise be.
std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

pb::TrackSource to_proto(TrackSource s) {
  switch (s) {
    case TrackSource::Unknown: return pb::UNKNOWN;
    case TrackSource::Camera: return pb::CAMERA;
    case TrackSource::Microphone: return pb::MICROPHONE;
    case TrackSource::ScreenShare: return pb::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio: return pb::SCREEN_SHARE_AUDIO;
  }
  // Reached only when s holds a number outside the enumerators, for instance after a cast.
  return pb::UNKNOWN;
}

ParticipantInfo to_info(const pb::ParticipantInfo& p) {
  ParticipantInfo info;
  info.sid = p.sid();
  info.identity = p.identity();
  info.name = p.name();
  info.metadata = p.metadata();
  for (const auto& [k, v] : p.attributes()) info.attributes[k] = v;
  return info;
}

// Rounds to a tenth: 500 ms gives "0.5 s", but 40 ms gives "0.0 s".
std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

// Order matters in a codec preference list, so RED precedes Opus when asked for and is left out
// otherwise. Codecs outside the three groups, such as PCMU, are dropped; entries within a group
// keep their order.
std::vector<webrtc::RtpCodecCapability> audio_codecs(const std::vector<webrtc::RtpCodecCapability>& all, bool red) {
  std::vector<webrtc::RtpCodecCapability> reds, opus, rest;
  for (const auto& c : all) {
    if (absl::EqualsIgnoreCase(c.name, "red"))
      reds.push_back(c);
    else if (absl::EqualsIgnoreCase(c.name, "opus"))
      opus.push_back(c);
    else if (absl::EqualsIgnoreCase(c.name, "telephone-event") || absl::EqualsIgnoreCase(c.name, "CN"))
      rest.push_back(c);
  }
  std::vector<webrtc::RtpCodecCapability> out;
  if (red) out.insert(out.end(), reds.begin(), reds.end());
  out.insert(out.end(), opus.begin(), opus.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// An empty map returns the text byte for byte. Otherwise the answer is split into lines, each
// media section is edited by itself, and the whole is joined again with CRLF, whatever line
// endings came in.
std::string munge_answer(const std::string& sdp, const std::map<std::string, AudioSendOptions>& audio_by_mid) {
  if (audio_by_mid.empty()) return sdp;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    // With a CR left on, "a=mid:0" would yield the key "0\r" and miss its map entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  // Sections: [start, end) line ranges of each m= block.
  std::vector<std::pair<size_t, size_t>> sections;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("m=", 0) == 0) {
      if (!sections.empty()) sections.back().second = i;
      // The end is provisional: the next m= line moves it back to its own index, and the last
      // section keeps it.
      sections.push_back({i, lines.size()});
    }
  std::vector<std::string> out(lines.begin(), sections.empty() ? lines.end() : lines.begin() + sections[0].first);
  for (const auto& [start, end] : sections) {
    std::vector<std::string> section(lines.begin() + start, lines.begin() + end);
    std::optional<AudioSendOptions> wanted;
    std::string opus_pt;
    if (section[0].rfind("m=audio", 0) == 0) {
      for (const auto& l : section) {
        if (l.rfind("a=mid:", 0) == 0) {
          auto it = audio_by_mid.find(l.substr(6));
          if (it != audio_by_mid.end()) wanted = it->second;
        }
        std::string lowered = l;
        for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Codec names match in any case, but the payload type is cut from the untouched line: in
        // "a=rtpmap:111 opus/48000/2" the space is at 12, so substr(9, 3) gives "111".
        if (lowered.rfind("a=rtpmap:", 0) == 0 && lowered.find(" opus/48000") != std::string::npos)
          opus_pt = l.substr(9, l.find(' ') - 9);
      }
    }
    if (wanted && !opus_pt.empty()) {
      std::string params;
      if (wanted->stereo) params += ";stereo=1";
      if (wanted->dtx) params += ";usedtx=1";
      bool found = false;
      for (auto& l : section)
        if (l.rfind("a=fmtp:" + opus_pt + " ", 0) == 0) {
          found = true;
          if (wanted->stereo && l.find("stereo=1") == std::string::npos) l += ";stereo=1";
          if (wanted->dtx && l.find("usedtx=1") == std::string::npos) l += ";usedtx=1";
        }
      // Without an fmtp line, one goes right after the rtpmap; substr(1) drops the leading
      // semicolon, giving "a=fmtp:111 stereo=1;usedtx=1".
      if (!found && !params.empty()) {
        for (size_t i = 0; i < section.size(); ++i)
          if (section[i].rfind("a=rtpmap:" + opus_pt + " ", 0) == 0) {
            section.insert(section.begin() + static_cast<long>(i) + 1, "a=fmtp:" + opus_pt + " " + params.substr(1));
            break;
          }
      }
    }
    out.insert(out.end(), section.begin(), section.end());
  }
  std::string joined;
  for (const auto& l : out) {
    if (l.empty() && &l == &out.back()) break;
    joined += l + "\r\n";
  }
  return joined;
}

}  // namespace dc::rtc::livekit::detail
