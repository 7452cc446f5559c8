/*
 * Turns the backend's JSON into the record types and writes accounts and sessions back as text.
 * Each record has a read_value overload that lists its keys and target fields with Fields and ends
 * with read(), and nested records are read through the overloads of their own types. The
 * deserialize members, generated by one macro, hand the text to json_read::decode. On the way out,
 * both to_pretty_json methods share account_json and pretty, so an account has the same form alone
 * and inside a session.
 */
#include "app/backend/records.h"

namespace dc::backend {

using json_read::Fields;
using json_read::Json;

void read_value(const Json& j, Account& out) {
  Fields(j, "Account")
      .required("id", out.id)
      .optional("email", out.email)
      .optional("name", out.name)
      .optional("photo_url", out.photo_url)
      .optional("plan", out.plan)
      .optional("plan_name", out.plan_name)
      .read();
}

void read_value(const Json& j, Resp& out) { Fields(j, "Resp").required("token", out.token).required("user", out.user).read(); }

void read_value(const Json& j, Session& out) {
  Fields(j, "Session").required("token", out.token).required("account", out.account).read();
}

void read_value(const Json& j, IceServerInfo& out) {
  Fields(j, "IceServerInfo")
      .optional("urls", out.urls)
      .optional("username", out.username)
      .optional("credential", out.credential)
      .read();
}

void read_value(const Json& j, StreamInfo& out) {
  Fields(j, "StreamInfo")
      .required("stream_id", out.stream_id)
      .required("host_key", out.host_key)
      .required("invite_url", out.invite_url)
      .required("livekit_url", out.livekit_url)
      .required("livekit_token", out.livekit_token)
      .optional("p2p", out.p2p)
      .optional("ice_servers", out.ice_servers)
      .read();
}

void read_value(const Json& j, HostToken& out) {
  Fields(j, "HostToken").required("livekit_url", out.livekit_url).required("livekit_token", out.livekit_token).read();
}

// Matches exact lower-case text, so "Approved" gives Unknown. A status this code does not know
// thus leaves the rest of the record readable.
JoinRequestStatus parse_join_request_status(std::string_view t) {
  if (t == "pending") return JoinRequestStatus::Pending;
  if (t == "approved") return JoinRequestStatus::Approved;
  if (t == "rejected") return JoinRequestStatus::Rejected;
  if (t == "removed") return JoinRequestStatus::Removed;
  return JoinRequestStatus::Unknown;
}

GuestPath parse_guest_path(std::string_view t) {
  if (t == "p2p") return GuestPath::P2p;
  if (t == "server") return GuestPath::Server;
  return GuestPath::Unknown;
}

void read_value(const Json& j, JoinRequestStatus& out) {
  // get_ref needs a string, so the type is checked first and a number or null is reported under
  // the enum's name.
  if (!j.is_string()) json_read::fail_type(j, "enum JoinRequestStatus");
  out = parse_join_request_status(j.get_ref<const std::string&>());
}

void read_value(const Json& j, GuestPath& out) {
  if (!j.is_string()) json_read::fail_type(j, "enum GuestPath");
  out = parse_guest_path(j.get_ref<const std::string&>());
}

void read_value(const Json& j, JoinRequest& out) {
  Fields(j, "JoinRequest")
      .required("id", out.id)
      .required("name", out.name)
      .required("status", out.status)
      .optional("created_at", out.created_at)
      .optional("path", out.path)
      .optional("online", out.online)
      .read();
}

void read_value(const Json& j, RequestList& out) { Fields(j, "RequestList").optional("requests", out.requests).read(); }

void read_value(const Json& j, Signal& out) {
  Fields(j, "Signal").required("request_id", out.request_id).required("data", out.data).read();
}

void read_value(const Json& j, Ended& out) { Fields(j, "Ended").optional("reason", out.reason).read(); }

void read_value(const Json& j, ApiErrorBody& out) { Fields(j, "ApiErrorBody").optional("error", out.error).read(); }

void read_value(const Json& j, Body& out) { Fields(j, "Body").optional("min_version", out.min_version).read(); }

// Each type listed below needs a declared deserialize member and a read_value overload. For
// Account this expands to Account::deserialize calling json_read::decode<Account>.
#define DC_DESERIALIZE(T) \
  Expected<T, std::string> T::deserialize(std::string_view json) { return json_read::decode<T>(json); }
DC_DESERIALIZE(Account)
DC_DESERIALIZE(Resp)
DC_DESERIALIZE(Session)
DC_DESERIALIZE(IceServerInfo)
DC_DESERIALIZE(StreamInfo)
DC_DESERIALIZE(HostToken)
DC_DESERIALIZE(JoinRequest)
DC_DESERIALIZE(RequestList)
DC_DESERIALIZE(Signal)
DC_DESERIALIZE(Ended)
DC_DESERIALIZE(ApiErrorBody)
DC_DESERIALIZE(Body)
#undef DC_DESERIALIZE

namespace {

// Uses the same keys as read_value for Account. A field added to one must be added to the other,
// or it is lost when a saved session is read again.
Json account_json(const Account& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["email"] = a.email;
  j["name"] = a.name;
  j["photo_url"] = a.photo_url;
  j["plan"] = a.plan;
  j["plan_name"] = a.plan_name;
  return j;
}

std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string Account::to_pretty_json() const { return pretty(account_json(*this)); }

std::string Session::to_pretty_json() const {
  Json j = Json::object();
  j["token"] = token;
  j["account"] = account_json(account);
  return pretty(j);
}

}  // namespace dc::backend
