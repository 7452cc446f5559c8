// libwebrtc's own log routed into ours: every program part that uses libwebrtc installs it before use.
#pragma once

#include <string_view>

namespace dc::log {

// The target libwebrtc's lines are written under.
inline constexpr std::string_view kWebrtcTarget = "rtc::webrtc";

// libwebrtc's warnings and errors go to our logger (errors as errors), nothing of it to standard error
// directly. Installed once per process; later calls do nothing.
void route_webrtc_log();

}  // namespace dc::log
