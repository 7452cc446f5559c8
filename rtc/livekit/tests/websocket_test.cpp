/*
 * Tests address parsing, query redaction and the error text of a refused upgrade. The refusal test
 * runs end to end: refused_with starts a one-shot HTTP server on a free local port, points
 * WebSocket::connect at it and returns the resulting error string. The test then compares only the
 * end of that string, since the wording before the body excerpt depends on the status.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/runtime.h"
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
  // Each entry breaks one rule: scheme missing or unknown, host empty, port 0, above 65535 or not
  // numeric, user info, query, or an unclosed IPv6 bracket.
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

// True when `s` is well-formed UTF-8.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The count of leading one bits gives the sequence length: 0xc3 >> 5 is 6, so two bytes. A
    // stray continuation byte such as 0xa9 matches no pattern and yields 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Answers one upgrade request on 127.0.0.1 with HTTP 401 and `body`.
std::string refused_with(const std::string& body) {
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor already listens when its constructor
  // returns, so the client can connect before the thread reaches accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    try {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::string request;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n");
      std::string reply = "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      asio::write(socket, asio::buffer(reply));
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
    }
  });
  Runtime runtime(1, 1);
  ServerUrl url{false, "127.0.0.1", std::to_string(port), ""};
  auto ex = runtime.executor();
  auto strand = asio::make_strand(ex);
  auto r = block_on(ex, WebSocket::connect(strand, url, "/rtc?access_token=x", WebSocketOptions{}));
  // The thread uses io, acceptor and body by reference, so it must end before they go out of
  // scope.
  server.join();
  runtime.shutdown();
  // An accepted upgrade gives an empty string, which then fails the search for "HTTP 401".
  return r.ok() ? std::string() : r.error();
}

TEST(WebSocketRefusal, TheBodyExcerptKeepsWholeCharactersAndNoToken) {
  struct Case {
    std::string body;
    std::string expected_tail;  // how the error text ends
  };
  // With 199 bytes kept, the two bytes of "é" would make 201, over the limit of 200.
  std::string a199(199, 'a');
  for (const auto& c : {
           // "é" takes bytes 200 and 201: it is left out, not cut in half.
           Case{a199 + "\xc3\xa9" + "fim", ": " + a199},
           Case{"s\xc3\xa3o paulo", ": s\xc3\xa3o paulo"},
           // Bytes that are not UTF-8 and control characters become spaces.
           Case{"ruim\xff\xfe\xc3 x\x01y", ": ruim    x y"},
           Case{"invalid token: eyJhbGciOi.abc", ": invalid token:"},
       }) {
    auto text = refused_with(c.body);
    ASSERT_NE(text.find("HTTP 401"), std::string::npos) << text;
    EXPECT_TRUE(valid_utf8(text)) << text;
    // Without this check the subtraction below would wrap around and substr would throw.
    ASSERT_GE(text.size(), c.expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - c.expected_tail.size()), c.expected_tail) << text;
  }
}

}  // namespace
}  // namespace dc::rtc::livekit
