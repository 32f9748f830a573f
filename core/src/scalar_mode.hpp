// Per-element scalars (sizes, stroke widths, opacities): the `SizeMode` and `OpacityMode`
// records and their GPU form, a WGSL getter reading a uniform field or one data texture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "data_texture.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"

namespace orvel_core::scalar_mode {

struct InstancedSizeParams {
  NumericData values;
};
struct InstancedOpacityParams {
  NumericData values;
};

struct SizeMode {
  std::variant<float, InstancedSizeParams> value;  // UniformSize, InstancedSize
  void validate_len(uint64_t n) const;
  const NumericData* column() const;
};

struct OpacityMode {
  std::variant<float, InstancedOpacityParams> value;  // UniformOpacity, InstancedOpacity
  void validate_len(uint64_t n) const;
  const NumericData* column() const;
};

// The value of element `index`: the uniform value, or the column's entry as f32; `fallback`
// for an absent mode.
float cpu_size(const std::optional<SizeMode>& mode, uint64_t index, float fallback);
float cpu_opacity(const std::optional<OpacityMode>& mode, uint64_t index, float fallback);

// ----- GPU form -----

// The uniform and per-element snippets of one family. The per-element snippet declares the
// texture `binding` at "{{binding_bidx}}" of scalar "{{binding_dtype}}".
struct ScalarSnippets {
  std::string uniform;
  std::string per_element;
};
ScalarSnippets scalar_snippets(std::string_view getter, std::string_view argument,
                               std::string_view binding, std::string_view uniform_field);

// What a scalar module needs: its WGSL, at most one column to upload, and the uniform value.
struct ScalarModePlan {
  std::string wgsl;
  std::optional<NumericData> column;  // the texture at the base binding when set
  std::string label;
  float value = 1.0f;
};

ScalarModePlan plan_scalar_mode(std::string_view binding, std::string_view uniform_snippet,
                                std::string_view per_element_snippet, float uniform_value,
                                const std::optional<NumericData>& column, uint32_t base_binding,
                                std::string_view label);
ScalarModePlan plan_stroke_width_mode(const std::optional<SizeMode>& mode, uint32_t base_binding);
ScalarModePlan plan_stroke_opacity_mode(const std::optional<OpacityMode>& mode,
                                        uint32_t base_binding);
ScalarModePlan plan_fill_opacity_mode(const std::optional<OpacityMode>& mode,
                                      uint32_t base_binding);
// The point radius snippets (`get_point_radius(instance_index)`, field `u.point_radius`).
const ScalarSnippets& point_radius_snippets();

// What a layer's draw needs of a scalar mode: the getter module, the texture at the base binding
// for a per-element mode (the next module then starts one binding later), and the uniform value.
struct PreparedScalarMode {
  std::string wgsl;
  std::optional<data_texture::PreparedColorTexture> texture;
  float value = 1.0f;
};

PreparedScalarMode prepare_scalar_mode(const gpu::GpuContext& gpu, std::string_view binding,
                                       std::string_view uniform_snippet,
                                       std::string_view per_element_snippet, float uniform_value,
                                       const std::optional<NumericData>& column,
                                       uint32_t base_binding, std::string_view label);
PreparedScalarMode prepare_stroke_width_mode(const gpu::GpuContext& gpu,
                                             const std::optional<SizeMode>& mode,
                                             uint32_t base_binding);
PreparedScalarMode prepare_stroke_opacity_mode(const gpu::GpuContext& gpu,
                                               const std::optional<OpacityMode>& mode,
                                               uint32_t base_binding);
PreparedScalarMode prepare_fill_opacity_mode(const gpu::GpuContext& gpu,
                                             const std::optional<OpacityMode>& mode,
                                             uint32_t base_binding);

}  // namespace orvel_core::scalar_mode

namespace orvel_core::render_traits {
using scalar_mode::OpacityMode;
using scalar_mode::SizeMode;
}  // namespace orvel_core::render_traits

namespace orvel_core::reader {

template <>
struct Record<scalar_mode::InstancedSizeParams> {
  using T = scalar_mode::InstancedSizeParams;
  static constexpr std::string_view name = "InstancedSizeParams";
  static constexpr auto fields = std::make_tuple(field("values", &T::values));
};

template <>
struct Record<scalar_mode::InstancedOpacityParams> {
  using T = scalar_mode::InstancedOpacityParams;
  static constexpr std::string_view name = "InstancedOpacityParams";
  static constexpr auto fields = std::make_tuple(field("values", &T::values));
};

template <>
struct Tagged<scalar_mode::SizeMode> {
  static constexpr std::string_view name = "SizeMode";
  static constexpr std::string_view tag = "size_mode";
  static constexpr std::string_view content = "size_params";
  static constexpr std::array<std::string_view, 2> variants = {"UniformSize", "InstancedSize"};
  static scalar_mode::SizeMode read_content(std::size_t variant, const json::Value& content) {
    return {read_alternative<decltype(scalar_mode::SizeMode::value)>(variant, content)};
  }
  static std::pair<std::size_t, json::Value> write_content(const scalar_mode::SizeMode& m) {
    return write_alternative(m.value);
  }
};

template <>
struct Tagged<scalar_mode::OpacityMode> {
  static constexpr std::string_view name = "OpacityMode";
  static constexpr std::string_view tag = "opacity_mode";
  static constexpr std::string_view content = "opacity_params";
  static constexpr std::array<std::string_view, 2> variants = {"UniformOpacity",
                                                               "InstancedOpacity"};
  static scalar_mode::OpacityMode read_content(std::size_t variant, const json::Value& content) {
    return {read_alternative<decltype(scalar_mode::OpacityMode::value)>(variant, content)};
  }
  static std::pair<std::size_t, json::Value> write_content(const scalar_mode::OpacityMode& m) {
    return write_alternative(m.value);
  }
};

}  // namespace orvel_core::reader
