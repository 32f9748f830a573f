// The engine's one JSON value type: layer parameters, Zarr metadata, written records.
//
// Objects keep their members in the given order (repeated keys are kept until a reader
// rejects them), integers and floats stay apart, and large numeric arrays converted from the
// host can be held packed (one typed buffer instead of one node per element).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel_core::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A numeric array held as one typed buffer. Its elements read as integer or float values;
// a non-finite float element reads as null, as it would have been converted one by one.
struct PackedNumbers {
  enum class Type : uint8_t { Uint8, Uint16, Uint32, Uint64, Int8, Int16, Int32, Int64, Float32, Float64 };
  Type type = Type::Float64;
  std::size_t size = 0;
  std::shared_ptr<const void> data;  // `size` elements of `type`, native byte order
  // When set, the std::vector of `type`'s element type whose elements `data` points at, so
  // that a column of the same type can share it instead of copying.
  std::shared_ptr<const void> vector = nullptr;

  template <typename T>
  const T* as() const {
    return static_cast<const T*>(data.get());
  }
  Value element(std::size_t index) const;
};

// A list of flat records (objects whose members are null, booleans, numbers or strings) held
// as tables instead of a node per record: the form long lists of records from the host take
// (path commands). Its elements read as the objects they stand for, members in order.
struct PackedRecords {
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String };
  struct Member {
    uint32_t key = 0;  // index into `keys`
    Kind kind = Kind::Null;
    // Bool: 0 or 1; Int: the int64_t's bits; UInt: the value; Float: the double's bits;
    // String: index into `strings`.
    uint64_t bits = 0;
  };
  std::vector<std::string> keys;     // distinct keys, in order of first use
  std::vector<std::string> strings;  // distinct string values, likewise
  std::vector<Member> members;       // every record's members, record after record
  std::vector<uint32_t> starts{0};   // record i holds members [starts[i], starts[i + 1])

  std::size_t size() const { return starts.size() - 1; }
  Value element(std::size_t index) const;
  Value value_of(const Member& member) const;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(static_cast<int64_t>(v)) {}
  Value(long v) : data_(static_cast<int64_t>(v)) {}
  Value(long long v) : data_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : data_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) { set_unsigned(v); }
  Value(unsigned long long v) { set_unsigned(v); }
  Value(double v) : data_(FloatValue{v, false}) {}
  // A float whose written form is the shortest text that reads back to the same f32.
  static Value f32(float v) { return Value(FloatValue{static_cast<double>(v), true}); }
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(SharedArray{std::make_shared<Array>(std::move(a))}) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(PackedNumbers p) : data_(std::make_shared<const PackedNumbers>(std::move(p))) {}
  Value(PackedRecords r) : data_(std::make_shared<const PackedRecords>(std::move(r))) {}

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_int() const { return std::holds_alternative<int64_t>(data_); }
  bool is_uint() const { return std::holds_alternative<uint64_t>(data_); }
  bool is_integer() const { return is_int() || is_uint(); }
  bool is_float() const { return std::holds_alternative<FloatValue>(data_); }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const {
    return std::holds_alternative<SharedArray>(data_) || is_packed() || is_packed_records();
  }
  // Packed numbers (see PackedNumbers).
  bool is_packed() const { return std::holds_alternative<SharedPacked>(data_); }
  bool is_packed_records() const { return std::holds_alternative<SharedRecords>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  uint64_t as_uint() const { return std::get<uint64_t>(data_); }
  double as_float() const { return std::get<FloatValue>(data_).value; }
  bool float_is_f32() const { return std::get<FloatValue>(data_).single; }
  // Any number as a double (integers converted to the nearest double).
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }

  // Arrays: the node form and both packed forms.
  std::size_t array_size() const;
  Value at(std::size_t index) const;  // a copy; cheap for scalars
  // The node form only (packed arrays are unpacked on first access; an array shared with
  // copies of this value is copied on mutable access).
  const Array& as_array() const;
  Array& as_array();
  const PackedNumbers& as_packed() const { return *std::get<SharedPacked>(data_); }
  const PackedRecords& as_packed_records() const { return *std::get<SharedRecords>(data_); }

  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }
  // First member with the given key, or nullptr (also for a value that is not an object).
  const Value* find(std::string_view key) const;
  // Appends a member (objects only); returns the new member's value.
  Value& push(std::string key, Value value);

  // Compact text: no spaces, members in order, non-finite floats as null.
  std::string dump() const;
  void dump_to(std::string& out) const;
  // Indented text: two spaces a level, ": " after keys, empty containers as [] and {}.
  std::string dump_pretty() const;

  // Parses JSON text. Throws ParseError.
  static Value parse(std::string_view text);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct FloatValue {
    double value;
    bool single;
  };
  // Copies of a value share its array nodes: a request's parameters pass through several
  // readers, and long lists (path commands) would otherwise be copied node by node each time.
  struct SharedArray {
    std::shared_ptr<Array> items;
  };
  // Held by pointer: the largest alternative inline would widen every value, and a request's
  // long lists of records are made of many small ones.
  using SharedPacked = std::shared_ptr<const PackedNumbers>;
  using SharedRecords = std::shared_ptr<const PackedRecords>;
  explicit Value(FloatValue f) : data_(f) {}
  void set_unsigned(unsigned long long v) {
    if (v <= static_cast<unsigned long long>(INT64_MAX)) {
      data_ = static_cast<int64_t>(v);
    } else {
      data_ = static_cast<uint64_t>(v);
    }
  }
  std::variant<std::monostate, bool, int64_t, uint64_t, FloatValue, std::string, SharedArray,
               Object, SharedPacked, SharedRecords>
      data_;
};

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shortest decimal text that reads back to the same double (or float); may use an exponent.
std::string format_shortest(double v);
std::string format_shortest(float v);
// Shortest decimal text that reads back to the same value, written without an exponent
// (1e300 is a 1 followed by 300 zeros, 1e-7 is 0.0000001). "NaN", "inf" and "-inf" otherwise.
std::string format_plain(double v);
std::string format_plain(float v);
// Appends `s` as a JSON string literal.
void write_escaped(std::string& out, std::string_view s);

}  // namespace orvel_core::json
