/*
 * Calls the backend request functions against a TestBackend server and checks both ends: the
 * request the server recorded and the result or error text the caller received. A test usually
 * builds a BackendConfig for the server's address, scripts a reply where the default one will not
 * do, blocks on the coroutine and then inspects the outcome. The fixture's tests share one server,
 * so its state is reset before each of them, and a script has to be in place before the call it
 * answers. The last test starts its own server and drives HttpClient directly through its head and
 * body callbacks.
 */
#include "app/backend/requests.h"
#include "app/tests/support/testbed.h"
#include "base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace dc::backend;
using namespace std::chrono_literals;
using dc::testing::header_of;
using dc::testing::TestBackend;
using nlohmann::json;

// The server lives as long as the suite, while the runtime is built anew with each test, because
// the test framework creates a fresh fixture object every time.
class BackendRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<TestBackend>(); }
  // This resets the pointer and so destroys the server, whereas SetUp calls the server's own
  // reset() and keeps the object.
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server_->reset(); }

  // The three limits are connect, whole exchange and read. Zero turns a limit off, so these calls
  // are bounded by the total alone, and tests that provoke a time-out shorten just that one.
  static BackendConfig config(std::string base, std::chrono::milliseconds total = 10s) {
    return BackendConfig::make(std::move(base), ClientOptions{5s, total, 0ms});
  }
  BackendConfig config() { return config(server_->http_base()); }

  // Blocks the test thread until the coroutine has finished. That is why callers may pass
  // temporaries, such as a config built inside the call expression: they live until the full
  // expression ends, which is after the coroutine is done.
  template <class T>
  T run(dc::awaitable<T> task) {
    return dc::block_on(rt_.executor(), std::move(task));
  }

  // Gives a null value when nothing was recorded, so a caller can tell a call that never reached
  // the server from one that sent the wrong thing.
  json last_request() {
    auto all = server_->requests();
    if (all.empty()) return json();
    return all.back();
  }

  static std::unique_ptr<TestBackend> server_;
  dc::Runtime rt_{1, 1};
};
std::unique_ptr<TestBackend> BackendRequests::server_;

TEST_F(BackendRequests, EveryEndpointArrivesExactly) {
  auto cfg = config();
  // A real stream comes first because the paths of the later cases need its id. The table ends
  // that stream only after the cases that use it.
  auto stream = run(create_stream(cfg, "tok-1", std::string("720p30")));
  ASSERT_TRUE(stream) << stream.error().display();
  const std::string id = stream->stream_id;
  const std::string base = "/api/streams/" + id;

  // An absent bearer means the Authorization header must be missing, not empty. An absent body
  // means both an empty body and no Content-Type.
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> bearer;
    std::optional<std::string> body;  // with content type application/json
    // Runs one request and tells whether it succeeded. Building the table sends nothing; the
    // lambdas hold references to the locals above and run one at a time in the loop, so the newest
    // recorded request belongs to the current case.
    std::function<bool()> call;
  };
  // Records the error text as a non-fatal failure, so the loop still goes on to compare the
  // request that was sent.
  auto ok = [](const auto& r) {
    if (!r) ADD_FAILURE() << r.error().display();
    return static_cast<bool>(r);
  };
  // Bodies are compared as text, so key order counts. The JSON type keeps object keys sorted: the
  // signal case passes type before sdp, yet sdp comes first on the wire. The decide_request cases
  // negate their result because that function returns a text on failure and nothing on success.
  std::vector<Case> cases = {
      {"POST", "/api/app/token", std::nullopt, R"({"code":"c1","device_name":"Linux · pc","verifier":"v1"})",
       [&] { return ok(run(exchange_code(cfg, "c1", "v1", "Linux · pc"))); }},
      {"GET", "/api/me", "Bearer tok-1", std::nullopt, [&] { return ok(run(fetch_account(cfg, "tok-1"))); }},
      {"GET", "/api/app/version", std::nullopt, std::nullopt, [&] { return ok(run(fetch_app_version(cfg))); }},
      {"GET", "/api/qualities", std::nullopt, std::nullopt,
       [&] { return ok(run(call_unit(cfg, Method::Get, "/api/qualities"))); }},
      {"POST", "/api/streams", "Bearer tok-1", R"({"p2p":true,"quality":"720p30","title":""})",
       [&] { return ok(run(create_stream(cfg, "tok-1", std::string("720p30")))); }},
      {"POST", base + "/token", "Bearer tok-1", std::nullopt, [&] { return ok(run(renew_host_token(cfg, "tok-1", id))); }},
      {"PUT", base + "/quality", "Bearer tok-1", R"({"quality":"1080p60"})",
       [&] { return ok(run(report_quality(cfg, "tok-1", id, "1080p60"))); }},
      {"POST", base + "/requests/r1/remove", "Bearer tok-1", std::nullopt,
       [&] { return ok(run(post_request_action(cfg, "tok-1", id, "r1", "remove"))); }},
      {"POST", base + "/requests/r1/approve", "Bearer tok-1", std::nullopt,
       [&] { return !run(decide_request(cfg, "tok-1", id, "r1", true)).has_value(); }},
      {"POST", base + "/requests/r2/reject", "Bearer tok-1", std::nullopt,
       [&] { return !run(decide_request(cfg, "tok-1", id, "r2", false)).has_value(); }},
      {"POST", base + "/requests/r1/signal", "Bearer tok-1", R"({"sdp":"v=0\r\n","type":"answer"})",
       [&] { return ok(run(send_signal(cfg, "tok-1", id, "r1", json{{"type", "answer"}, {"sdp", "v=0\r\n"}}))); }},
      {"DELETE", base, "Bearer tok-1", std::nullopt, [&] { return ok(run(end_stream(cfg, "tok-1", id))); }},
      {"POST", "/api/app/logout", "Bearer tok-1", std::nullopt, [&] { return ok(run(logout(cfg, "tok-1"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_TRUE(c.call());
    auto r = last_request();
    // Stops the test here, since the field checks below would be meaningless without a recorded
    // request.
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["query"], "");
    // Both sides are optionals, so one comparison covers a wrong value, a missing header and a
    // header that should not be there.
    EXPECT_EQ(header_of(r, "Authorization"), c.bearer);
    // These three pin what the client adds by itself: a catch-all Accept, no User-Agent, and no
    // Expect header, which would ask the server for an interim reply before the body is sent.
    EXPECT_EQ(header_of(r, "Accept"), "*/*");
    EXPECT_EQ(header_of(r, "User-Agent"), std::nullopt);
    EXPECT_EQ(header_of(r, "Expect"), std::nullopt);
    if (c.body) {
      EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
      EXPECT_EQ(r["body"], *c.body);
    } else {
      EXPECT_EQ(header_of(r, "Content-Type"), std::nullopt);
      EXPECT_EQ(r["body"], "");
    }
  }
  // The event stream's request replaces the accept header.
  auto ev = events_request(cfg, "tok-1", "a/b");
  // The request is only built here, not sent. The slash in the id becomes %2F so that the id stays
  // a single path segment.
  EXPECT_EQ(ev.url, server_->http_base() + "/api/streams/a%2Fb/events");
  // Counting shows that the stream's value took the place of the default; a second Accept header
  // would make the count 2.
  int accepts = 0;
  for (const auto& [k, v] : ev.headers) {
    if (k == "Accept") {
      ++accepts;
      EXPECT_EQ(v, "text/event-stream");
    }
  }
  EXPECT_EQ(accepts, 1);
}

TEST_F(BackendRequests, RepliesDecodeIntoRecords) {
  auto cfg = config();
  // The account carries a key the record has no field for, so this also checks that unknown keys
  // do not spoil decoding.
  server_->set_state({{"account", {{"id", 9}, {"name", "Bia"}, {"extra", {1, 2}}}}, {"min_version", "2.0.1"}});
  auto me = run(fetch_account(cfg, "t"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->id, 9);
  EXPECT_EQ(me->name, "Bia");
  EXPECT_EQ(run(fetch_app_version(cfg))->min_version, "2.0.1");
  auto resp = run(exchange_code(cfg, "c", "v", "d"));
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->token.empty());
  // The token exchange returns the same account the server state holds, hence the id 9 again.
  EXPECT_EQ(resp->user.id, 9);
  auto st = run(create_stream(cfg, "t", std::nullopt));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->p2p);
  // A missing quality travels as an explicit null; the key is not left out.
  EXPECT_EQ(server_->requests("/api/streams").back()["body"], R"({"p2p":true,"quality":null,"title":""})");
  auto ht = run(renew_host_token(cfg, "t", st->stream_id));
  ASSERT_TRUE(ht);
  EXPECT_EQ(ht->livekit_url, st->livekit_url);
}

// One scripted reply and the error it must turn into. The status is set only when the backend
// refused the call; network failures and undecodable replies have none, even if a 200 or 204
// arrived.
struct ErrorCase {
  const char* name;
  json script;           // empty: none
  std::string expected;  // exact display text, or a prefix when it ends with "…"
  std::optional<std::uint16_t> status;
};

// The display text has three forms: no usable exchange, a refusal by status, and a reply that
// could not be decoded. The prefixes below spell them out, and the table picks one for each
// failure.
TEST_F(BackendRequests, FailuresGiveTheExactErrorText) {
  const std::string base = server_->http_base();
  const std::string net = "não foi possível falar com o backend (" + base + "): ";
  const std::string refused = "o backend recusou a operação: ";
  const std::string invalid = "resposta inesperada do backend: ";
  auto me = [](int status, json body) { return json{{"method", "GET"}, {"path", "/api/me"}, {"status", status}, {"json", body}}; };
  // Sends the body as raw text, which the JSON variant above cannot do for broken or empty bodies.
  auto me_text = [](int status, std::string text) {
    return json{{"method", "GET"}, {"path", "/api/me"}, {"status", status}, {"text", text}};
  };
  // A refusal shows the body's error field only if the whole body is valid JSON and the field is a
  // non-empty string. Otherwise the status's reason phrase is used, and "erro" when there is none.
  // So 409 with trailing garbage gives Conflict, with trailing white space gives x, and 599 gives
  // erro. A connection cut in the body keeps a refusal a refusal but turns a 200 into an invalid
  // response.
  const ErrorCase cases[] = {
      {"never answers", {{"method", "GET"}, {"path", "/api/me"}, {"delay", 3600}}, net + "tempo esgotado", std::nullopt},
      {"404 not json", me_text(404, "<html>nada</html>"), refused + "Not Found (HTTP 404)", 404},
      {"500 empty error", me(500, {{"error", ""}}), refused + "Internal Server Error (HTTP 500)", 500},
      {"500 with error", me(500, {{"error", "falhou feio"}}), refused + "falhou feio (HTTP 500)", 500},
      {"401 with error", me(401, {{"error", "sessão expirada"}}), refused + "sessão expirada (HTTP 401)", 401},
      {"error null", me(403, {{"error", nullptr}}), refused + "Forbidden (HTTP 403)", 403},
      {"error then garbage", me_text(409, R"({"error":"x"} y)"), refused + "Conflict (HTTP 409)", 409},
      {"error then white space", me_text(409, "{\"error\":\"x\"}\n "), refused + "x (HTTP 409)", 409},
      {"no reason phrase", me_text(599, ""), refused + "erro (HTTP 599)", 599},
      {"redirect not followed",
       {{"method", "GET"}, {"path", "/api/me"}, {"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
       refused + "Found (HTTP 302)", 302},
      {"204 on a record", me_text(204, ""), invalid + "…", std::nullopt},
      {"bad json", me_text(200, "{\"id\":"), invalid + "…", std::nullopt},
      {"wrong record", me(200, {{"name", "x"}}), invalid + "missing field `id`", std::nullopt},
      {"closed before the head", {{"method", "GET"}, {"path", "/api/me"}, {"close", "before_head"}}, net + "…", std::nullopt},
      {"closed in the body", {{"method", "GET"}, {"path", "/api/me"}, {"close", "mid_body"}, {"json", {{"id", 1}}}},
       invalid + "…", std::nullopt},
      {"refusal closed in the body",
       {{"method", "GET"}, {"path", "/api/me"}, {"status", 500}, {"close", "mid_body"}, {"json", {{"error", "longo demais"}}}},
       refused + "Internal Server Error (HTTP 500)", 500},
  };
  auto cfg = config(base, 400ms);  // the whole-exchange limit, short for the test
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts all match the same method and path, so one left over from an earlier case could
    // answer this one.
    server_->clear_scripts();
    if (!c.script.is_null()) server_->script(c.script);
    auto r = run(fetch_account(cfg, "SEGREDO-tok"));
    ASSERT_FALSE(r);
    std::string text = r.error().display();
    // The ellipsis takes several bytes in UTF-8, so its length is measured, not assumed to be 1.
    // The size check then demands that some detail follows the prefix.
    if (c.expected.ends_with("…")) {
      std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_GT(text.size(), prefix.size()) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(r.error().http_status(), c.status) << text;
    // The token went out with the call, and no error text may repeat it.
    EXPECT_EQ(text.find("SEGREDO"), std::string::npos) << text;
  }
}

// Codes without a standard name give an empty phrase, which is what leads to the "erro" fallback
// seen with 599 above.
TEST(ReasonPhrases, NamesOfTheStandard) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {404, "Not Found"},          {409, "Conflict"},          {413, "Content Too Large"},
      {422, "Unprocessable Content"}, {429, "Too Many Requests"}, {503, "Service Unavailable"},
      {299, ""},                   {599, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

// These calls fail before any HTTP reply exists, so the text names the base address and a cause in
// place of a status.
TEST_F(BackendRequests, TransportFailures) {
  const std::string conn = "conexão recusada (o backend está rodando?)";
  // Nothing listens.
  std::string closed = "http://127.0.0.1:" + std::to_string(dc::testing::closed_port());
  auto r1 = run(fetch_app_version(config(closed)));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().display(), "não foi possível falar com o backend (" + closed + "): " + conn);
  // A self-signed certificate is not trusted.
  auto r2 = run(fetch_app_version(config(server_->https_base())));
  ASSERT_FALSE(r2);
  // A rejected certificate fails while connecting and therefore reads the same as a refused
  // connection.
  EXPECT_EQ(r2.error().display(), "não foi possível falar com o backend (" + server_->https_base() + "): " + conn);
  // An empty base (a value of slashes only) is no URL: the client's own description.
  auto r4 = run(fetch_app_version(BackendConfig::make("///")));
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().kind, BackendError::Kind::Network);
  // Stripping the slashes leaves nothing, which is why the parentheses are empty. The rest of the
  // message comes from the client, so only its presence is checked.
  EXPECT_TRUE(r4.error().display().starts_with("não foi possível falar com o backend (): ")) << r4.error().display();
  EXPECT_GT(r4.error().message.size(), 0u);
}

// The flag chooses both the endpoint and the verb in the text: true means approve and "aceitar",
// false means reject and "recusar". The backend's own error text follows after the colon.
TEST_F(BackendRequests, DecideRequestTexts) {
  auto cfg = config();
  auto st = run(create_stream(cfg, "t", std::string("720p30")));
  ASSERT_TRUE(st);
  server_->script({{"method", "POST"},
                   {"path", "/api/streams/" + st->stream_id + "/requests/r9/approve"},
                   {"status", 404},
                   {"json", {{"error", "pedido não encontrado"}}}});
  EXPECT_EQ(run(decide_request(cfg, "t", st->stream_id, "r9", true)),
            "Não foi possível aceitar o pedido: o backend recusou a operação: pedido não encontrado (HTTP 404)");
  // With no error body scripted, the text falls back to the reason phrase of 503.
  server_->script({{"method", "POST"}, {"path", "/api/streams/" + st->stream_id + "/requests/r9/reject"}, {"status", 503}});
  EXPECT_EQ(run(decide_request(cfg, "t", st->stream_id, "r9", false)),
            "Não foi possível recusar o pedido: o backend recusou a operação: Service Unavailable (HTTP 503)");
  // No script matches r8, so the server's normal reply applies and success yields no text.
  EXPECT_EQ(run(decide_request(cfg, "t", st->stream_id, "r8", false)), std::nullopt);
  // A reply without a record is dropped unread, whatever its body.
  server_->script({{"method", "DELETE"}, {"path", "/api/streams/" + st->stream_id}, {"status", 200}, {"text", "não é json"}});
  EXPECT_TRUE(run(end_stream(cfg, "t", st->stream_id)));
}

TEST_F(BackendRequests, IdsArePercentEncodedInPaths) {
  auto cfg = config();
  // Encoding works on bytes, so é, two bytes in UTF-8, becomes %C3%A9.
  EXPECT_EQ(path_segment("a/b c?#%é"), "a%2Fb%20c%3F%23%25%C3%A9");
  // Dots normally stay as they are, but a segment made of two dots would be resolved as "parent
  // directory" and change the path, so here they are encoded too.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(path_segment("AZaz09-._~"), "AZaz09-._~");
  (void)run(post_request_action(cfg, "t", "../../app/logout", "x?y#z", "approve"));
  auto r = last_request();
  EXPECT_EQ(r["method"], "POST");
  // Left as they were, the slashes and dots would lead to another endpoint, and the question mark
  // would start a query. The dots may stay here because the encoded slashes keep them from forming
  // a segment of their own.
  EXPECT_EQ(r["path"], "/api/streams/..%2F..%2Fapp%2Flogout/requests/x%3Fy%23z/approve");
  EXPECT_EQ(r["query"], "");
  (void)run(end_stream(cfg, "t", ".."));
  EXPECT_EQ(last_request()["path"], "/api/streams/%2E%2E");
}

// A line break inside a header value would begin a new header. The call must fail as a network
// error, and no recorded request may carry the injected name.
TEST_F(BackendRequests, TokenThatCannotStandInAHeaderFailsWithoutLeaking) {
  auto cfg = config();
  auto r = run(fetch_account(cfg, "SEGREDO\r\nX-Injetado: 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BackendError::Kind::Network);
  EXPECT_EQ(r.error().display().find("SEGREDO"), std::string::npos);
  for (const auto& req : server_->requests()) EXPECT_EQ(header_of(req, "X-Injetado"), std::nullopt);
}

// All the replies have status 200, so each must fail in decoding and not as a refusal. The 5
// second limit keeps a stalled call from blocking the suite.
TEST_F(BackendRequests, MalformedRepliesNeverCrashOrHang) {
  auto cfg = config(server_->http_base(), 5s);
  // The bodies cover nesting deep enough to exhaust a recursive parser's stack, invalid UTF-8,
  // control bytes, a 4 MiB string, and valid JSON that is not an object. The explicit length of 3
  // is needed because the text starts with a zero byte, where a plain C string would end.
  const std::string bodies[] = {
      std::string(100000, '['),
      "{\"stream_id\":\"\xff\xfe\"}",
      std::string("\0\x01\x02", 3),
      "{\"stream_id\":\"" + std::string(4 << 20, 'x') + "\"}",
      "[]",
      "null",
  };
  for (const auto& b : bodies) {
    server_->clear_scripts();
    // Base64 carries the raw bytes, since the script is itself JSON and could not hold invalid
    // UTF-8 as a string.
    server_->script({{"method", "POST"}, {"path", "/api/streams"}, {"status", 200}, {"body_b64", dc::testing::base64(b)}});
    auto r = run(create_stream(cfg, "t", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BackendError::Kind::InvalidResponse);
  }
}

TEST_F(BackendRequests, AbandonedRequestEndsWhenItsLimitPasses) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto cfg = config(server_->http_base(), 120s);
  server_->script({{"method", "DELETE"}, {"path", "/api/streams/s1"}, {"delay", 3600}});
  // The operator takes whichever side finishes first and cancels the other, and the variant index
  // tells which: 0 for the request, 1 for the sleep. The reply is delayed far beyond 300 ms, so 1
  // is expected. The lambda object lives until run returns, so its captures stay valid while the
  // coroutine is suspended.
  auto which = run([&]() -> dc::awaitable<size_t> {
    auto r = co_await (end_stream(cfg, "t", "s1") || dc::sleep_for(300ms));
    co_return r.index();
  }());
  EXPECT_EQ(which, 1u);
}

// Eight calls overlap on one config, and so on one client. The config is declared before the
// runtime and therefore outlives it.
TEST_F(BackendRequests, ConcurrentCallsShareTheClient) {
  auto cfg = config();
  dc::Runtime rt(2, 4);
  std::vector<std::future<Result<Account>>> futures;
  for (int i = 0; i < 8; ++i) futures.push_back(boost::asio::co_spawn(rt.executor(), fetch_account(cfg, "t" + std::to_string(i)), boost::asio::use_future));
  // Waiting on each future rethrows an exception from its coroutine and ensures the requests are
  // finished before they are counted.
  for (auto& f : futures) EXPECT_TRUE(f.get());
  EXPECT_EQ(server_->requests("/api/me").size(), 8u);
}

}  // namespace

namespace {

using namespace dc::backend;
using namespace std::chrono_literals;

TEST(HttpClientStream, HeadThenPiecesAndReadTimeOut) {
  dc::testing::TestBackend server;
  // No limit on the whole exchange, as suits a stream that stays open, but at most 300 ms of
  // waiting for data.
  auto client = HttpClient::create(ClientOptions{5s, 0ms, 300ms});
  HttpRequest req;
  req.url = server.http_base() + "/api/app/version";
  req.headers.emplace_back("Accept", "text/event-stream");
  std::optional<HttpHead> head;
  std::string body;
  // The call blocks until the exchange is over. Each callback returns true to continue, and the
  // body is appended because it may arrive in several pieces.
  auto ok = client->stream(
      req, [&](const HttpHead& h) { head = h; return true; },
      [&](std::string_view piece) { body.append(piece); return true; });
  ASSERT_TRUE(ok);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/json");
  EXPECT_EQ(body, R"({"min_version": "0.0.0"})");
  auto recorded = server.requests("/api/app/version");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(dc::testing::header_of(recorded[0], "Accept"), "text/event-stream");

  // No head within the read limit.
  server.script({{"method", "GET"}, {"path", "/api/app/version"}, {"delay", 3600}});
  auto late = client->stream(req, [](const HttpHead&) { return true; }, [](std::string_view) { return true; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error.kind, TransportError::Kind::Timeout);
  // Tells a failure before any reply from one that interrupts a stream already under way.
  EXPECT_FALSE(late.error().after_head);
  BackendConfig cfg = BackendConfig::make(server.http_base());
  // A time-out in the streaming client reads the same to the user as one in an ordinary call.
  EXPECT_EQ(network_error(cfg, late.error().error).display(),
            "não foi possível falar com o backend (" + server.http_base() + "): tempo esgotado");

  // A callback that returns false ends the exchange without a failure.
  server.clear_scripts();
  bool stopped = client->stream(req, [](const HttpHead&) { return false; }, [](std::string_view) { return true; }).has_value();
  EXPECT_TRUE(stopped);
}

}  // namespace
