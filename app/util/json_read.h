// Strict reading of JSON records: exactly one value, no duplicate keys, unknown keys skipped,
// required keys checked after the object, wrong types fail at once.
#pragma once

#include "app/expected.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dc::json_read {

using Json = nlohmann::ordered_json;

// A decoding failure; its text names the offending key or the record ("struct Name").
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One JSON value with optional white space around it; a key twice in one object fails.
// The failure text never quotes the input.
Expected<Json, std::string> parse(std::string_view text);

std::string_view kind_name(const Json& j);
[[noreturn]] void fail_type(const Json& j, std::string_view expected);

// Value readers; each throws DecodeError.
void read_value(const Json& j, std::string& out);
void read_value(const Json& j, std::int64_t& out);
void read_value(const Json& j, std::uint32_t& out);  // non-negative integer within 32 bits
void read_value(const Json& j, std::uint64_t& out);  // non-negative integer within 64 bits
void read_value(const Json& j, bool& out);
void read_value(const Json& j, nlohmann::json& out);  // any JSON value, null included

template <class T>
void read_value(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  read_value(j, v);
  out = std::move(v);
}

template <class T>
void read_value(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) fail_type(j, "a sequence");
  std::vector<T> v;
  v.reserve(j.size());
  size_t i = 0;
  for (const auto& e : j) {
    T x{};
    try {
      read_value(e, x);
    } catch (const DecodeError& err) {
      throw DecodeError("[" + std::to_string(i) + "]" + (err.what()[0] == '[' || err.what()[0] == '.' ? "" : ": ") + err.what());
    }
    v.push_back(std::move(x));
    ++i;
  }
  out = std::move(v);
}

// The members of one record, read in document order.
class Fields {
 public:
  Fields(const Json& j, std::string_view record);

  template <class T>
  Fields& required(const char* key, T& out) {
    add(key, true, [&out](const Json& v) { read_value(v, out); });
    return *this;
  }
  // Keeps out's current value when the key is absent.
  template <class T>
  Fields& optional(const char* key, T& out) {
    add(key, false, [&out](const Json& v) { read_value(v, out); });
    return *this;
  }
  // Reads the members, then checks the required keys in declaration order.
  void read();

 private:
  struct Field {
    const char* key;
    bool required;
    std::function<void(const Json&)> reader;
    bool seen = false;
  };
  void add(const char* key, bool required, std::function<void(const Json&)> reader);
  const Json& j_;
  std::vector<Field> fields_;
};

// Parses the text and reads it with read_value(const Json&, T&).
template <class T>
Expected<T, std::string> decode(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  try {
    T v{};
    read_value(*parsed, v);
    return v;
  } catch (const DecodeError& e) {
    std::string what = e.what();
    if (!what.empty() && what[0] == '.') what.erase(0, 1);
    return unexpected(std::move(what));
  }
}

}  // namespace dc::json_read
