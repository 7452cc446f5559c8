/*
 * Pins down how the backend's JSON records are read and written. A table runs short texts through
 * the deserialize function of each record type and compares the outcome, and later tests check the
 * decoded values, the written form, very deep or binary input, and what failure texts may reveal.
 * Reading is strict about types, duplicate keys and trailing text but skips unknown keys. Failures
 * come back as values carrying a text that often starts with the path of the faulty field.
 */
#include "app/backend/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace dc::backend;

// Decodes with T::deserialize and reports "ok" or the failure text.
template <class T>
std::function<std::string(const std::string&)> reader() {
  // The error text follows the prefix directly, so an expected "fail: id" demands that the error
  // starts with id, whereas a bare "fail" accepts whatever the reason is.
  return [](const std::string& text) {
    auto r = T::deserialize(text);
    return r ? std::string("ok") : "fail: " + r.error();
  };
}

struct Case {
  const char* name;
  // std::function hides the record type, which lets one array hold cases for many types.
  std::function<std::string(const std::string&)> read;
  std::string text;
  std::string expect;  // "ok", or a fragment that the failure text must contain
};

// The five required keys without the outer braces, so that a case can append an optional key
// before closing the object.
const std::string kStream5 =
    R"("stream_id":"s1","host_key":"k","invite_url":"https://c/1","livekit_url":"wss://lk","livekit_token":"t")";

TEST(Records, ReadingRulesTable) {
  // Integers are judged by how they are written: 7.0 and 1e3 are whole in value but refused. Null
  // is a type error for most fields, yet it counts as absent for path and reason, and is a proper
  // value for a signal's data. Types are checked while reading and missing keys only at the end,
  // so an email of 1 is reported before the missing id. For depth, the outer object plus 127
  // arrays makes 128 levels, which pass; one more array makes 129 and fails.
  const Case cases[] = {
      // Account: id is a signed 64-bit integer written as one.
      {"account id only", reader<Account>(), R"({"id":7})", "ok"},
      {"account negative id", reader<Account>(), R"({"id":-9223372036854775808})", "ok"},
      {"account id as string", reader<Account>(), R"({"id":"7"})", "fail: id"},
      {"account id with fraction", reader<Account>(), R"({"id":7.0})", "fail: id"},
      {"account id with exponent", reader<Account>(), R"({"id":1e3})", "fail: id"},
      {"account id above i64", reader<Account>(), R"({"id":9223372036854775808})", "fail: id"},
      {"account id null", reader<Account>(), R"({"id":null})", "fail: id"},
      {"account missing id", reader<Account>(), R"({"email":"a@b"})", "fail: missing field `id`"},
      {"account text null", reader<Account>(), R"({"id":1,"email":null})", "fail: email"},
      {"account key in other case", reader<Account>(), R"({"ID":1})", "fail: missing field `id`"},
      {"account unknown keys skipped", reader<Account>(), R"({"x":[{"y":[1,{"z":null}]}],"id":1,"w":{}})", "ok"},
      {"account duplicate key", reader<Account>(), R"({"id":1,"id":1})", "fail: duplicate field `id`"},
      {"account duplicate after null", reader<Account>(), R"({"id":1,"name":null,"name":"a"})", "fail"},
      {"duplicate inside skipped value", reader<Account>(), R"({"id":1,"x":{"a":1,"a":2}})", "fail: duplicate"},
      {"account is array", reader<Account>(), R"([{"id":1}])", "fail: invalid type: sequence, expected struct Account"},
      {"trailing white space", reader<Account>(), "{\"id\":1} \t\r\n", "ok"},
      {"leading white space", reader<Account>(), " \n{\"id\":1}", "ok"},
      {"second value after", reader<Account>(), R"({"id":1}{})", "fail"},
      {"other character after", reader<Account>(), R"({"id":1}x)", "fail"},
      {"empty text", reader<Account>(), "", "fail"},
      {"wrong type fails before missing key", reader<Account>(), R"({"email":1})", "fail: email"},
      // Resp and Session: nested account read by the same rules.
      {"resp", reader<Resp>(), R"({"token":"t","user":{"id":1}})", "ok"},
      {"resp without user", reader<Resp>(), R"({"token":"t"})", "fail: missing field `user`"},
      {"session nested account without id", reader<Session>(), R"({"token":"t","account":{"name":"a"}})", "fail: account"},
      {"required keys in declaration order", reader<Session>(), R"({})", "fail: missing field `token`"},
      // StreamInfo and IceServerInfo.
      {"stream five required keys", reader<StreamInfo>(), "{" + kStream5 + "}", "ok"},
      {"stream p2p null", reader<StreamInfo>(), "{" + kStream5 + R"(,"p2p":null})", "fail: p2p"},
      {"stream ice_servers null", reader<StreamInfo>(), "{" + kStream5 + R"(,"ice_servers":null})", "fail: ice_servers"},
      {"stream missing livekit_token", reader<StreamInfo>(),
       R"({"stream_id":"s","host_key":"k","invite_url":"i","livekit_url":"u"})", "fail: missing field `livekit_token`"},
      {"ice urls single text", reader<StreamInfo>(), "{" + kStream5 + R"(,"ice_servers":[{"urls":"stun:x"}]})", "fail: ice_servers[0].urls"},
      {"ice server empty object", reader<StreamInfo>(), "{" + kStream5 + R"(,"ice_servers":[{}]})", "ok"},
      {"stream is string", reader<StreamInfo>(), R"("s")", "fail: invalid type: string, expected struct StreamInfo"},
      {"host token", reader<HostToken>(), R"({"livekit_url":"u","livekit_token":"t"})", "ok"},
      {"host token missing url", reader<HostToken>(), R"({"livekit_token":"t"})", "fail: missing field `livekit_url`"},
      // JoinRequest.
      {"join unknown status", reader<JoinRequest>(), R"({"id":"r","name":"n","status":"Pending"})", "ok"},
      {"join status null", reader<JoinRequest>(), R"({"id":"r","name":"n","status":null})", "fail: status"},
      {"join missing status", reader<JoinRequest>(), R"({"id":"r","name":"n"})", "fail: missing field `status`"},
      {"join id number", reader<JoinRequest>(), R"({"id":1,"name":"n","status":"pending"})", "fail: id"},
      {"join path null", reader<JoinRequest>(), R"({"id":"r","name":"n","status":"pending","path":null})", "ok"},
      {"join path number", reader<JoinRequest>(), R"({"id":"r","name":"n","status":"pending","path":1})", "fail: path"},
      {"join online string", reader<JoinRequest>(), R"({"id":"r","name":"n","status":"pending","online":"yes"})", "fail: online"},
      // RequestList.
      {"request list empty object", reader<RequestList>(), "{}", "ok"},
      {"request list null", reader<RequestList>(), R"({"requests":null})", "fail: requests"},
      {"request list one bad element", reader<RequestList>(),
       R"({"requests":[{"id":"a","name":"n","status":"pending"},{"id":"b","name":"n"}]})", "fail: requests[1]"},
      {"request list single object", reader<RequestList>(), R"({"requests":{"id":"a","name":"n","status":"pending"}})", "fail"},
      // Signal, Ended, small replies.
      {"signal data null", reader<Signal>(), R"({"request_id":"r","data":null})", "ok"},
      {"signal without data", reader<Signal>(), R"({"request_id":"r"})", "fail: missing field `data`"},
      {"ended empty", reader<Ended>(), "{}", "ok"},
      {"ended reason null", reader<Ended>(), R"({"reason":null})", "ok"},
      {"ended reason number", reader<Ended>(), R"({"reason":3})", "fail: reason"},
      {"error body empty", reader<ApiErrorBody>(), "{}", "ok"},
      {"error body null", reader<ApiErrorBody>(), R"({"error":null})", "fail: error"},
      {"body empty", reader<Body>(), "{}", "ok"},
      {"body min_version null", reader<Body>(), R"({"min_version":null})", "fail: min_version"},
      // Malformed text.
      {"invalid utf-8", reader<Account>(), "{\"id\":1,\"name\":\"\xff\"}", "fail"},
      {"truncated", reader<Account>(), R"({"id":1,"name":"ab)", "fail"},
      {"comment", reader<Account>(), R"({"id":1 /* c */})", "fail"},
      {"byte-order mark before the value", reader<Account>(), "\xEF\xBB\xBF{\"id\":1}", "fail"},
      {"nesting at the limit", reader<Account>(), R"({"id":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}", "ok"},
      {"nesting past the limit", reader<Account>(), R"({"id":1,"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "fail: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    std::string got = c.read(c.text);
    // Success is compared exactly. A failure needs only the fragment, which leaves the rest of the
    // wording and the position free to change.
    if (c.expect == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      EXPECT_NE(got.find(c.expect), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(Records, DefaultsAndValues) {
  auto s = StreamInfo::deserialize(R"({"stream_id":"s1","host_key":"k","invite_url":"i","livekit_url":"u","livekit_token":"t",
      "ice_servers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c"},{}],"p2p":true})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->p2p);
  ASSERT_EQ(s->ice_servers.size(), 2u);
  // The braces fill urls, username and credential in that order, so a reordering of the fields
  // would show up here.
  EXPECT_EQ(s->ice_servers[0], (IceServerInfo{{"stun:a", "turn:b"}, "u", "c"}));
  // An empty object is a valid server with default values, and it keeps its place in the list.
  EXPECT_EQ(s->ice_servers[1], IceServerInfo{});
  auto five = StreamInfo::deserialize("{" + kStream5 + "}");
  ASSERT_TRUE(five);
  EXPECT_FALSE(five->p2p);
  EXPECT_TRUE(five->ice_servers.empty());

  auto j = JoinRequest::deserialize(R"({"id":"r","name":"Bia","status":"Approved","path":"relay"})");
  ASSERT_TRUE(j);
  // Words are matched with regard to case: "Approved" is not "approved". An unfamiliar word
  // becomes Unknown instead of failing the record, so one new status from the backend does not
  // make a whole request list unreadable.
  EXPECT_EQ(j->status, JoinRequestStatus::Unknown);
  EXPECT_EQ(j->path, GuestPath::Unknown);
  // online has three states: absent here, and false in the next record, which must not be confused
  // with absent.
  EXPECT_EQ(j->online, std::nullopt);
  EXPECT_EQ(j->created_at, "");
  // The keys come in a different order from the record above, as reading does not depend on it.
  auto k = JoinRequest::deserialize(R"({"online":false,"path":"p2p","status":"removed","name":"n","id":"r2","created_at":"x"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->status, JoinRequestStatus::Removed);
  EXPECT_EQ(k->path, GuestPath::P2p);
  EXPECT_EQ(k->online, false);
  EXPECT_EQ(parse_join_request_status("pending"), JoinRequestStatus::Pending);
  EXPECT_EQ(parse_join_request_status("approved"), JoinRequestStatus::Approved);
  EXPECT_EQ(parse_join_request_status("rejected"), JoinRequestStatus::Rejected);
  EXPECT_EQ(parse_guest_path("server"), GuestPath::Server);

  // A text, a number, an array and an object: data takes whatever JSON value comes and keeps it as
  // a value, not as text. Comparing parsed values makes the order of the object's keys irrelevant.
  for (const char* data : {R"("texto")", "12", R"([1,{"b":2,"a":1}])", R"({"type":"offer","sdp":"v=0"})"}) {
    auto sig = Signal::deserialize(std::string(R"({"request_id":"r","data":)") + data + "}");
    ASSERT_TRUE(sig) << data;
    EXPECT_EQ(sig->data, nlohmann::json::parse(data)) << data;
  }
  auto e = Ended::deserialize(R"({"reason":"host"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, "host");
  EXPECT_EQ(ApiErrorBody::deserialize(R"({"error":"não"})")->error, "não");
  EXPECT_EQ(Body::deserialize(R"({"min_version":"1.2.3"})")->min_version, "1.2.3");
  EXPECT_EQ(Account::deserialize(R"({"id":1,"name":"a\"b\u00e9"})")->name, "a\"b\xc3\xa9");
}

TEST(Records, AccountAndSessionWrittenPrettyAndReadBack) {
  // Empty fields are written too, so the output has the full set of keys even for an account with
  // nothing but an id.
  Account a;
  a.id = 1;
  EXPECT_EQ(a.to_pretty_json(),
            "{\n  \"id\": 1,\n  \"email\": \"\",\n  \"name\": \"\",\n  \"photo_url\": \"\",\n  \"plan\": \"\",\n  \"plan_name\": \"\"\n}");

  Session s{"tok\"\\\n\x01", Account{-5, "a@b", "Zé 🙂", "https://p", "pro", "Pró"}};
  std::string written = s.to_pretty_json();
  EXPECT_EQ(written,
            "{\n"
            "  \"token\": \"tok\\\"\\\\\\n\\u0001\",\n"
            "  \"account\": {\n"
            "    \"id\": -5,\n"
            "    \"email\": \"a@b\",\n"
            "    \"name\": \"Zé 🙂\",\n"
            "    \"photo_url\": \"https://p\",\n"
            "    \"plan\": \"pro\",\n"
            "    \"plan_name\": \"Pró\"\n"
            "  }\n"
            "}");
  // Equality after reading shows that the escapes are undone without loss, including the control
  // character and the negative id.
  auto back = Session::deserialize(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(Records, HostileInputNeverCrashes) {
  // If nesting used one stack frame per bracket without a limit, this length could exhaust the
  // stack and end the whole test program rather than fail one check.
  std::string deep(200000, '[');
  EXPECT_FALSE(Account::deserialize(deep));
  // The brackets are balanced here, so the depth alone is the reason for refusal. It counts even
  // though x is an unknown key whose value is skipped.
  std::string deep_closed = R"({"id":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(Account::deserialize(deep_closed));
  // A viewer's message is kept as a value of its own: a deep one is refused, not copied by recursion.
  std::string deep_signal = R"({"request_id":"r","data":)" + std::string(500000, '[') + std::string(500000, ']') + "}";
  EXPECT_FALSE(Signal::deserialize(deep_signal));
  std::string binary;
  // Byte values 0 to 255 in order. The first is a zero byte, which cannot begin a JSON value.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  EXPECT_FALSE(StreamInfo::deserialize(binary));
}

TEST(Records, FailureTextNeverQuotesTheInput) {
  // The text breaks off inside the token. The JSON library's own parse messages include the last
  // text read, so passing one on unchanged would carry the secret into the error.
  auto r = Resp::deserialize(R"({"token":"SEGREDO-123)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("SEGREDO"), std::string::npos) << r.error();
  // Here the token is already complete and the error comes later, at the misspelt literal. Values
  // read before the failure must stay out of the text too.
  auto t = Resp::deserialize(R"({"token":"SEGREDO-123","user":tru})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().find("SEGREDO"), std::string::npos) << t.error();
  // A number too large for a double is named without being quoted.
  for (const char* text : {R"({"id":1e999})", R"({"id":-123456789e999})", R"({"token":"t","user":{"id":9e99999}})"}) {
    // A double ends near 1.8e308, so these exponents overflow. The first two texts also lack token
    // and user, but the overflow is met while reading and is reported first. Looking for 999
    // catches a quoted number in all three.
    auto n = Resp::deserialize(text);
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().find("999"), std::string::npos) << n.error();
    EXPECT_NE(n.error().find("number overflow"), std::string::npos) << n.error();
  }
}

}  // namespace
