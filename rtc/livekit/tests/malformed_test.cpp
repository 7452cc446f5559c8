// The room client facing a signalling server that misbehaves: malformed and unexpected messages, a wrong
// first message, silence. A small WebSocket server on loopback plays that server.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <stdlib.h>

#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "rtc/factory.h"
#include "rtc/livekit/livekit.pb.h"
#include "rtc/livekit/room.h"

namespace dc::rtc::livekit {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Socket = websocket::stream<tcp::socket>;

// Accepts one WebSocket on 127.0.0.1 and runs `script` on it in its own thread.
class FakeServer {
 public:
  // Port 0 lets the system pick a free one, which is read before the thread starts, so url() works
  // at once. The acceptor already listens by then, and a client may connect before the thread
  // reaches accept. Only one connection is served; later ones are not accepted.
  explicit FakeServer(std::function<void(Socket&)> script)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      // A script may still be writing when the client goes away. An exception leaving the thread
      // function would terminate the whole test program.
      try {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        Socket ws(std::move(socket));
        ws.accept();
        script(ws);
      } catch (const std::exception&) {
      }
    });
  }
  ~FakeServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Waits for the script to return. The tests declare the server before the connect result, so
    // the result is destroyed first and a script in drain can see its client leave.
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared before acceptor_, which is constructed from it. It is never run, since all socket
  // calls here are synchronous.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

void send(Socket& ws, const ::livekit::SignalResponse& response) {
  std::string bytes;
  response.SerializeToString(&bytes);
  // Each protobuf message travels as one binary frame; the mode stays set on the stream, so both
  // send helpers set it each time.
  ws.binary(true);
  ws.write(boost::asio::buffer(bytes));
}

void send_raw(Socket& ws, const std::string& bytes, bool binary = true) {
  ws.binary(binary);
  ws.write(boost::asio::buffer(bytes));
}

::livekit::SignalResponse join_response() {
  ::livekit::SignalResponse r;
  // The tests treat this as enough for connect to succeed. The local participant is "host",
  // distinct from the guest that a script may add later.
  auto* join = r.mutable_join();
  join->mutable_room()->set_name("sala-falsa");
  join->mutable_room()->set_sid("RM_1");
  join->mutable_participant()->set_sid("PA_host");
  join->mutable_participant()->set_identity("host");
  join->mutable_participant()->set_state(::livekit::ParticipantInfo::ACTIVE);
  join->set_server_version("1.0");
  return r;
}

// Reads until the client goes away.
void drain(Socket& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Scripts end here to keep the connection open: returning would destroy the socket and so add a
  // lost connection to what is being tested. Any read error, including an orderly close, ends the
  // loop.
  while (!ec) {
    ws.read(buffer, ec);
    buffer.clear();
  }
}

class MalformedTest : public ::testing::Test {
 protected:
  // Runs once before the first fixture of the suite is built, so the options are in place before a
  // test connects.
  static void SetUpTestSuite() { Factory::set_default_options({.loopback_only = true}); }
  Runtime runtime_{2, 1};
  asio::any_io_executor ex() { return runtime_.executor(); }
};

// One WebSocket delivers messages in order, so seeing the guest arrive shows that the client got
// past everything sent before it. The final leave gives the event loop below a definite end.
TEST_F(MalformedTest, BadAndUnexpectedMessagesAreIgnoredAndTheRoomKeepsWorking) {
  FakeServer server([](Socket& ws) {
    send(ws, join_response());
    send_raw(ws, "");                                     // empty
    send_raw(ws, std::string("\xff\xff\xff\xff\x0f", 5));  // not protobuf
    send_raw(ws, "hello", false);                         // text frame
    ::livekit::SignalResponse r;
    r.mutable_offer()->set_type("offer");
    r.mutable_offer()->set_sdp("not an sdp");
    send(ws, r);
    r.Clear();
    r.mutable_answer()->set_sdp("v=0 garbage");
    r.mutable_answer()->set_id(77);
    send(ws, r);
    // Each text is wrong at a different depth: broken JSON, an array instead of an object, a
    // number where a string belongs, a string that is no valid candidate, and a bare null.
    for (const char* init : {"{", "[]", R"({"candidate": 5})", R"({"candidate": "candidate:bad"})", "null"}) {
      r.Clear();
      r.mutable_trickle()->set_candidateinit(init);
      r.mutable_trickle()->set_target(::livekit::SUBSCRIBER);
      send(ws, r);
    }
    r.Clear();
    // The test publishes no track and sends no request of its own, so neither this cid nor the
    // request id below matches anything pending.
    r.mutable_track_published()->set_cid("who");
    send(ws, r);
    r.Clear();
    r.mutable_request_response()->set_request_id(12345);
    r.mutable_request_response()->set_reason(::livekit::RequestResponse::NOT_ALLOWED);
    send(ws, r);
    send(ws, join_response());  // a second join
    r.Clear();
    r.mutable_update()->add_participants()->set_identity("");  // a participant without anything
    send(ws, r);
    // Still alive: a real participant arrives.
    r.Clear();
    auto* p = r.mutable_update()->add_participants();
    p->set_sid("PA_guest");
    p->set_identity("convidado");
    p->set_name("Convidado");
    p->set_state(::livekit::ParticipantInfo::ACTIVE);
    send(ws, r);
    // Then a leave with a reason and an action this client does not know.
    r.Clear();
    // The casts put numbers on the wire that have no enumerator. The reason must surface as
    // UnknownReason, which is checked at the end.
    r.mutable_leave()->set_reason(static_cast<::livekit::DisconnectReason>(99));
    r.mutable_leave()->set_action(static_cast<::livekit::LeaveRequest_Action>(9));
    send(ws, r);
    drain(ws);
  });

  // Created before connect so that log lines from the handshake are captured too, as the token
  // check below depends on them.
  log::Capture capture;
  ConnectOptions options;
  auto joined = block_on(ex(), connect(server.url(), "token-de-teste", options));
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& events = joined.value().events;
  std::vector<RoomEvent> seen;
  // Stops at Disconnected, normally well before ten events; the bound and the 10 s wait keep a
  // faulty client from hanging the test.
  for (int i = 0; i < 10; ++i) {
    auto e = block_on(ex(), events.next_for(10s));
    if (!e) break;
    seen.push_back(*e);
    if (std::holds_alternative<Disconnected>(*e)) break;
  }
  ASSERT_GE(seen.size(), 2u);
  // Only the last two events are pinned down; the bad messages may lead to others earlier. The
  // size check above keeps this index from wrapping below zero.
  auto* connected = std::get_if<ParticipantConnected>(&seen[seen.size() - 2]);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->participant.name, "Convidado");
  auto* disconnected = std::get_if<Disconnected>(&seen.back());
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->reason, DisconnectReason::UnknownReason);
  EXPECT_TRUE(capture.any_contains("mensagem de sinalização inválida ignorada"));
  // The access token must not appear in any captured log line.
  EXPECT_FALSE(capture.any_contains("token-de-teste"));
  EXPECT_EQ(joined.value().room->connection_state(), ConnectionState::Disconnected);
}

// Each case has its own block, so its server thread is joined before the next server starts.
TEST_F(MalformedTest, AWrongFirstMessageOrSilenceFailsTheConnect) {
  {
    FakeServer server([](Socket& ws) {
      ::livekit::SignalResponse r;
      // Calling the mutable accessor is enough to select this field; the client receives a
      // well-formed update, only not the join it has to see first.
      r.mutable_update();
      send(ws, r);
      drain(ws);
    });
    auto r = block_on(ex(), connect(server.url(), "t", ConnectOptions{}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("não respondeu com a entrada"), std::string::npos) << r.error();
  }
  {
    FakeServer server([](Socket& ws) {
      ::livekit::SignalResponse r;
      // A leave in place of the join is a refusal, and its reason has to reach the caller by name
      // in the error text.
      r.mutable_leave()->set_reason(::livekit::JOIN_FAILURE);
      send(ws, r);
      drain(ws);
    });
    auto r = block_on(ex(), connect(server.url(), "t", ConnectOptions{}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("JoinFailure"), std::string::npos) << r.error();
  }
  {
    // The WebSocket handshake succeeds here, so the time runs out waiting for the join, not while
    // connecting. The limit of 500 ms appears in the message as "0.5 s".
    FakeServer server([](Socket& ws) { drain(ws); });
    ConnectOptions options;
    options.connect_timeout = 500ms;
    auto r = block_on(ex(), connect(server.url(), "t", options));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("não respondeu em 0.5 s"), std::string::npos) << r.error();
  }
}

TEST_F(MalformedTest, AResumeThatCannotSucceedInTimeEndsDisconnected) {
  FakeServer server([](Socket& ws) {
    send(ws, join_response());
    // Leaves the client time to finish joining, so the loss hits an established room and not the
    // connect itself.
    std::this_thread::sleep_for(100ms);
    // Closes the TCP socket without a WebSocket close frame, as a dropped network would. The
    // acceptor still listens, so a new attempt can connect at TCP level but gets no handshake
    // reply.
    ws.next_layer().close();  // gone, and nobody answers a resume
  });
  ConnectOptions options;
  // With 500 ms for each attempt, 1500 ms leaves room for about three before the resume has to be
  // given up.
  options.resume_timeout = 1500ms;
  options.connect_timeout = 500ms;
  auto joined = block_on(ex(), connect(server.url(), "t", options));
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto& events = joined.value().events;
  std::vector<RoomEvent> seen;
  // Asks for more events than expected and does not stop at Disconnected, so the exact count below
  // also catches an event that follows it.
  for (int i = 0; i < 5; ++i) {
    auto e = block_on(ex(), events.next_for(10s));
    if (!e) break;
    seen.push_back(*e);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Reconnecting>(seen[0]));
  ASSERT_TRUE(std::holds_alternative<Disconnected>(seen[1]));
  EXPECT_EQ(std::get<Disconnected>(seen[1]).reason, DisconnectReason::ConnectionTimeout);
  EXPECT_EQ(joined.value().room->connection_state(), ConnectionState::Disconnected);
}

// A TLS server whose certificate (signed by a private CA) names only "outro.example".
class WrongNameTlsServer {
 public:
  WrongNameTlsServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // mkdtemp writes the final name into this array, so it must be writable. A fresh directory for
    // each server keeps parallel runs from overwriting each other's keys.
    char dir_template[] = "/tmp/lk-tls-XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::string d = dir_;
    // Creates a CA, then a server key and request, and signs the request with the CA. The steps
    // are chained with &&, so one failure, such as a missing openssl, makes ok_ false. The
    // alternative name comes from the ext file, and it is what clients compare with the host they
    // dialled.
    std::string script =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 1 -subj /CN=teste-ca 2>/dev/null && openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=outro.example 2>/dev/null && "
        "printf 'subjectAltName=DNS:outro.example\\n' > ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey "
        "ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext 2>/dev/null";
    ok_ = std::system(script.c_str()) == 0;
    port_ = acceptor_.local_endpoint().port();
    if (!ok_) return;
    thread_ = std::thread([this, d] {
      boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
      ctx.use_certificate_chain_file(d + "/srv.pem");
      ctx.use_private_key_file(d + "/srv.key", boost::asio::ssl::context::pem);
      // One round for each URL the test tries; a further case there needs a further round here.
      for (int i = 0; i < 2; ++i) {
        try {
          tcp::socket socket(io_);
          acceptor_.accept(socket);
          boost::asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
          boost::system::error_code ec;
          // The client is expected to break off the handshake. Taking the error as a code keeps
          // that from throwing, which would end the loop before the second connection.
          tls.handshake(boost::asio::ssl::stream_base::server, ec);
        } catch (const std::exception&) {
          return;
        }
      }
    });
  }
  ~WrongNameTlsServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // No thread exists when the certificates could not be made. Joining comes before the directory
    // is removed, because the thread loads its files from there.
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string dir_;
  bool ok_ = false;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(MalformedTest, ACertificateForAnotherNameIsRefused) {
  WrongNameTlsServer server;
  ASSERT_TRUE(server.ok());
  ConnectOptions options;
  // Trusting the test CA makes the chain valid, so the name is the only thing left to refuse.
  options.ca_file = server.ca_file();
  options.connect_timeout = 5s;
  struct Case {
    std::string url;
    const char* fault;
  };
  // Host names and IP addresses are checked by different rules and report different faults, so
  // both forms of the loopback address are tried.
  for (const auto& c : {Case{"wss://localhost:" + std::to_string(server.port()), "hostname mismatch"},
                        Case{"wss://127.0.0.1:" + std::to_string(server.port()), "IP address mismatch"}}) {
    auto r = block_on(ex(), connect(c.url, "t", options));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_NE(r.error().find("falha na verificação TLS do servidor"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.fault), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace dc::rtc::livekit
