/*
 * Implements the NumericData column over a variant of shared, immutable vectors, one alternative
 * per DType in enum order, so that dtype() is simply the variant index. Element access,
 * formatting, byte views and equality all reach the held vector through visit_vector. The texture
 * part maps each dtype to a texel format and lays a column out as a width-by-height grid,
 * narrowing 64-bit columns into new buffers that the plan keeps alive. The reader part decodes a
 * JSON "values" sequence into a column of the tagged dtype, taking fast paths for packed number
 * buffers and falling back to element-by-element reads that report errors.
 */
#include "numeric_data.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "fault.hpp"
#include "json.hpp"

// Source text of a shader by file name, declared at global scope; flat_texel_coord_wgsl returns
// one such file.
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::numeric_data {
namespace {

// Indexed by the DType value, so this order must match the enum and the Storage variant
// alternatives.
constexpr std::array<std::string_view, kDTypeCount> kDTypeNames = {
    "Uint8", "Uint16", "Uint32", "Uint64", "Int8", "Int16", "Int32", "Int64", "Float32", "Float64"};

// Shortest digits that read back to the same value in T's own precision, written out without an
// exponent: a Float32 1e20 is "100000000000000000000", not the 21 exact digits of its binary value.
template <typename T>
std::string format_float_display(T value) {
  return json::format_plain(value);
}

// Unlike format_float_display, this uses the shortest to_chars form, which may carry an exponent
// (1e20 as "1e+20"); a whole-valued float such as 3 becomes "3.0".
template <typename T>
void append_debug(std::string& out, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) {
      out += "NaN";
      return;
    }
    if (std::isinf(value)) {
      out += value < 0 ? "-inf" : "inf";
      return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // Floats always show they are floats.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  } else {
    out += std::to_string(value);
  }
}

// Calls fn with the held vector, so fn is instantiated for all ten element types and must return
// the same type for each.
template <typename Fn>
decltype(auto) visit_vector(const NumericData::Storage& storage, Fn&& fn) {
  return std::visit([&](const auto& shared) -> decltype(auto) { return fn(*shared); }, storage);
}

// An index equal to len is already out of range; the fault ends the request.
void check_index(uint64_t len, uint64_t index) {
  if (index >= len)
    index_out_of_bounds(static_cast<std::size_t>(len), static_cast<std::size_t>(index));
}

// Converts each element with static_cast into a freshly allocated vector that nothing else
// references yet.
template <typename Out, typename In>
std::shared_ptr<const std::vector<Out>> narrow_to(const std::vector<In>& in) {
  auto out = std::make_shared<std::vector<Out>>(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) (*out)[i] = static_cast<Out>(in[i]);
  return out;
}

}  // namespace

std::string_view dtype_name(DType dtype) { return kDTypeNames[static_cast<std::size_t>(dtype)]; }

std::span<const std::string_view> dtype_names() { return kDTypeNames; }

// Holds a shared empty vector rather than a null pointer, so every visit may dereference the
// storage.
NumericData::NumericData()
    : storage_(Shared<float>(std::make_shared<const std::vector<float>>())) {}

uint64_t NumericData::len() const {
  return visit_vector(storage_, [](const auto& v) { return static_cast<uint64_t>(v.size()); });
}

float NumericData::get_f32(uint64_t index) const {
  return visit_vector(storage_, [&](const auto& v) {
    check_index(v.size(), index);
    // Integer-to-float and double-to-float conversions round to nearest in one step.
    return static_cast<float>(v[static_cast<std::size_t>(index)]);
  });
}

double NumericData::get_f64(uint64_t index) const {
  return visit_vector(storage_, [&](const auto& v) {
    check_index(v.size(), index);
    return static_cast<double>(v[static_cast<std::size_t>(index)]);
  });
}

std::shared_ptr<const std::vector<float>> NumericData::as_f32() const {
  // Float32 shares the existing pointer without copying; every other dtype allocates a converted
  // copy on each call.
  if (const auto* own = std::get_if<Shared<float>>(&storage_)) return *own;
  return visit_vector(storage_, [](const auto& v) { return narrow_to<float>(v); });
}

std::string NumericData::format_element(uint64_t index) const {
  return visit_vector(storage_, [&](const auto& v) -> std::string {
    check_index(v.size(), index);
    using T = std::decay_t<decltype(v[0])>;
    const T value = v[static_cast<std::size_t>(index)];
    if constexpr (std::is_floating_point_v<T>) {
      return format_float_display(value);
    } else {
      return std::to_string(value);
    }
  });
}

// Example: a Float32 column [1, 2.5] gives "Float32([1.0, 2.5])" and an empty Uint8 column gives
// "Uint8([])".
std::string NumericData::fmt() const {
  std::string out(dtype_name(dtype()));
  out += "([";
  visit_vector(storage_, [&](const auto& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      append_debug(out, v[i]);
    }
    return 0;
  });
  out += "])";
  return out;
}

// The span points into the held vector, so it stays valid only while that storage is alive.
std::span<const std::byte> NumericData::bytes() const {
  return visit_vector(storage_,
                      [](const auto& v) { return std::as_bytes(std::span(v.data(), v.size())); });
}

bool operator==(const NumericData& a, const NumericData& b) {
  // Columns of different dtypes are never equal, even with matching values such as Uint8 1 and
  // Int8 1.
  if (a.storage_.index() != b.storage_.index()) return false;
  return std::visit(
      [&](const auto& sa) {
        using S = std::decay_t<decltype(sa)>;
        const auto& sb = std::get<S>(b.storage_);
        // Shared storage compares equal without reading any element; otherwise the vectors are
        // compared element by element.
        return sa == sb || *sa == *sb;
      },
      a.storage_);
}

std::string format_f32(float value) { return format_float_display(value); }
std::string format_f64(double value) { return format_float_display(value); }

// ----- Data textures -----

TexelKind texel_kind_for(DType dtype) {
  // The 64-bit types share the 32-bit formats because plan_texel_upload narrows them before
  // upload.
  switch (dtype) {
    case DType::Uint8:
      return TexelKind::R8Uint;
    case DType::Uint16:
      return TexelKind::R16Uint;
    case DType::Uint32:
    case DType::Uint64:
      return TexelKind::R32Uint;
    case DType::Int8:
      return TexelKind::R8Sint;
    case DType::Int16:
      return TexelKind::R16Sint;
    case DType::Int32:
    case DType::Int64:
      return TexelKind::R32Sint;
    case DType::Float32:
    case DType::Float64:
      return TexelKind::R32Float;
  }
  // Reached only for a value outside the enumerators.
  return TexelKind::R32Float;
}

uint32_t bytes_per_texel(TexelKind kind) {
  switch (kind) {
    case TexelKind::R8Uint:
    case TexelKind::R8Sint:
      return 1;
    case TexelKind::R16Uint:
    case TexelKind::R16Sint:
      return 2;
    // Covers R32Uint, R32Sint and R32Float.
    default:
      return 4;
  }
}

WgslScalar wgsl_scalar(TexelKind kind) {
  // The 8- and 16-bit integer formats are still read as 32-bit scalars in the shader.
  switch (kind) {
    case TexelKind::R8Uint:
    case TexelKind::R16Uint:
    case TexelKind::R32Uint:
      return WgslScalar::U32;
    case TexelKind::R8Sint:
    case TexelKind::R16Sint:
    case TexelKind::R32Sint:
      return WgslScalar::I32;
    case TexelKind::R32Float:
      return WgslScalar::F32;
  }
  return WgslScalar::F32;
}

std::string_view wgsl_scalar_name(WgslScalar scalar) {
  switch (scalar) {
    case WgslScalar::U32:
      return "u32";
    case WgslScalar::I32:
      return "i32";
    case WgslScalar::F32:
      return "f32";
  }
  return "f32";
}

TexelUpload plan_texel_upload(const NumericData& column, uint32_t max_dimension_2d,
                              std::string_view label) {
  TexelUpload up;
  up.kind = texel_kind_for(column.dtype());
  switch (column.dtype()) {
    case DType::Uint64: {
      // Keep the low 32 bits (wrapping): 2^32 + 5 becomes 5.
      auto narrowed = narrow_to<uint32_t>(*column.get_if<uint64_t>());
      up.texels = std::as_bytes(std::span(narrowed->data(), narrowed->size()));
      up.keep_alive = narrowed;
      break;
    }
    case DType::Int64: {
      // Keeps the low 32 bits as two's complement (conversion is modular in C++20), so 2^31
      // becomes -2^31.
      auto narrowed = narrow_to<int32_t>(*column.get_if<int64_t>());
      up.texels = std::as_bytes(std::span(narrowed->data(), narrowed->size()));
      up.keep_alive = narrowed;
      break;
    }
    case DType::Float64: {
      // Each double rounds to the nearest float.
      auto narrowed = narrow_to<float>(*column.get_if<double>());
      up.texels = std::as_bytes(std::span(narrowed->data(), narrowed->size()));
      up.keep_alive = narrowed;
      break;
    }
    default:
      // Other types borrow the column's own bytes; keep_alive shares that storage, so the texels
      // stay valid after the column itself is dropped.
      up.texels = column.bytes();
      up.keep_alive = std::visit([](const auto& s) { return std::shared_ptr<const void>(s); },
                                 column.storage());
  }

  // Width is min(n, m) but at least 1, and height is ceil(n / width) but at least 1. Example:
  // n=10, m=4 gives width 4, full_rows 2, remainder 2, height 3; n=0 gives a 1x1 texture. A zero
  // maximum is treated as 1.
  const uint64_t n = column.len();
  const uint64_t m = max_dimension_2d == 0 ? 1 : max_dimension_2d;
  const uint64_t width = std::max<uint64_t>(1, std::min(n, m));
  const uint64_t full_rows = n / width;
  const uint64_t remainder = n - full_rows * width;
  const uint64_t height = std::max<uint64_t>(1, full_rows + (remainder > 0 ? 1 : 0));
  // Width never exceeds m, so only height can overflow; n=20 with m=4 needs 5 rows and faults.
  if (height > m) {
    fault(std::string(label) + ": data (" + std::to_string(n) +
          " texels) exceeds the maximum texture size (" + std::to_string(m) + "x" +
          std::to_string(m) + " texels); split or downsample the column");
  }
  up.texel_count = n;
  // Width and height are at most m, so they fit in 32 bits; full_rows is at most height and
  // remainder is below width.
  up.width = static_cast<uint32_t>(width);
  up.height = static_cast<uint32_t>(height);
  up.full_rows = static_cast<uint32_t>(full_rows);
  up.remainder = static_cast<uint32_t>(remainder);
  return up;
}

std::string_view flat_texel_coord_wgsl() { return embedded_shader("flat_texel_coord.wgsl"); }

}  // namespace orvel_core::numeric_data

namespace orvel_core::reader {
namespace {

// Converts a packed buffer of element type S into T in one pass, giving exactly what reading
// the elements one by one gives; false (leaving `out` to be discarded) when some element would
// fail that read, so that the element-wise path reports it with its own message.
template <typename T, typename S>
bool convert_packed(const S* src, std::size_t n, std::vector<T>& out) {
  // Sized before any check, so a false return leaves partly written contents that the caller
  // discards.
  out.resize(n);
  if constexpr (std::is_floating_point_v<S>) {
    // A non-finite element reads as null; an integer column refuses every float.
    if constexpr (!std::is_floating_point_v<T>) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(src[i])) return false;
      // Float32 to Float64 widens exactly, while Float64 to Float32 rounds to the nearest float.
      out[i] = static_cast<T>(static_cast<double>(src[i]));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integers are widened to double first, as `Value::as_double` does.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(static_cast<double>(src[i]));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      // Refuses values the target cannot hold, e.g. an Int16 -1 into Uint8.
      if (!std::in_range<T>(src[i])) return false;
      out[i] = static_cast<T>(src[i]);
    }
  }
  return true;
}

template <typename T>
bool convert_packed(const json::PackedNumbers& packed, std::vector<T>& out) {
  using Type = json::PackedNumbers::Type;
  const std::size_t n = packed.size;
  switch (packed.type) {
    case Type::Uint8: return convert_packed(packed.as<uint8_t>(), n, out);
    case Type::Uint16: return convert_packed(packed.as<uint16_t>(), n, out);
    case Type::Uint32: return convert_packed(packed.as<uint32_t>(), n, out);
    case Type::Uint64: return convert_packed(packed.as<uint64_t>(), n, out);
    case Type::Int8: return convert_packed(packed.as<int8_t>(), n, out);
    case Type::Int16: return convert_packed(packed.as<int16_t>(), n, out);
    case Type::Int32: return convert_packed(packed.as<int32_t>(), n, out);
    case Type::Int64: return convert_packed(packed.as<int64_t>(), n, out);
    case Type::Float32: return convert_packed(packed.as<float>(), n, out);
    case Type::Float64: return convert_packed(packed.as<double>(), n, out);
  }
  // Reached only for a packed type outside the enumerators, which sends the read to the
  // element-wise path.
  return false;
}

template <typename T>
numeric_data::NumericData read_values(const json::Value& values) {
  if (!values.is_array()) invalid_type(values, "a sequence");
  const std::size_t n = values.array_size();
  std::vector<T> out;
  if (values.is_packed()) {
    const json::PackedNumbers& packed = values.as_packed();
    // Same element type: the numbers are already what a one-by-one read would give, except
    // non-finite floats, which read as null and are refused below.
    if (static_cast<std::size_t>(packed.type) ==
        static_cast<std::size_t>(numeric_data::dtype_of<T>())) {
      const T* src = packed.as<T>();
      bool all_finite = true;
      if constexpr (std::is_floating_point_v<T>) {
        for (std::size_t i = 0; i < n && all_finite; ++i) all_finite = std::isfinite(src[i]);
      }
      // A buffer that already owns a shared vector is adopted as the column's storage with no
      // copy.
      if (all_finite && packed.vector) {
        return numeric_data::NumericData(
            std::static_pointer_cast<const std::vector<T>>(packed.vector));
      }
      // Otherwise the n elements are copied out of the packed buffer.
      if (all_finite) return numeric_data::NumericData(std::vector<T>(src, src + n));
    } else if (convert_packed(packed, out)) {
      return numeric_data::NumericData(std::move(out));
    }
    // Reached after a non-finite float or a failed conversion: any partial result is dropped and
    // every element is reread one by one, so any refusal comes from Reader<T>'s own read.
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Reader<T>::read(values.at(i)));
  } else {
    out.reserve(n);
    // Plain JSON arrays always take the element-wise read.
    for (const auto& item : values.as_array()) out.push_back(Reader<T>::read(item));
  }
  return numeric_data::NumericData(std::move(out));
}

template <typename T>
json::Value write_values(const std::vector<T>& values) {
  json::Array out;
  out.reserve(values.size());
  // Every column is written as a plain array, even one that was read from a packed buffer.
  for (const T x : values) out.push_back(Reader<T>::write(x));
  return json::Value(std::move(out));
}

}  // namespace

numeric_data::NumericData Tagged<numeric_data::NumericData>::read_content(
    std::size_t variant, const json::Value& values) {
  using numeric_data::DType;
  // The variant is the index into Tagged::variants, whose order matches DType.
  switch (static_cast<DType>(variant)) {
    case DType::Uint8:
      return read_values<uint8_t>(values);
    case DType::Uint16:
      return read_values<uint16_t>(values);
    case DType::Uint32:
      return read_values<uint32_t>(values);
    case DType::Uint64:
      return read_values<uint64_t>(values);
    case DType::Int8:
      return read_values<int8_t>(values);
    case DType::Int16:
      return read_values<int16_t>(values);
    case DType::Int32:
      return read_values<int32_t>(values);
    case DType::Int64:
      return read_values<int64_t>(values);
    case DType::Float32:
      return read_values<float>(values);
    case DType::Float64:
      return read_values<double>(values);
  }
  // An index of 10 or more ends the request.
  fault("variant index out of range");
}

std::pair<std::size_t, json::Value> Tagged<numeric_data::NumericData>::write_content(
    const numeric_data::NumericData& data) {
  // The dtype number is written as the variant index, with its values as a plain array.
  return {static_cast<std::size_t>(data.dtype()),
          std::visit([](const auto& shared) { return write_values(*shared); }, data.storage())};
}

}  // namespace orvel_core::reader
