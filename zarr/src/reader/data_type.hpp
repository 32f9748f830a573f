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
#define ORVEL_ZARR_ELEMENT_KIND(T, K)                  \
  template <>                                          \
  struct ElementKind<T> {                              \
    static constexpr DataTypeKind value = DataTypeKind::K; \
  };
ORVEL_ZARR_ELEMENT_KIND(uint8_t, Uint8)
ORVEL_ZARR_ELEMENT_KIND(uint16_t, Uint16)
ORVEL_ZARR_ELEMENT_KIND(uint32_t, Uint32)
ORVEL_ZARR_ELEMENT_KIND(uint64_t, Uint64)
ORVEL_ZARR_ELEMENT_KIND(int8_t, Int8)
ORVEL_ZARR_ELEMENT_KIND(int16_t, Int16)
ORVEL_ZARR_ELEMENT_KIND(int32_t, Int32)
ORVEL_ZARR_ELEMENT_KIND(int64_t, Int64)
ORVEL_ZARR_ELEMENT_KIND(float, Float32)
ORVEL_ZARR_ELEMENT_KIND(double, Float64)
ORVEL_ZARR_ELEMENT_KIND(std::string, String)
#undef ORVEL_ZARR_ELEMENT_KIND

}  // namespace orvel_zarr::reader
