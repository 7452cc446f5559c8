/*
 * Turns JSON text into an ordered value tree, then moves members of that tree into typed
 * variables, refusing any mismatch. parse drives the library's parser with a callback that watches
 * nesting and repeated keys, and reports failure as a returned value, whereas the readers and
 * Fields throw DecodeError. A record registers its keys with Fields and then calls read, which
 * hands each matching member to its reader. As an error passes outward, each Fields level puts its
 * key in front, so the final text holds the path.
 */
#include "app/util/json_read.h"

#include <limits>
#include <set>

namespace dc::json_read {

namespace {
struct Duplicate {
  std::string key;
};
struct TooDeep {};

// Deeper values would be copied and written by recursion.
constexpr int kMaxDepth = 128;
}  // namespace

Expected<Json, std::string> parse(std::string_view text) {
  // The reader would skip a byte-order mark; only white space may stand before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return unexpected(std::string("expected value at line 1 column 1"));
  // One key set per open object, innermost last. Arrays push nothing, because a key event belongs
  // to the innermost open object. `{"a":{"a":1}}` passes since the inner object has its own set;
  // `{"a":1,"a":2}` throws.
  std::vector<std::set<std::string>> open;
  int depth = 0;
  auto callback = [&open, &depth](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
        // Objects and arrays share this counter, so 128 nested levels pass and the 129th throws,
        // whatever their mix.
        if (++depth > kMaxDepth) throw TooDeep{};
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        --depth;
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::array_start:
        if (++depth > kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key:
        // Throwing is what stops the parse: returning false would merely drop the member and carry
        // on.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) throw Duplicate{parsed.get<std::string>()};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // The last two arguments make syntax errors throw, so they reach the handlers below, and make
    // comments in the text an error.
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const Duplicate& d) {
    return unexpected("duplicate field `" + d.key + "`");
  } catch (const TooDeep&) {
    return unexpected(std::string("recursion limit exceeded"));
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // The reader's text may quote the input ("last read: '…'", "number overflow parsing '…'"); the input
    // can hold secrets.
    for (std::string_view quoting : {"; last read", " parsing '"}) {
      if (auto p = what.find(quoting); p != std::string::npos) what.erase(p);
    }
    return unexpected(std::move(what));
  }
}

std::string_view kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "value";
  }
}

void fail_type(const Json& j, std::string_view expected) {
  throw DecodeError("invalid type: " + std::string(kind_name(j)) + ", expected " + std::string(expected));
}

void read_value(const Json& j, std::string& out) {
  if (!j.is_string()) fail_type(j, "a string");
  out = j.get_ref<const std::string&>();
}

void read_value(const Json& j, std::int64_t& out) {
  // The library's is_number_integer also holds for unsigned numbers, so the second test singles
  // out signed storage, which the parser uses for negative numbers.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
  } else if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    // Checked before the cast: 9223372036854775807 passes, 9223372036854775808 throws.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw DecodeError("invalid value: integer out of range, expected i64");
    out = static_cast<std::int64_t>(u);
  } else {
    fail_type(j, "i64");
  }
}

void read_value(const Json& j, std::uint64_t& out) {
  if (j.is_number_unsigned()) {
    out = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    // A negative number such as -1 lands here and gets a range error; 1.0 is stored as floating
    // point and gets a type error instead.
    throw DecodeError("invalid value: integer out of range, expected u64");
  } else {
    fail_type(j, "u64");
  }
}

void read_value(const Json& j, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (j.is_number_integer() && !j.is_number_unsigned()) throw DecodeError("invalid value: integer out of range, expected u32");
  if (!j.is_number_unsigned()) fail_type(j, "u32");
  v = j.get<std::uint64_t>();
  if (v > 0xFFFFFFFFull) throw DecodeError("invalid value: integer out of range, expected u32");
  out = static_cast<std::uint32_t>(v);
}

void read_value(const Json& j, bool& out) {
  if (!j.is_boolean()) fail_type(j, "a boolean");
  out = j.get<bool>();
}

// Converts from the insertion-ordered type to the key-sorted one, so the member order of the
// document is lost.
void read_value(const Json& j, nlohmann::json& out) { out = nlohmann::json(j); }

// Keeps a reference to j, and the registered readers keep references to the caller's variables, so
// all of them must outlive the call to read.
Fields::Fields(const Json& j, std::string_view record) : j_(j) {
  if (!j.is_object()) fail_type(j, "struct " + std::string(record));
}

void Fields::add(const char* key, bool required, std::function<void(const Json&)> reader) {
  fields_.push_back(Field{key, required, std::move(reader)});
}

void Fields::read() {
  // The outer loop follows the document, so of several bad members the first one in the text is
  // reported. An unknown key matches no field and is skipped.
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    for (auto& f : fields_) {
      if (it.key() != f.key) continue;
      f.seen = true;
      try {
        f.reader(it.value());
      } catch (const DecodeError& e) {
        std::string inner = e.what();
        // A text that already starts with a path part is joined directly: ".b: invalid type" under
        // key a becomes ".a.b: invalid type", and "[2]: invalid type" becomes ".a[2]: invalid
        // type". Other texts get ": " first.
        bool nested = !inner.empty() && (inner[0] == '.' || inner[0] == '[');
        throw DecodeError("." + std::string(f.key) + (nested ? "" : ": ") + inner);
      }
      break;
    }
  }
  for (const auto& f : fields_) {
    if (f.required && !f.seen) throw DecodeError("missing field `" + std::string(f.key) + "`");
  }
}

}  // namespace dc::json_read
