// Reading typed records from JSON values, and writing them back.
//
// A record is declared once as a field table; reading (object by field name, or array in
// declaration order), defaults, and the exact failure messages follow from it:
//
//   struct MarginParams { std::optional<float> margin_left, margin_right, ...; };
//   template <> struct orvel_core::reader::Record<MarginParams> {
//     static constexpr std::string_view name = "MarginParams";
//     static constexpr bool defaults = false;  // true: missing fields come from MarginParams{}
//     static constexpr auto fields = std::make_tuple(
//         reader::field("margin_left", &MarginParams::margin_left), ...);
//   };
//
// Choices (`Choice<T>`: names without content) and adjacently tagged records (`Tagged<T>`:
// a tag key naming the variant and a content key) are declared the same way. `read<T>` throws
// `ReadError` with one message; `read_or_fault<T>` ends the request with the reading fault.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fault.hpp"
#include "json.hpp"

namespace orvel_core::reader {

class ReadError : public std::exception {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A debug-quoted text: "abc" with quotes and backslashes escaped, control characters as
// \n, \t, \r, \0 or \u{..}.
std::string debug_quoted(std::string_view s);
// How a failure message prints the value that was found ("integer `5`", "map", ...).
std::string describe(const json::Value& value);
// The declared names of a choice as the undeclared-variant message lists them.
std::string expected_names(const std::string_view* names, std::size_t count);

[[noreturn]] void missing_field(std::string_view field);
[[noreturn]] void duplicate_field(std::string_view field);
[[noreturn]] void invalid_type(const json::Value& found, std::string_view expected);
[[noreturn]] void invalid_type_text(std::string_view found, std::string_view expected);
[[noreturn]] void invalid_value(const json::Value& found, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void unknown_variant(std::string_view name, const std::string_view* names,
                                  std::size_t count);
// View geometry (margins, bounds, camera and model matrices) must be finite once narrowed to
// f32; a non-finite value fails naming the field (an empty field: the enclosing field is named
// by `read_field`).
void check_finite_geometry(float value, std::string_view field);

namespace detail {

// Content that came before its tag is held and read later; an over-long array inside it is
// reported against the number of elements read ("expected N elements in sequence").
inline thread_local int g_buffered_content_depth = 0;

[[noreturn]] inline void too_many_elements(std::size_t length, std::size_t read_count) {
  if (g_buffered_content_depth > 0) {
    invalid_length(length, std::to_string(read_count) + " elements in sequence");
  }
  invalid_length(length, "fewer elements in array");
}

struct BufferedContent {
  BufferedContent() { ++g_buffered_content_depth; }
  ~BufferedContent() { --g_buffered_content_depth; }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Declarations that record types specialise.

template <typename T>
struct Record;  // name, defaults, fields
template <typename T>
struct Choice;  // variants: array of {name, value}
template <typename T>
struct Tagged;  // name, tag, content, variants, read_content, write_content

enum class FieldDefault : uint8_t {
  None,    // required unless the record gives defaults (optional types are absent when missing)
  Record,  // missing: the value of the default-constructed record
};

template <typename T, typename M>
struct Field {
  std::string_view name;
  M T::*member;
  FieldDefault default_kind;
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return Field<T, M>{name, member, FieldDefault::None};
}
template <typename T, typename M>
constexpr Field<T, M> field_with_default(std::string_view name, M T::*member) {
  return Field<T, M>{name, member, FieldDefault::Record};
}

template <typename T>
struct Reader;  // read(const json::Value&) / write(const T&); specialised below

template <typename T>
T read(const json::Value& value) {
  return Reader<T>::read(value);
}

template <typename T>
json::Value write(const T& value) {
  return Reader<T>::write(value);
}

// Compact JSON text of a record: members in declaration order, absent optionals as null.
template <typename T>
std::string write_text(const T& value) {
  return write(value).dump();
}

// Reads a record that had to be readable: a failure ends the request with the reading fault.
template <typename T>
T read_or_fault(const json::Value& value) {
  try {
    return read<T>(value);
  } catch (const ReadError& e) {
    unwrap_failed(e.message());
  }
}

// ---------------------------------------------------------------------------------------------
// Scalars.

template <>
struct Reader<bool> {
  static bool read(const json::Value& v) {
    if (!v.is_bool()) invalid_type(v, "a boolean");
    return v.as_bool();
  }
  static json::Value write(bool b) { return json::Value(b); }
};

template <typename I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, int8_t>) return "i8";
  if constexpr (std::is_same_v<I, int16_t>) return "i16";
  if constexpr (std::is_same_v<I, int32_t>) return "i32";
  if constexpr (std::is_same_v<I, int64_t>) return "i64";
  return "integer";
}

template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Reader<I> {
  static I read(const json::Value& v) {
    if (v.is_int()) {
      const int64_t x = v.as_int();
      if constexpr (std::is_signed_v<I>) {
        if (x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max()) {
          return static_cast<I>(x);
        }
      } else {
        if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<I>::max()) {
          return static_cast<I>(x);
        }
      }
      invalid_value(v, integer_name<I>());
    }
    if (v.is_uint()) {
      const uint64_t x = v.as_uint();
      if (x <= static_cast<uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(x);
      invalid_value(v, integer_name<I>());
    }
    invalid_type(v, integer_name<I>());
  }
  static json::Value write(I x) {
    if constexpr (std::is_signed_v<I>) {
      return json::Value(static_cast<long long>(x));
    } else {
      return json::Value(static_cast<unsigned long long>(x));
    }
  }
};

template <>
struct Reader<float> {
  static float read(const json::Value& v) {
    if (!v.is_number()) invalid_type(v, "f32");
    return static_cast<float>(v.as_double());
  }
  static json::Value write(float x) { return json::Value::f32(x); }
};

template <>
struct Reader<double> {
  static double read(const json::Value& v) {
    if (!v.is_number()) invalid_type(v, "f64");
    return v.as_double();
  }
  static json::Value write(double x) { return json::Value(x); }
};

template <>
struct Reader<std::string> {
  static std::string read(const json::Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.as_string();
  }
  static json::Value write(const std::string& s) { return json::Value(s); }
};

// Any JSON value, kept as it is.
template <>
struct Reader<json::Value> {
  static json::Value read(const json::Value& v) { return v; }
  static json::Value write(const json::Value& v) { return v; }
};

// ---------------------------------------------------------------------------------------------
// Containers.

template <typename T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return Reader<T>::read(v);
  }
  static json::Value write(const std::optional<T>& x) {
    if (!x) return json::Value();
    return Reader<T>::write(*x);
  }
};

template <typename T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const json::Value& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    const std::size_t n = v.array_size();
    std::vector<T> out;
    out.reserve(n);
    if (v.is_packed() || v.is_packed_records()) {
      // One element at a time, never the whole list unpacked.
      for (std::size_t i = 0; i < n; ++i) out.push_back(Reader<T>::read(v.at(i)));
    } else {
      for (const auto& item : v.as_array()) out.push_back(Reader<T>::read(item));
    }
    return out;
  }
  static json::Value write(const std::vector<T>& xs) {
    json::Array out;
    out.reserve(xs.size());
    for (const auto& x : xs) out.push_back(Reader<T>::write(x));
    return json::Value(std::move(out));
  }
};

template <typename A, typename B>
struct Reader<std::pair<A, B>> {
  static std::pair<A, B> read(const json::Value& v) {
    if (!v.is_array()) invalid_type(v, "a tuple of size 2");
    const std::size_t n = v.array_size();
    if (n < 2) invalid_length(n, "a tuple of size 2");
    if (n > 2) detail::too_many_elements(n, 2);
    return {Reader<A>::read(v.at(0)), Reader<B>::read(v.at(1))};
  }
  static json::Value write(const std::pair<A, B>& p) {
    return json::Value(json::Array{Reader<A>::write(p.first), Reader<B>::write(p.second)});
  }
};

// A fixed-length array ([u8; 3] colours, 16-number matrices).
template <typename T, std::size_t N>
struct Reader<std::array<T, N>> {
  static std::string expected() {
    return N == 1 ? "an array of length 1" : "an array of length " + std::to_string(N);
  }
  static std::array<T, N> read(const json::Value& v) {
    if (!v.is_array()) invalid_type(v, expected());
    const std::size_t n = v.array_size();
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= n) invalid_length(i, expected());
      out[i] = Reader<T>::read(v.at(i));
      // A 4x4 matrix places the view (camera, model matrix).
      if constexpr (std::is_same_v<T, float> && N == 16) check_finite_geometry(out[i], {});
    }
    if (n > N) detail::too_many_elements(n, N);
    return out;
  }
  static json::Value write(const std::array<T, N>& xs) {
    json::Array out;
    for (const auto& x : xs) out.push_back(Reader<T>::write(x));
    return json::Value(std::move(out));
  }
};

// A map from text to values; written in the map's order.
template <typename T>
struct Reader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const json::Value& v) {
    if (!v.is_object()) invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [k, item] : v.as_object()) out.insert_or_assign(k, Reader<T>::read(item));
    return out;
  }
  static json::Value write(const std::map<std::string, T>& m) {
    json::Object out;
    for (const auto& [k, x] : m) out.emplace_back(k, Reader<T>::write(x));
    return json::Value(std::move(out));
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename Tuple, typename F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  std::apply([&](const auto&... fs) {
    std::size_t i = 0;
    (f(fs, i++), ...);
  }, t);
}

template <typename T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <typename T>
constexpr bool record_defaults() {
  if constexpr (requires { Record<T>::defaults; }) {
    return Record<T>::defaults;
  } else {
    return false;
  }
}

std::string sequence_text(std::string_view struct_text, std::size_t fields);

// Host floats that are NaN or infinite arrive as null; a float field or column that meets such
// a null says which field it was.
std::string with_null_float_hint(const std::string& message, std::string_view field);

// Records whose float fields are view geometry (margins, bounds) declare
// `static constexpr bool finite_floats = true;`.
template <typename T>
constexpr bool finite_floats() {
  if constexpr (requires { Record<T>::finite_floats; }) {
    return Record<T>::finite_floats;
  } else {
    return false;
  }
}

template <typename T, typename M>
void check_finite_field(const M& value, std::string_view field) {
  if constexpr (finite_floats<T>() && std::is_same_v<M, float>) {
    check_finite_geometry(value, field);
  } else if constexpr (finite_floats<T>() && std::is_same_v<M, std::optional<float>>) {
    if (value) check_finite_geometry(*value, field);
  }
}

template <typename M>
M read_field(const json::Value& value, std::string_view field) {
  try {
    return Reader<M>::read(value);
  } catch (const ReadError& e) {
    throw ReadError(with_null_float_hint(e.message(), field));
  }
}

}  // namespace detail

// Reads a record from an object or an array. `struct_text` is the expectation text ("struct X"
// or "struct variant X::Y"); the array form's text adds " with N elements".
template <typename T>
T read_record(const json::Value& v, std::string_view struct_text) {
  constexpr std::size_t n = detail::field_count<T>();
  constexpr bool defaults = detail::record_defaults<T>();
  T out{};
  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (const auto& [key, item] : v.as_object()) {
      detail::for_each_field(Record<T>::fields, [&](const auto& f, std::size_t i) {
        if (f.name != key) return;
        if (seen[i]) duplicate_field(f.name);
        seen[i] = true;
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        out.*(f.member) = detail::read_field<M>(item, f.name);
        detail::check_finite_field<T>(out.*(f.member), f.name);
      });
    }
    detail::for_each_field(Record<T>::fields, [&](const auto& f, std::size_t i) {
      if (seen[i]) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (defaults || f.default_kind == FieldDefault::Record) return;  // keeps T{}'s value
      if constexpr (detail::IsOptional<M>::value) {
        out.*(f.member) = std::nullopt;
      } else {
        missing_field(f.name);
      }
    });
    return out;
  }
  if (v.is_array()) {
    const std::size_t len = v.array_size();
    detail::for_each_field(Record<T>::fields, [&](const auto& f, std::size_t i) {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (i < len) {
        out.*(f.member) = detail::read_field<M>(v.at(i), f.name);
        detail::check_finite_field<T>(out.*(f.member), f.name);
      } else if (!(defaults || f.default_kind == FieldDefault::Record)) {
        invalid_length(i, detail::sequence_text(struct_text, n));
      }
    });
    if (len > n) detail::too_many_elements(len, n);
    return out;
  }
  invalid_type(v, struct_text);
}

template <typename T>
json::Value write_record(const T& x) {
  json::Object out;
  detail::for_each_field(Record<T>::fields, [&](const auto& f, std::size_t) {
    using M = std::remove_cvref_t<decltype(x.*(f.member))>;
    out.emplace_back(std::string(f.name), Reader<M>::write(x.*(f.member)));
  });
  return json::Value(std::move(out));
}

template <typename T>
  requires requires { Record<T>::fields; }
struct Reader<T> {
  static T read(const json::Value& v) {
    return read_record<T>(v, "struct " + std::string(Record<T>::name));
  }
  static json::Value write(const T& x) { return write_record(x); }
};

// ---------------------------------------------------------------------------------------------
// Choices: a declared set of names without content.

template <typename T>
std::array<std::string_view, std::tuple_size_v<decltype(Choice<T>::variants)>> choice_names() {
  std::array<std::string_view, std::tuple_size_v<decltype(Choice<T>::variants)>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = Choice<T>::variants[i].first;
  return names;
}

// The variant of a name, or the undeclared-variant failure.
template <typename T>
T choice_from_name(std::string_view name) {
  for (const auto& [n, value] : Choice<T>::variants) {
    if (n == name) return value;
  }
  const auto names = choice_names<T>();
  unknown_variant(name, names.data(), names.size());
}

template <typename T>
std::string_view choice_name(T value) {
  for (const auto& [n, v] : Choice<T>::variants) {
    if (v == value) return n;
  }
  return {};
}

template <typename T>
  requires requires { Choice<T>::variants; }
struct Reader<T> {
  static T read(const json::Value& v) {
    if (v.is_string()) return choice_from_name<T>(v.as_string());
    if (v.is_object()) {
      const auto& members = v.as_object();
      if (members.size() != 1) invalid_value(v, "map with a single key");
      const T value = choice_from_name<T>(members[0].first);
      if (!members[0].second.is_null()) invalid_type(members[0].second, "unit");
      return value;
    }
    invalid_type(v, "string or map");
  }
  static json::Value write(T value) { return json::Value(std::string(choice_name(value))); }
};

// ---------------------------------------------------------------------------------------------
// Adjacently tagged records: {tag: variant name, content: the variant's value} in either order,
// or [variant name, content].
//
//   template <> struct Tagged<ColorMode> {
//     static constexpr std::string_view name = "ColorMode", tag = "color_mode",
//                                       content = "color_params";
//     static constexpr std::array<std::string_view, K> variants = {...};
//     static ColorMode read_content(std::size_t variant, const json::Value& content);
//     static std::pair<std::size_t, json::Value> write_content(const ColorMode&);
//   };
//
// For a std::variant whose alternatives follow the variant order, `read_alternative` and
// `write_alternative` do both.

template <typename V, std::size_t I = 0>
V read_alternative(std::size_t index, const json::Value& content) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      return V(std::in_place_index<I>, read<std::variant_alternative_t<I, V>>(content));
    }
    return read_alternative<V, I + 1>(index, content);
  } else {
    fault("variant index out of range");
  }
}

template <typename V>
std::pair<std::size_t, json::Value> write_alternative(const V& v) {
  return std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        return std::pair<std::size_t, json::Value>(v.index(), write<A>(alt));
      },
      v);
}

template <typename T>
  requires requires { Tagged<T>::tag; }
struct Reader<T> {
  using Traits = Tagged<T>;

  static std::string enum_text() { return "adjacently tagged enum " + std::string(Traits::name); }

  static std::size_t variant_index(const json::Value& name_value, bool sequence_form) {
    if (sequence_form && !name_value.is_string()) invalid_type(name_value, "variant identifier");
    std::string_view name;
    if (name_value.is_string()) {
      name = name_value.as_string();
    } else if (name_value.is_object()) {
      const auto& members = name_value.as_object();
      if (members.size() != 1) invalid_value(name_value, "map with a single key");
      if (!members[0].second.is_null()) invalid_type(members[0].second, "unit");
      name = members[0].first;
    } else {
      invalid_type(name_value, "string or map");
    }
    for (std::size_t i = 0; i < Traits::variants.size(); ++i) {
      if (Traits::variants[i] == name) return i;
    }
    unknown_variant(name, Traits::variants.data(), Traits::variants.size());
  }

  static T read(const json::Value& v) {
    if (v.is_object()) {
      std::optional<std::size_t> variant;
      const json::Value* content = nullptr;
      bool content_first = false;
      for (const auto& [key, item] : v.as_object()) {
        if (key == Traits::tag) {
          if (variant) duplicate_field(Traits::tag);
          variant = variant_index(item, false);
        } else if (key == Traits::content) {
          if (content) duplicate_field(Traits::content);
          content = &item;
          content_first = !variant.has_value();
        }
      }
      if (!variant) missing_field(Traits::tag);
      if (!content) missing_field(Traits::content);
      if (content_first) {
        detail::BufferedContent buffered;
        return Traits::read_content(*variant, *content);
      }
      return Traits::read_content(*variant, *content);
    }
    if (v.is_array()) {
      const std::size_t n = v.array_size();
      if (n == 0) invalid_length(0, enum_text());
      const std::size_t variant = variant_index(v.at(0), true);
      if (n == 1) invalid_length(1, enum_text());
      if (n > 2) invalid_length(n, "fewer elements in array");
      return Traits::read_content(variant, v.at(1));
    }
    invalid_type(v, enum_text());
  }

  static json::Value write(const T& x) {
    auto [variant, content] = Traits::write_content(x);
    json::Object out;
    out.emplace_back(std::string(Traits::tag), json::Value(std::string(Traits::variants[variant])));
    out.emplace_back(std::string(Traits::content), std::move(content));
    return json::Value(std::move(out));
  }
};

}  // namespace orvel_core::reader
