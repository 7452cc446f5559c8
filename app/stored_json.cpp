/*
 * Reads JSON text into a tree of values, converts those values to C++ types, and writes JSON back
 * as indented text. parse() runs a recursive-descent parser that keeps numbers as source text; the
 * as_ functions convert them later, when the wanted type is known. Record checks an object's keys
 * before its fields are read. Failures on the reading side throw Error with a line and column,
 * which each Value carries from the parser. Writer appends to one buffer and relies on call order:
 * key() comes before its member's value, and each begin call needs its matching end.
 */
#include "app/stored_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace dc::json {
namespace {

// Bounds the recursion of value(), array() and object(), so deeply nested input gives an error
// rather than exhausting the stack. 128 nested brackets are accepted and the 129th is refused.
constexpr int kMaxDepth = 128;

// A single-use cursor over the bytes. The index, line and column change only in advance(), which
// keeps error positions in step with the input. The text is viewed, not copied, so it must outlive
// the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Value document() {
    skip_ws();
    if (at_end()) error("EOF while parsing a value");
    Value v = value(0);
    skip_ws();
    if (!at_end()) {
      // Stepping over the offending byte first makes the column point at it: in "1 x" the error is
      // at column 3. Other errors about an unexpected byte do the same.
      advance();
      error("trailing characters");
    }
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // Callers check at_end() first. The column is the number of bytes consumed on the current line,
  // so a two-byte UTF-8 character adds two.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }
  Pos here() const { return Pos{line_, col_}; }
  [[noreturn]] void error(std::string_view what) const {
    throw Error(fmt::format("{} at line {} column {}", what, line_, col_));
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  // Matches the word without looking at what follows: for "nullx" it succeeds, and the caller then
  // rejects the "x".
  void literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) error("EOF while parsing a value");
      if (peek() != c) {
        advance();
        error("expected ident");
      }
      advance();
    }
  }

  // Chooses the kind from the first byte, so callers skip white space beforehand. depth is the
  // number of arrays and objects already open around this value.
  Value value(int depth) {
    if (at_end()) error("EOF while parsing a value");
    Value v;
    char c = peek();
    switch (c) {
      case 'n':
        literal("null");
        v.kind = Value::Kind::Null;
        break;
      case 't':
        literal("true");
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        break;
      case 'f':
        literal("false");
        v.kind = Value::Kind::Bool;
        break;
      case '"':
        v.kind = Value::Kind::String;
        v.text = string();
        break;
      case '[':
        if (depth >= kMaxDepth) error("recursion limit exceeded");
        v.kind = Value::Kind::Array;
        array(v, depth + 1);
        break;
      case '{':
        if (depth >= kMaxDepth) error("recursion limit exceeded");
        v.kind = Value::Kind::Object;
        object(v, depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Value::Kind::Number;
          v.text = number();
        } else {
          advance();
          error("expected value");
        }
    }
    // The position is taken after the value's last byte. In {"a": true} the boolean gets column
    // 10, and a later type error on it reports that column.
    v.pos = here();
    return v;
  }

  // Checks the grammar but returns the source text, so a large 64-bit integer is not rounded by
  // passing through a double.
  std::string number() {
    std::size_t start = i_;
    if (peek() == '-') advance();
    if (at_end()) error("EOF while parsing a value");
    // A leading zero must stand alone: for "01" this returns "0" and the caller rejects the "1".
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      advance();
      // At least one digit must follow the point, so "1." is refused; the exponent below has the
      // same rule.
      if (at_end() || peek() < '0' || peek() > '9') error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || peek() < '0' || peek() > '9') error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. The caller has
  // already consumed the backslash and the "u".
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) error("EOF while parsing a string");
      char c = peek();
      advance();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
      else error("invalid escape");
    }
    return v;
  }

  // Splits the code point into groups of six bits behind a lead byte that tells the length. For
  // example, 0x20AC becomes E2 82 AC. Surrogates must not arrive here; string() has rejected or
  // combined them.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the valid UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_len() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = b(0);
    std::size_t n;
    unsigned cp;
    // C0 and C1 are left out because they could only begin overlong two-byte forms, and lead bytes
    // above F4 would exceed 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // This must come before the loop, which would otherwise read past the end on a truncated
    // sequence.
    if (i_ + n > s_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Refuses what the lead byte alone cannot: overlong forms such as E0 80 80, values above
    // 0x10FFFF, and encoded surrogates such as ED A0 80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  }

  std::string string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) error("EOF while parsing a string");
      // The unsigned conversion matters where char is signed: bytes from 0x80 up would be negative
      // and be taken for control characters below.
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) {
        advance();
        error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (at_end()) error("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end() || peek() != '\\') error("unexpected end of hex escape");
              advance();
              if (at_end() || peek() != 'u') error("unexpected end of hex escape");
              advance();
              unsigned lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) error("lone leading surrogate in hex escape");
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default:
            error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(char(c));
        advance();
        continue;
      }
      std::size_t n = utf8_len();
      if (n == 0) error("invalid unicode code point");
      // Copy before advancing, since the slice starts at the cursor.
      out.append(s_.substr(i_, n));
      for (std::size_t k = 0; k < n; ++k) advance();
    }
  }

  // depth is already the level of the items. An empty array returns early, because the loop
  // expects a value at each turn.
  void array(Value& v, int depth) {
    advance();
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      return;
    }
    for (;;) {
      skip_ws();
      v.items.push_back(value(depth));
      skip_ws();
      if (at_end()) error("EOF while parsing a list");
      char c = peek();
      advance();
      if (c == ']') return;
      if (c != ',') error("expected `,` or `]`");
      skip_ws();
      // Checked here so that "[1,]" gets its own message; value() would otherwise report the
      // bracket as an unexpected value.
      if (!at_end() && peek() == ']') error("trailing comma");
    }
  }

  void object(Value& v, int depth) {
    advance();
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) error("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        error("key must be a string");
      }
      std::string key = string();
      skip_ws();
      if (at_end()) error("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        error("expected `:`");
      }
      advance();
      skip_ws();
      Value member = value(depth);
      // Members keep their input order, and repeated keys are kept too. Record refuses the repeats
      // among the names it knows.
      v.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (at_end()) error("EOF while parsing an object");
      char c = peek();
      advance();
      if (c == '}') return;
      if (c != ',') error("expected `,` or `}`");
      skip_ws();
      if (!at_end() && peek() == '}') error("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
  int col_ = 0;
};

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Kind::Number:
      if (v.text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", v.text);
      return fmt::format("integer `{}`", v.text);
    case Value::Kind::String: return fmt::format("string {}", quote(v.text));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  fail_at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Goes by spelling, not by value: "1e3" and "2.0" count as floating point and are refused by the
// integer readers.
bool is_integer_text(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

template <class U>
U unsigned_of(const Value& v, std::string_view name) {
  if (v.kind != Value::Kind::Number) invalid_type(v, name);
  if (!is_integer_text(v.text)) invalid_type(v, name);
  // from_chars takes no minus sign for unsigned types, so negatives are handled first. "-0" is
  // accepted as zero, and "-5" is reported as an invalid value rather than a wrong type.
  if (v.text[0] == '-') {
    if (v.text == "-0") return 0;
    fail_at(v, fmt::format("invalid value: integer `{}`, expected {}", v.text, name));
  }
  U out{};
  // A number too large for U fails here: 4294967296 is refused as u32 but accepted as u64.
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc{} || p != v.text.data() + v.text.size())
    fail_at(v, fmt::format("invalid value: integer `{}`, expected {}", v.text, name));
  return out;
}

}  // namespace

Value parse(std::string_view bytes) { return Parser(bytes).document(); }

void fail_at(const Value& v, const std::string& message) {
  throw Error(fmt::format("{} at line {} column {}", message, v.pos.line, v.pos.column));
}

std::string as_text(const Value& v) {
  if (v.kind != Value::Kind::String) invalid_type(v, "a string");
  return v.text;
}

bool as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) invalid_type(v, "a boolean");
  return v.boolean;
}

std::uint32_t as_u32(const Value& v) { return unsigned_of<std::uint32_t>(v, "u32"); }
std::uint64_t as_u64(const Value& v) { return unsigned_of<std::uint64_t>(v, "u64"); }

std::int64_t as_i64(const Value& v) {
  if (v.kind != Value::Kind::Number || !is_integer_text(v.text)) invalid_type(v, "i64");
  std::int64_t out{};
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc{} || p != v.text.data() + v.text.size())
    fail_at(v, fmt::format("invalid value: integer `{}`, expected i64", v.text));
  return out;
}

// Accepts integer spelling as well, so 800 reads as 800.0. The text goes through a double, where
// 1e39 still fits, and is then checked against the range of float.
float as_f32(const Value& v) {
  if (v.kind != Value::Kind::Number) invalid_type(v, "f32");
  double d = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    bool tiny = v.text.find("e-") != std::string::npos || v.text.find("E-") != std::string::npos;
    if (!tiny) fail_at(v, "number out of range");
    d = 0;
  } else if (ec != std::errc{}) {
    invalid_type(v, "f32");
  }
  // From half a step above the largest float on, the value would round to infinity.
  if (std::fabs(d) >= 0x1.ffffffp127) fail_at(v, "number out of range");
  return static_cast<float>(d);
}

// Unknown keys are ignored, even when repeated, while a repeated known key throws before any field
// is read. Only known names enter seen_, so has() is false for a name absent from the known list.
Record::Record(const Value& v, std::string_view name, std::initializer_list<std::string_view> known) : obj_(v) {
  if (v.kind != Value::Kind::Object) invalid_type(v, fmt::format("struct {}", name));
  for (const auto& [k, member] : v.members) {
    bool is_known = false;
    for (auto n : known) is_known = is_known || n == k;
    if (!is_known) continue;
    for (const auto& s : seen_)
      if (s == k) fail_at(member, fmt::format("duplicate field `{}`", k));
    seen_.push_back(k);
  }
}

bool Record::has(std::string_view key) const {
  for (const auto& s : seen_)
    if (s == key) return true;
  return false;
}

void Record::missing(std::string_view key) const { fail_at(obj_, fmt::format("missing field `{}`", key)); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Called once before each key and each value. A value right after its key needs no separator, so
// only the flag is cleared; at the top level nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().empty) out_.push_back(',');
    stack_.back().empty = false;
    newline();
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Level{true});
  return *this;
}

Writer& Writer::end_object() {
  bool empty = stack_.back().empty;
  // Popping before newline() indents the closing brace like the line that opened the object. An
  // object without members stays "{}" on one line.
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // The comma and indentation belong before the key; the flag set below then stops the value from
  // adding its own.
  before_value();
  out_ += quote(k);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += quote(s);
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::f32(float f) {
  // This must precede before_value(), because null() calls it too, and a second call after a key
  // would insert a comma between key and value.
  if (!std::isfinite(f)) return null();
  before_value();
  out_ += f32_text(f);
  return *this;
}

std::string f32_text(float f) {
  // The shortest digits that read back to the same value, laid out as plain decimals from 1e-6 up to
  // below 1e13 (whole numbers with ".0"), otherwise as d.ddde±x without padding of the exponent.
  std::string out = std::signbit(f) ? "-" : "";
  // Zero has no leading digit to place by exponent, so it is answered directly; negative zero
  // gives "-0.0".
  if (f == 0) return out + "0.0";
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that round-trip: 1280 gives
  // "1.28e+03". The code below splits that into the digits "128" and the exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view e = sci.substr(e_pos + 1);
  bool negative = e.front() == '-';
  // Parsing starts after the sign because from_chars does not accept a plus.
  std::from_chars(e.data() + 1, e.data() + e.size(), exp10);
  if (negative) exp10 = -exp10;
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |f| < 10^kk
  // The zeros needed after the digits to reach the units place; negative when some digits lie
  // behind the point. For 1280, kk is 4 and length is 3, so k is 1 and the result is "1280.0".
  const int k = kk - length;
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    // The point falls inside the digits: 59.94 has digits "5994" and kk 2, so two digits go before
    // it.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // For 0.05 the digit is "5" and kk is -1, so one zero is inserted after the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit goes before the point: 1.5e20 has kk 21 and prints as "1.5e20", and 1e-7 prints as
    // "1e-7" without a point.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace dc::json
