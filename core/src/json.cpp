/*
 * Reads JSON text into Value trees and writes Values back out as compact or indented text. Parser
 * walks the text once with a single offset, recursing through parse_value for nested containers
 * and throwing ParseError with the failing offset. The two packed array forms become ordinary
 * Values only through their element methods, which at, dump_to, equality and the mutable as_array
 * all go through. Array nodes are shared between copies, and mutable access copies them first when
 * shared. Float text comes from std::to_chars in shortest form, which can be expanded to plain
 * decimals.
 */
#include "json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace orvel_core::json {

namespace {

// Reads element i as T and wraps it the way a single converted number would be: NaN or infinity
// becomes null, and a float keeps its f32 marking. Signed types widen to int64. Unsigned types go
// through the unsigned constructor, so a uint8 5 ends up in the signed integer form. The caller
// keeps i below the buffer's size.
template <typename T>
Value packed_element(const PackedNumbers& p, std::size_t i) {
  const T v = p.as<T>()[i];
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return Value();
    if constexpr (std::is_same_v<T, float>) {
      return Value::f32(v);
    } else {
      return Value(v);
    }
  } else if constexpr (std::is_signed_v<T>) {
    return Value(static_cast<int64_t>(v));
  } else {
    return Value(static_cast<uint64_t>(v));
  }
}

// Recursive-descent reader over a borrowed string_view, so the text must outlive the Parser. pos_
// is the one cursor that every method advances. Each parse_* method starts with pos_ on the
// value's first character and leaves it just past the value.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value parse_document() {
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    // Empty or whitespace-only text has already failed in parse_value; here text such as "1 2"
    // fails at offset 2.
    if (pos_ != s_.size()) fail("trailing characters");
    return v;
  }

 private:
  // parse_value fails for any value inside more than 512 containers, which bounds the recursion
  // depth.
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void fail(const char* what) const {
    // Messages read like "expected : at offset 7".
    throw ParseError(std::string(what) + " at offset " + std::to_string(pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Advances only on a full match; substr clips at the end of the text, so a short tail simply
  // compares unequal.
  bool consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  Value parse_value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    if (pos_ >= s_.size()) fail("unexpected end of input");
    const char c = s_[pos_];
    switch (c) {
      case 'n':
        if (consume("null")) return Value();
        break;
      case 't':
        if (consume("true")) return Value(true);
        break;
      case 'f':
        if (consume("false")) return Value(false);
        break;
      case '"':
        return Value(parse_string());
      case '[':
        return parse_array(depth);
      case '{':
        return parse_object(depth);
      default:
        // Numbers start with '-' or a digit; parse_number also accepts "-Infinity".
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        // Zarr v2 metadata written by Python may hold these bare words as fill values.
        if (consume("NaN")) return Value(std::nan(""));
        if (consume("Infinity")) return Value(HUGE_VAL);
        break;
    }
    // Reached for a word that began like null, true or false but did not match it, such as "nul",
    // and for any other character.
    fail("unexpected character");
  }

  // Scans the JSON number grammar only to find where the token ends and whether it has a fraction
  // or exponent. It then converts the whole slice with from_chars. Integers try int64 when
  // negative and uint64 otherwise, and fall back to double when they overflow.
  Value parse_number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (s_[pos_] == '-') {
      ++pos_;
      // After a minus sign the bare word Infinity is accepted as negative infinity.
      if (consume("Infinity")) return Value(-HUGE_VAL);
    }
    if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      fail("invalid number");
    }
    // A leading zero takes no further digits: for "012" the number ends after the 0, and the
    // caller then fails on the '1'.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      // A fraction needs at least one digit, so "1." fails.
      if (pos_ == digits) fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      // An exponent needs digits too, so "1e" and "1e+" fail.
      if (pos_ == digits) fail("invalid number");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (*first == '-') {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && p == last) return Value(v);
      } else {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        // Goes through the unsigned long long constructor, so values up to INT64_MAX land in the
        // int64 form and only larger ones in uint64.
        if (ec == std::errc() && p == last) return Value(static_cast<unsigned long long>(v));
      }
      // Integers beyond 64 bits read as floats.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // "1e400" gives +HUGE_VAL and "-1e400" gives -HUGE_VAL. "1e-400" is out of range only by
    // underflow: strtod returns 0 for it, so it reads as 0.0.
    if (ec == std::errc::result_out_of_range) {
      d = (*first == '-') ? -HUGE_VAL : HUGE_VAL;
      // from_chars reports underflow as out of range too.
      if (std::strtod(std::string(first, last).c_str(), nullptr) == 0.0) d = 0.0;
    } else if (ec != std::errc() || p != last) {
      fail("invalid number");
    }
    return Value(d);
  }

  // Reads exactly four hex digits of either case and advances pos_ by four; "00e9" gives 0xE9.
  unsigned parse_hex4() {
    if (pos_ + 4 > s_.size()) fail("invalid unicode escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("invalid unicode escape");
      }
    }
    return v;
  }

  // Encodes the code point in 1 to 4 UTF-8 bytes, chosen by its range. For example, 0xE9 becomes
  // 0xC3 (0xC0 | 0xE9 >> 6) then 0xA9 (0x80 | 0xE9 & 0x3F). The surrogate handling in parse_string
  // keeps cp at most 0x10FFFF.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Entered with pos_ on the opening quote and leaves it past the closing one. Bytes at or above
  // 0x20, other than quote and backslash, are copied unchanged. Escapes are decoded, and raw bytes
  // below 0x20 are rejected.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = parse_hex4();
          // A high surrogate must be followed at once by an escaped low surrogate, and the pair
          // combines into one code point. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (!consume("\\u")) fail("lone surrogate");
            const unsigned lo = parse_hex4();
            if (lo < 0xDC00 || lo >= 0xE000) fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            fail("lone surrogate");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape");
      }
    }
  }

  // Entered on '['; elements are parsed one level deeper.
  Value parse_array(int depth) {
    ++pos_;
    Array items;
    skip_ws();
    // Empty arrays are handled before the loop, so "[]" is valid. "[1,]" fails because after the
    // comma parse_value meets ']' as an unexpected character.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      skip_ws();
      items.push_back(parse_value(depth + 1));
      skip_ws();
      if (pos_ >= s_.size()) fail("unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Value(std::move(items));
      }
      fail("expected , or ]");
    }
  }

  // Members are appended in text order. A repeated key is kept as a second member, so find returns
  // the first one.
  Value parse_object(int depth) {
    ++pos_;
    Object members;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    while (true) {
      skip_ws();
      // Keys must be quoted strings; unquoted names and a trailing comma fail here.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected string key");
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("expected :");
      ++pos_;
      skip_ws();
      members.emplace_back(std::move(key), parse_value(depth + 1));
      skip_ws();
      if (pos_ >= s_.size()) fail("unterminated object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Value(std::move(members));
      }
      fail("expected , or }");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Dispatches on the stored type to packed_element; the trailing null is reached only for a type
// value outside the enumeration.
Value PackedNumbers::element(std::size_t i) const {
  switch (type) {
    case Type::Uint8: return packed_element<uint8_t>(*this, i);
    case Type::Uint16: return packed_element<uint16_t>(*this, i);
    case Type::Uint32: return packed_element<uint32_t>(*this, i);
    case Type::Uint64: return packed_element<uint64_t>(*this, i);
    case Type::Int8: return packed_element<int8_t>(*this, i);
    case Type::Int16: return packed_element<int16_t>(*this, i);
    case Type::Int32: return packed_element<int32_t>(*this, i);
    case Type::Int64: return packed_element<int64_t>(*this, i);
    case Type::Float32: return packed_element<float>(*this, i);
    case Type::Float64: return packed_element<double>(*this, i);
  }
  return Value();
}

// Rebuilds one member's Value from its 64 bits. Bool is any non-zero value, and Int and Float
// reinterpret the bits with bit_cast. UInt goes through the unsigned constructor, and String
// indexes the strings table.
Value PackedRecords::value_of(const Member& member) const {
  switch (member.kind) {
    case Kind::Null:
      return Value();
    case Kind::Bool:
      return Value(member.bits != 0);
    case Kind::Int:
      return Value(static_cast<long long>(std::bit_cast<int64_t>(member.bits)));
    case Kind::UInt:
      return Value(static_cast<unsigned long long>(member.bits));
    case Kind::Float:
      return Value(std::bit_cast<double>(member.bits));
    case Kind::String:
      return Value(strings[member.bits]);
  }
  return Value();
}

// Builds a fresh Object from members starts[index] up to starts[index + 1]; with starts {0, 2, 5},
// record 1 gets members 2, 3 and 4. index must be below size().
Value PackedRecords::element(std::size_t index) const {
  Object record;
  record.reserve(starts[index + 1] - starts[index]);
  for (uint32_t m = starts[index]; m < starts[index + 1]; ++m) {
    record.emplace_back(keys[members[m].key], value_of(members[m]));
  }
  return Value(std::move(record));
}

// Maps the variant index to Kind. Indexes 8 and 9, the two packed forms, report Array, so callers
// treat them as arrays.
Value::Kind Value::kind() const {
  switch (data_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2: return Kind::Int;
    case 3: return Kind::UInt;
    case 4: return Kind::Float;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    case 7: return Kind::Object;
    default: return Kind::Array;
  }
}

// Integers above 2^53 round to the nearest double; a non-number makes as_float throw
// std::bad_variant_access.
double Value::as_double() const {
  if (is_int()) return static_cast<double>(as_int());
  if (is_uint()) return static_cast<double>(as_uint());
  return as_float();
}

// Packed forms report their size without unpacking.
std::size_t Value::array_size() const {
  if (is_packed()) return as_packed().size;
  if (is_packed_records()) return as_packed_records().size();
  return std::get<SharedArray>(data_).items->size();
}

// Packed forms build the element on each call. The node form returns a copy of the stored Value,
// which shares any nested array nodes.
Value Value::at(std::size_t index) const {
  if (is_packed()) return as_packed().element(index);
  if (is_packed_records()) return as_packed_records().element(index);
  return std::get<SharedArray>(data_).items->at(index);
}

// Unpacks in place through the mutable overload, so later calls find the node form directly.
const Array& Value::as_array() const {
  if (is_packed() || is_packed_records()) {
    // Unpacking changes only the representation, never the elements.
    auto& self = const_cast<Value&>(*this);
    return self.as_array();
  }
  return *std::get<SharedArray>(data_).items;
}

// Replaces a packed form with a fresh node array, then makes the node array unique if other copies
// share it, so writes through the returned reference never show in those copies.
Array& Value::as_array() {
  if (is_packed()) {
    // Copied out first because assigning data_ destroys the object that as_packed refers to.
    const PackedNumbers packed = as_packed();
    Array items;
    items.reserve(packed.size);
    for (std::size_t i = 0; i < packed.size; ++i) items.push_back(packed.element(i));
    data_ = SharedArray{std::make_shared<Array>(std::move(items))};
  } else if (is_packed_records()) {
    // Holds its own shared_ptr so the records outlive the assignment to data_ below.
    const SharedRecords records = std::get<SharedRecords>(data_);
    Array items;
    items.reserve(records->size());
    for (std::size_t i = 0; i < records->size(); ++i) items.push_back(records->element(i));
    data_ = SharedArray{std::make_shared<Array>(std::move(items))};
  }
  auto& shared = std::get<SharedArray>(data_).items;
  // Copy-on-write: after Value b = a, the first mutable as_array on either one copies the vector.
  if (shared.use_count() > 1) shared = std::make_shared<Array>(*shared);
  return *shared;
}

// Linear scan in member order; the first member with the key wins.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// as_object throws std::bad_variant_access on a non-object. The returned reference points into the
// member vector, so the next push can invalidate it.
Value& Value::push(std::string key, Value value) {
  auto& members = as_object();
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

// to_chars without a format gives the shortest round-trip text, in plain or exponent notation,
// whichever is shorter; 64 bytes exceeds its longest output.
std::string format_shortest(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

std::string format_shortest(float v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

namespace {
// Expands the shortest scientific form ("d.ddde±x") into plain decimal text.
std::string expand_scientific(std::string_view sci) {
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  // Input is to_chars scientific output for a finite non-zero value, and digits collects the
  // mantissa without its point.
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exponent = 0;
  // A leading '+' is skipped because from_chars rejects it; a '-' is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // The value is 0.d1d2d3... * 10^(exponent + 1).
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  // With "1.5e-03", digits are "15" and point is -2, giving "0.0015". "1.234e+02" gives point 3
  // and "123.4". "1e+03" gives point 4, at least the 1 digit, and "1000".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

template <typename F>
std::string format_plain_impl(F v) {
  // Zero and non-finite values are handled here because expand_scientific needs a mantissa and an
  // exponent. Zero keeps its sign, so -0.0 gives "-0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return expand_scientific(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}
}  // namespace

std::string format_plain(double v) { return format_plain_impl(v); }
std::string format_plain(float v) { return format_plain_impl(v); }

// Escapes only quote, backslash and bytes below 0x20. Bytes 0x80 and above are copied as they are,
// so UTF-8 passes through.
void write_escaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need no escape are copied in one step.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending unescaped run before the escape; run then points just past the escaped
    // byte.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {
// Non-finite floats become null, so a NaN read from the bare word is written back as null. f32
// values are formatted at float precision: 0.1f gives "0.1" rather than "0.10000000149011612".
void dump_float(std::string& out, double v, bool single) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::string text = single ? format_shortest(static_cast<float>(v)) : format_shortest(v);
  // Keep floats recognisable as floats when read back.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}
}  // namespace

// Switches on the variant index in the same order as kind(). Packed forms are written element by
// element without unpacking, so their text matches the node form's.
void Value::dump_to(std::string& out) const {
  switch (data_.index()) {
    case 0: out += "null"; break;
    case 1: out += as_bool() ? "true" : "false"; break;
    case 2: out += std::to_string(as_int()); break;
    case 3: out += std::to_string(as_uint()); break;
    case 4: {
      const auto& f = std::get<FloatValue>(data_);
      dump_float(out, f.value, f.single);
      break;
    }
    case 5: write_escaped(out, as_string()); break;
    case 6: {
      out += '[';
      bool first = true;
      for (const auto& item : *std::get<SharedArray>(data_).items) {
        if (!first) out += ',';
        first = false;
        item.dump_to(out);
      }
      out += ']';
      break;
    }
    case 7: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : as_object()) {
        if (!first) out += ',';
        first = false;
        write_escaped(out, k);
        out += ':';
        v.dump_to(out);
      }
      out += '}';
      break;
    }
    case 8: {
      const auto& p = as_packed();
      out += '[';
      for (std::size_t i = 0; i < p.size; ++i) {
        if (i) out += ',';
        p.element(i).dump_to(out);
      }
      out += ']';
      break;
    }
    case 9: {
      const auto& r = as_packed_records();
      out += '[';
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) out += ',';
        r.element(i).dump_to(out);
      }
      out += ']';
      break;
    }
  }
}

namespace {
// Only non-empty arrays and objects get line breaks, each level indented two more spaces; scalars
// come from dump_to. [1] becomes "[\n  1\n]".
void dump_pretty_to(const Value& v, std::string& out, int depth) {
  const auto indent = [&](int d) { out.append(static_cast<std::size_t>(2 * d), ' '); };
  if (v.is_array()) {
    const std::size_t n = v.array_size();
    if (n == 0) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < n; ++i) {
      indent(depth + 1);
      // at(i) returns a copy; for packed arrays it builds each element on demand.
      dump_pretty_to(v.at(i), out, depth + 1);
      out += (i + 1 < n) ? ",\n" : "\n";
    }
    indent(depth);
    out += ']';
  } else if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      indent(depth + 1);
      write_escaped(out, members[i].first);
      out += ": ";
      dump_pretty_to(members[i].second, out, depth + 1);
      out += (i + 1 < members.size()) ? ",\n" : "\n";
    }
    indent(depth);
    out += '}';
  } else {
    v.dump_to(out);
  }
}
}  // namespace

std::string Value::dump_pretty() const {
  std::string out;
  dump_pretty_to(*this, out, 0);
  return out;
}

std::string Value::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

// Throws ParseError for malformed text, trailing characters and excessive nesting.
Value Value::parse(std::string_view text) { return Parser(text).parse_document(); }

// Arrays compare element by element across forms, so a packed array equals a node array with equal
// elements.
bool operator==(const Value& a, const Value& b) {
  if (a.is_array() && b.is_array()) {
    const std::size_t n = a.array_size();
    if (n != b.array_size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(a.at(i) == b.at(i))) return false;
    }
    return true;
  }
  if (a.is_integer() && b.is_integer()) {
    if (a.is_int() != b.is_int()) return false;  // the forms never overlap (see set_unsigned)
    return a.is_int() ? a.as_int() == b.as_int() : a.as_uint() == b.as_uint();
  }
  // Floats compare by value only and ignore the f32 marking; NaN never equals itself.
  if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
  // Mixed kinds, such as integer 1 and float 1.0, are unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::String: return a.as_string() == b.as_string();
    // Objects compare member by member in order, so the same members in another order differ.
    case Value::Kind::Object: return a.as_object() == b.as_object();
    default: return false;
  }
}

}  // namespace orvel_core::json
