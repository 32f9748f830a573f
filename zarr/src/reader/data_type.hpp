// Element types of Zarr arrays, by their version 3 names and version 2 typestrings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reader/error.hpp"

namespace orvel_zarr::reader {

enum class DataTypeKind : uint8_t {
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  String,  // variable-length UTF-8 text
  // Recognised but not readable.
  Bool,
  Float16,
  Complex64,
  Complex128,
  Other,  // a version 2 typestring without a version 3 name (fixed-width text, dates, ...)
};

// Byte order of a version 2 typestring ('<', '>' or '|').
enum class ByteOrder : uint8_t { Little, Big, NotApplicable };

struct DataType {
  DataTypeKind kind = DataTypeKind::Uint8;
  std::string name;  // as written in the metadata (v3 name or v2 typestring)

  // Size of one element in bytes; 0 for variable-length text.
  std::size_t size() const;
  // The version 3 name ("uint8" ... "float64", "string", "bool", ...); absent for types that have
  // none.
  std::optional<std::string_view> v3_name() const;
  bool is_numeric() const { return kind <= DataTypeKind::Float64; }
  bool is_string() const { return kind == DataTypeKind::String; }
  // Readable element types: the ten numeric types and text.
  bool is_readable() const { return is_numeric() || is_string(); }
  // An error for reading elements of a type that is recognised but not supported.
  Error unreadable_error() const;

  friend bool operator==(const DataType& a, const DataType& b) { return a.kind == b.kind; }
};

// A version 3 "data_type" value (a name).
Result<DataType> parse_v3_data_type(std::string_view name);

// A version 2 "dtype" typestring and its byte order.
struct V2DataType {
  DataType data_type;
  ByteOrder byte_order = ByteOrder::NotApplicable;
};
Result<V2DataType> parse_v2_data_type(std::string_view typestring);

// The kind that a C++ element type reads as.
template <typename T>
struct ElementKind;
template <> struct ElementKind<uint8_t> { static constexpr DataTypeKind value = DataTypeKind::Uint8; };
template <> struct ElementKind<uint16_t> { static constexpr DataTypeKind value = DataTypeKind::Uint16; };
template <> struct ElementKind<uint32_t> { static constexpr DataTypeKind value = DataTypeKind::Uint32; };
template <> struct ElementKind<uint64_t> { static constexpr DataTypeKind value = DataTypeKind::Uint64; };
template <> struct ElementKind<int8_t> { static constexpr DataTypeKind value = DataTypeKind::Int8; };
template <> struct ElementKind<int16_t> { static constexpr DataTypeKind value = DataTypeKind::Int16; };
template <> struct ElementKind<int32_t> { static constexpr DataTypeKind value = DataTypeKind::Int32; };
template <> struct ElementKind<int64_t> { static constexpr DataTypeKind value = DataTypeKind::Int64; };
template <> struct ElementKind<float> { static constexpr DataTypeKind value = DataTypeKind::Float32; };
template <> struct ElementKind<double> { static constexpr DataTypeKind value = DataTypeKind::Float64; };
template <> struct ElementKind<std::string> { static constexpr DataTypeKind value = DataTypeKind::String; };

}  // namespace orvel_zarr::reader
