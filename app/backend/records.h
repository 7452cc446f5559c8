// The JSON records the backend sends, and the saved session.
#pragma once

#include "app/expected.h"
#include "app/util/json_read.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dc::backend {

// Every record has `static Expected<T, std::string> deserialize(std::string_view json)`: the text holds
// exactly one JSON object (white space around it allowed); the error text names the offending key, or
// "struct <Name>" when the value is not an object.

struct Account {
  // The only key of an account that must be present; the text fields below are read as optional.
  std::int64_t id = 0;
  std::string email;
  std::string name;
  std::string photo_url;
  std::string plan;
  std::string plan_name;
  bool operator==(const Account&) const = default;
  static Expected<Account, std::string> deserialize(std::string_view json);
  // Pretty form, two-space indent, every field in declaration order.
  std::string to_pretty_json() const;
};

// Holds its account under the key "user", while Session uses "account", so the JSON of one does
// not decode as the other.
struct Resp {
  std::string token;
  Account user;
  bool operator==(const Resp&) const = default;
  static Expected<Resp, std::string> deserialize(std::string_view json);
};

// Both keys are required on reading, and to_pretty_json writes both, so its output has the shape
// deserialize expects.
struct Session {
  std::string token;
  Account account;
  bool operator==(const Session&) const = default;
  static Expected<Session, std::string> deserialize(std::string_view json);
  std::string to_pretty_json() const;
};

// None of its keys is required, so a user of this record must cope with an empty `urls` and empty
// credentials.
struct IceServerInfo {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServerInfo&) const = default;
  static Expected<IceServerInfo, std::string> deserialize(std::string_view json);
};

// The five strings are required keys; `p2p` and `ice_servers` are optional.
struct StreamInfo {
  std::string stream_id;
  std::string host_key;
  std::string invite_url;
  std::string livekit_url;
  std::string livekit_token;
  bool p2p = false;
  std::vector<IceServerInfo> ice_servers;
  bool operator==(const StreamInfo&) const = default;
  static Expected<StreamInfo, std::string> deserialize(std::string_view json);
};

// Carries the same two livekit keys as StreamInfo, both required, without the rest of that record.
struct HostToken {
  std::string livekit_url;
  std::string livekit_token;
  bool operator==(const HostToken&) const = default;
  static Expected<HostToken, std::string> deserialize(std::string_view json);
};

// Unknown stands for text the parser does not recognise, so a switch over either enum has to
// handle it.
enum class JoinRequestStatus { Pending, Approved, Rejected, Removed, Unknown };
enum class GuestPath { P2p, Server, Unknown };
JoinRequestStatus parse_join_request_status(std::string_view text);
GuestPath parse_guest_path(std::string_view text);

struct JoinRequest {
  std::string id;
  std::string name;
  // Starts as Unknown, so a request built by hand without a status does not pass for a pending
  // one.
  JoinRequestStatus status = JoinRequestStatus::Unknown;
  std::string created_at;
  // No value differs from GuestPath::Unknown: the latter means a path was given whose text was not
  // recognised.
  std::optional<GuestPath> path;
  // Has three states; test has_value() before reading it, since no value is not the same as false.
  std::optional<bool> online;
  bool operator==(const JoinRequest&) const = default;
  static Expected<JoinRequest, std::string> deserialize(std::string_view json);
};

struct RequestList {
  std::vector<JoinRequest> requests;
  bool operator==(const RequestList&) const = default;
  static Expected<RequestList, std::string> deserialize(std::string_view json);
};

struct Signal {
  std::string request_id;
  nlohmann::json data;  // the viewer's message, kept as parsed (null included)
  // `data` is compared as JSON values: key order in objects does not matter, and the numbers 1 and
  // 1.0 are equal.
  bool operator==(const Signal&) const = default;
  static Expected<Signal, std::string> deserialize(std::string_view json);
};

// A parsed record, distinct from StreamEvent::Ended in events.h, which has the same field but is
// an item of the event channel.
struct Ended {
  std::optional<std::string> reason;
  bool operator==(const Ended&) const = default;
  static Expected<Ended, std::string> deserialize(std::string_view json);
};

// `error` is an optional key, so a decoded body may still hold no text to show.
struct ApiErrorBody {
  std::string error;
  bool operator==(const ApiErrorBody&) const = default;
  static Expected<ApiErrorBody, std::string> deserialize(std::string_view json);
};

struct Body {
  std::string min_version;
  bool operator==(const Body&) const = default;
  static Expected<Body, std::string> deserialize(std::string_view json);
};

// Readers used for nested records (found by argument-dependent lookup from json_read).
void read_value(const json_read::Json& j, Account& out);
// These overloads must stay in the namespace of their record types, or argument-dependent lookup
// no longer finds them. A new record type used as a field needs one here too.
void read_value(const json_read::Json& j, Resp& out);
void read_value(const json_read::Json& j, Session& out);
void read_value(const json_read::Json& j, IceServerInfo& out);
void read_value(const json_read::Json& j, StreamInfo& out);
void read_value(const json_read::Json& j, HostToken& out);
// The enums have readers of their own, so JoinRequest can list `status` and `path` like any other
// field.
void read_value(const json_read::Json& j, JoinRequestStatus& out);
void read_value(const json_read::Json& j, GuestPath& out);
void read_value(const json_read::Json& j, JoinRequest& out);
void read_value(const json_read::Json& j, RequestList& out);
void read_value(const json_read::Json& j, Signal& out);
void read_value(const json_read::Json& j, Ended& out);
void read_value(const json_read::Json& j, ApiErrorBody& out);
void read_value(const json_read::Json& j, Body& out);

}  // namespace dc::backend
