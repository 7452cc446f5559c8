#include <gtest/gtest.h>

#include "rtc/livekit/websocket.h"

namespace dc::rtc::livekit {
namespace {

TEST(ServerUrl, ParsesTheAddressesARoomIsGiven) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* path;
  };
  for (const auto& c : {Case{"wss://lk.example.com", true, "lk.example.com", "443", ""},
                        Case{"ws://127.0.0.1:7880/", false, "127.0.0.1", "7880", ""},
                        Case{"https://lk.example.com/livekit/", true, "lk.example.com", "443", "/livekit"},
                        Case{"http://localhost:80", false, "localhost", "80", ""},
                        Case{"WSS://[::1]:9443", true, "::1", "9443", ""}}) {
    auto r = parse_server_url(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_EQ(r.value().tls, c.tls) << c.url;
    EXPECT_EQ(r.value().host, c.host) << c.url;
    EXPECT_EQ(r.value().port, c.port) << c.url;
    EXPECT_EQ(r.value().path, c.path) << c.url;
  }
  for (const char* bad : {"", "lk.example.com", "ftp://x", "wss://", "wss://:443", "wss://h:0", "wss://h:65536",
                          "wss://h:12a", "wss://u:p@h", "wss://h/?access_token=x", "wss://[::1"}) {
    EXPECT_FALSE(parse_server_url(bad).ok()) << bad;
  }
}

TEST(ServerUrl, RedactionDropsTheQuery) {
  EXPECT_EQ(redact_url("wss://h:1/rtc?access_token=eyJabc&x=1"), "wss://h:1/rtc?…");
  EXPECT_EQ(redact_url("wss://h:1/rtc"), "wss://h:1/rtc");
  EXPECT_EQ(redact_url("wss://h/#frag"), "wss://h/?…");
}

}  // namespace
}  // namespace dc::rtc::livekit
