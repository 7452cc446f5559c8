// Strict JSON reading (positions, exact integer widths, duplicate keys) and the pretty layout of the stored files.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dc::json {

// A reading fault; the text ends with "at line L column C" where a position is known.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Pos {
  int line = 1;
  int column = 0;
};

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  Pos pos;      // where the value ends being read (after its last character)
  bool boolean = false;
  std::string text;  // the string's value, or the number as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Exactly one JSON value; only white space may follow it. Throws Error.
Value parse(std::string_view bytes);

// Typed reading of a parsed value; each throws Error naming the expectation and the position.
std::string as_text(const Value& v);
bool as_bool(const Value& v);
std::uint32_t as_u32(const Value& v);
std::uint64_t as_u64(const Value& v);
std::int64_t as_i64(const Value& v);
float as_f32(const Value& v);

// Walks the members of a record object in their order; `name` is the record's name ("Settings").
// Throws when `v` is not an object or a known key repeats.
class Record {
 public:
  Record(const Value& v, std::string_view name, std::initializer_list<std::string_view> known);
  const std::vector<std::pair<std::string, Value>>& members() const { return obj_.members; }
  bool has(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;

 private:
  const Value& obj_;
  std::vector<std::string> seen_;
};

[[noreturn]] void fail_at(const Value& v, const std::string& message);

// Pretty writer: two spaces per level, "key": value, closing bracket on its own line, no final line break.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  // Shortest text that reads back to the same 32-bit value, whole numbers with ".0"; non-finite as null.
  Writer& f32(float f);
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void newline();
  std::string out_;
  struct Level {
    bool object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

std::string quote(std::string_view s);
// The text Writer::f32 writes for a finite value.
std::string f32_text(float f);

}  // namespace dc::json
