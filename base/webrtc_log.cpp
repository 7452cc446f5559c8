/*
 * Passes libwebrtc's warnings and errors to the process-wide logger through a single sink, created
 * and registered on the first call of route_webrtc_log(). The registration sits in the initializer
 * of a function-local static, so threads that call at the same time still install it once. Each
 * callback overload ends in the same private write(), which strips the line end and maps the
 * severity.
 */
#include "base/webrtc_log.h"

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "rtc_base/logging.h"

namespace dc::log {
namespace {

class WebrtcSink : public ::rtc::LogSink {
 public:
  // A message without a severity counts as a warning, the lowest severity the sink is registered
  // for.
  void OnLogMessage(const std::string& message) override { write(message, ::rtc::LS_WARNING); }
  void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity) override { write(message, severity); }
  void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity, const char*) override {
    write(message, severity);
  }
  void OnLogMessage(absl::string_view message) override { write(message, ::rtc::LS_WARNING); }
  void OnLogMessage(absl::string_view message, ::rtc::LoggingSeverity severity) override { write(message, severity); }
  void OnLogMessage(absl::string_view message, ::rtc::LoggingSeverity severity, const char*) override {
    write(message, severity);
  }

 private:
  static void write(absl::string_view message, ::rtc::LoggingSeverity severity) {
    std::string_view text(message.data(), message.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // The log:: prefix is needed: a plain write would find this class's own function.
    log::write(severity >= ::rtc::LS_ERROR ? Level::Error : Level::Warn, kWebrtcTarget, text);
  }
};

// Exit handlers and destructors of statics run in reverse order, so the removal registered here
// precedes the end of anything set up before it. The handler's own call just returns the finished
// pointer.
WebrtcSink* sink_instance() {
  static WebrtcSink* sink = [] {
    (void)enabled(Level::Warn, kWebrtcTarget);  // our logger first, so it outlives the removal at exit
    auto* s = new WebrtcSink();  // never destroyed: libwebrtc's threads may log while the process exits
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
    ::rtc::LogMessage::LogTimestamps(false);
    ::rtc::LogMessage::AddLogToStream(s, ::rtc::LS_WARNING);
    // Off before our logger goes away at exit.
    std::atexit([] { ::rtc::LogMessage::RemoveLogToStream(sink_instance()); });
    return s;
  }();
  return sink;
}

}  // namespace

void route_webrtc_log() { (void)sink_instance(); }

}  // namespace dc::log
