// The engine's one column type: a flat, immutable, shared array of one of ten element types,
// and the data-texture convention by which columns reach the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "reader.hpp"

namespace orvel_core::numeric_data {

// Element types, numbered in this order wherever per-type code is enumerated.
enum class DType : uint8_t {
  Uint8 = 0,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
};
inline constexpr std::size_t kDTypeCount = 10;

template <typename T>
constexpr DType dtype_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return DType::Uint8;
  if constexpr (std::is_same_v<T, uint16_t>) return DType::Uint16;
  if constexpr (std::is_same_v<T, uint32_t>) return DType::Uint32;
  if constexpr (std::is_same_v<T, uint64_t>) return DType::Uint64;
  if constexpr (std::is_same_v<T, int8_t>) return DType::Int8;
  if constexpr (std::is_same_v<T, int16_t>) return DType::Int16;
  if constexpr (std::is_same_v<T, int32_t>) return DType::Int32;
  if constexpr (std::is_same_v<T, int64_t>) return DType::Int64;
  if constexpr (std::is_same_v<T, float>) return DType::Float32;
  return DType::Float64;
}

std::string_view dtype_name(DType dtype);
// All ten names in order (for "unknown variant" messages and lookups).
std::span<const std::string_view> dtype_names();

class NumericData {
 public:
  template <typename T>
  using Shared = std::shared_ptr<const std::vector<T>>;
  using Storage = std::variant<Shared<uint8_t>, Shared<uint16_t>, Shared<uint32_t>,
                               Shared<uint64_t>, Shared<int8_t>, Shared<int16_t>, Shared<int32_t>,
                               Shared<int64_t>, Shared<float>, Shared<double>>;

  // An empty Float32 column.
  NumericData();
  template <typename T>
  explicit NumericData(std::vector<T> values)
      : storage_(Shared<T>(std::make_shared<const std::vector<T>>(std::move(values)))) {}
  template <typename T>
  explicit NumericData(Shared<T> shared) : storage_(std::move(shared)) {}

  DType dtype() const { return static_cast<DType>(storage_.index()); }
  uint64_t len() const;
  bool empty() const { return len() == 0; }

  // Element conversions, one round-to-nearest-even step. Index must be below len(); a bad
  // index ends the request with the index fault.
  float get_f32(uint64_t index) const;
  double get_f64(uint64_t index) const;
  // For Float32 the column's own storage; otherwise a new converted list.
  std::shared_ptr<const std::vector<float>> as_f32() const;

  // Display text of one element: integers in plain decimal, floats as the shortest decimal
  // that reads back in the element's own precision, never with an exponent.
  std::string format_element(uint64_t index) const;
  // Debug text of the whole column, e.g. "Uint8([1, 2, 3])"; distinct columns give distinct
  // text, so it may serve as a cache key.
  std::string fmt() const;

  // A share of the same storage; copies no element.
  NumericData clone() const { return *this; }

  // The raw element bytes (native little-endian order), valid while the column is held.
  std::span<const std::byte> bytes() const;

  template <typename T>
  const std::vector<T>* get_if() const {
    const auto* p = std::get_if<Shared<T>>(&storage_);
    return p ? p->get() : nullptr;
  }
  const Storage& storage() const { return storage_; }

  // Same type and same values (NaN never equal, as floats compare).
  friend bool operator==(const NumericData& a, const NumericData& b);

 private:
  Storage storage_;
};

// Display text of one number by the element rules of `format_element`.
std::string format_f32(float value);
std::string format_f64(double value);

// ----- Data textures -----

// The texel format a column is uploaded with, in this order.
enum class TexelKind : uint8_t { R8Uint = 0, R16Uint, R32Uint, R8Sint, R16Sint, R32Sint, R32Float };
// The WGSL scalar a shader reads from a texture of this kind.
enum class WgslScalar : uint8_t { F32 = 0, U32, I32 };

TexelKind texel_kind_for(DType dtype);
uint32_t bytes_per_texel(TexelKind kind);
WgslScalar wgsl_scalar(TexelKind kind);
std::string_view wgsl_scalar_name(WgslScalar scalar);

// What a column becomes before it is written to a texture: the texels (64-bit columns narrowed
// to 32 bits, Float64 rounded to f32; other columns borrowed from their own storage) and the
// texture's size. Element idx sits at texel (idx % width, idx / width).
struct TexelUpload {
  TexelKind kind = TexelKind::R32Float;
  uint32_t width = 1;
  uint32_t height = 1;
  uint64_t texel_count = 0;
  uint32_t full_rows = 0;                  // rows filled completely
  uint32_t remainder = 0;                  // texels of the last, partial row
  std::shared_ptr<const void> keep_alive;  // owner of `texels`
  std::span<const std::byte> texels;

  uint32_t bytes_per_row() const { return width * bytes_per_texel(kind); }
};

// Lays a column out for upload into textures whose sides are at most `max_dimension_2d`.
// A column needing more rows than that ends the request with a RequestFault naming `label`
// (it is never cut silently). Texel counts are 64-bit.
TexelUpload plan_texel_upload(const NumericData& column, uint32_t max_dimension_2d,
                              std::string_view label);

// WGSL helper: element index -> texel coordinate of a column texture.
std::string_view flat_texel_coord_wgsl();

}  // namespace orvel_core::numeric_data

namespace orvel_core {
using numeric_data::NumericData;
}

// JSON form: {"dtype": type name, "values": [numbers]} in either key order, or [type, values].
template <>
struct orvel_core::reader::Tagged<orvel_core::numeric_data::NumericData> {
  static constexpr std::string_view name = "NumericData";
  static constexpr std::string_view tag = "dtype";
  static constexpr std::string_view content = "values";
  static constexpr std::array<std::string_view, 10> variants = {
      "Uint8", "Uint16", "Uint32", "Uint64",  "Int8",
      "Int16", "Int32",  "Int64",  "Float32", "Float64"};
  static numeric_data::NumericData read_content(std::size_t variant, const json::Value& values);
  static std::pair<std::size_t, json::Value> write_content(const numeric_data::NumericData& data);
};
