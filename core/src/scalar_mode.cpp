/*
 * Turns size and opacity modes into CPU values or into a WGSL getter plus at most one column to
 * upload. An absent mode or a float mode gets the uniform snippet and that value. A column mode
 * gets the per-element snippet, with its binding index and texel scalar type filled in, plus a
 * copy of the column and a texture label. The plan_* functions only build text and copies, and the
 * prepare_* functions then pass a plan to prepared, which uploads the column through the GPU
 * context.
 */
#include "scalar_mode.hpp"

#include "fault.hpp"
#include "shader_modules.hpp"

namespace orvel_core::scalar_mode {
namespace {

// Equal lengths return silently, and a mismatch goes to assert_eq_failed with a message naming the
// record and both lengths.
void check_len(std::string_view record, const NumericData& values, uint64_t n) {
  const uint64_t len = values.len();
  if (len != n) {
    assert_eq_failed(std::string(record) + " values has length " + std::to_string(len) +
                         " but layer has " + std::to_string(n) + " elements",
                     len, n);
  }
}

// Shared by cpu_size and cpu_opacity. A non-float value is always the params alternative, so
// column() is non-null on that path.
template <typename Mode>
float cpu_value(const std::optional<Mode>& mode, uint64_t index, float fallback) {
  if (!mode) return fallback;
  if (const float* uniform = std::get_if<float>(&mode->value)) return *uniform;
  return mode->column()->get_f32(index);
}

// An absent mode leaves value at 1.0 with no column, so it plans the uniform snippet just as a
// float mode of 1.0 would.
template <typename Mode>
ScalarModePlan plan_family(const std::optional<Mode>& mode, const ScalarSnippets& snippets,
                           std::string_view binding, uint32_t base_binding) {
  std::optional<NumericData> column;
  float value = 1.0f;
  if (mode) {
    if (const float* uniform = std::get_if<float>(&mode->value)) {
      value = *uniform;
    } else {
      column = mode->column()->clone();
    }
  }
  // The label drops everything from the last "_values" onward: "stroke_width_values" becomes
  // "stroke_width values Texture". If the binding has no "_values", rfind gives npos and the whole
  // binding is kept.
  return plan_scalar_mode(
      binding, snippets.uniform, snippets.per_element, value, column, base_binding,
      std::string(binding.substr(0, binding.rfind("_values"))) + " values Texture");
}

}  // namespace

// Only per-element modes carry a length to check, so a uniform float passes any n, zero included.
void SizeMode::validate_len(uint64_t n) const {
  if (const auto* p = std::get_if<InstancedSizeParams>(&value)) check_len("SizeMode", p->values, n);
}

// Null for a uniform float. Otherwise the pointer aims into this mode's variant and is valid only
// while the mode lives and keeps that alternative.
const NumericData* SizeMode::column() const {
  const auto* p = std::get_if<InstancedSizeParams>(&value);
  return p ? &p->values : nullptr;
}

void OpacityMode::validate_len(uint64_t n) const {
  if (const auto* p = std::get_if<InstancedOpacityParams>(&value)) {
    check_len("OpacityMode", p->values, n);
  }
}

const NumericData* OpacityMode::column() const {
  const auto* p = std::get_if<InstancedOpacityParams>(&value);
  return p ? &p->values : nullptr;
}

float cpu_size(const std::optional<SizeMode>& mode, uint64_t index, float fallback) {
  return cpu_value(mode, index, fallback);
}

float cpu_opacity(const std::optional<OpacityMode>& mode, uint64_t index, float fallback) {
  return cpu_value(mode, index, fallback);
}

// For getter "get_point_radius", argument "instance_index" and field "point_radius", the uniform
// snippet is a function returning u.point_radius.
ScalarSnippets scalar_snippets(std::string_view getter, std::string_view argument,
                               std::string_view binding, std::string_view uniform_field) {
  const std::string g(getter), a(argument), b(binding), f(uniform_field);
  ScalarSnippets s;
  s.uniform = "fn " + g + "(" + a + ": u32) -> f32 {\n    return u." + f + ";\n}\n";
  // Keeps "{{b_bidx}}" and "{{b_dtype}}" as placeholders for plan_scalar_mode to fill. It reads
  // the texel's first channel at flat_texel_coord(index, texture width) and converts it to f32.
  s.per_element = "@group(0) @binding({{" + b + "_bidx}}) var " + b + ": texture_2d<{{" + b +
                  "_dtype}}>;\n\nfn " + g + "(" + a +
                  ": u32) -> f32 {\n    return f32(textureLoad(" + b + ", flat_texel_coord(" + a +
                  ", textureDimensions(" + b + ").x), 0).x);\n}\n";
  return s;
}

ScalarModePlan plan_scalar_mode(std::string_view binding, std::string_view uniform_snippet,
                                std::string_view per_element_snippet, float uniform_value,
                                const std::optional<NumericData>& column, uint32_t base_binding,
                                std::string_view label) {
  ScalarModePlan plan;
  plan.value = uniform_value;
  // With no column the uniform snippet is used as is, the label stays empty and nothing is planned
  // for upload.
  if (!column) {
    plan.wgsl = std::string(uniform_snippet);
    return plan;
  }
  // With binding "stroke_width_values" and base_binding 3, "{{stroke_width_values_bidx}}" becomes
  // "3" and "{{stroke_width_values_dtype}}" becomes the WGSL scalar name for the column's texel
  // kind.
  ShaderBuilder b(per_element_snippet);
  b.define_bidx(binding, base_binding)
      .inject_dtype(binding,
                    numeric_data::wgsl_scalar(numeric_data::texel_kind_for(column->dtype())));
  plan.wgsl = std::move(b).build();
  plan.column = column->clone();
  plan.label = std::string(label);
  return plan;
}

namespace {

// Each family names its getter parameter differently: poly_index for strokes, color_index for
// fills, instance_index for points.
struct FamilySnippets {
  ScalarSnippets stroke_width =
      scalar_snippets("get_stroke_width", "poly_index", "stroke_width_values", "stroke_width");
  ScalarSnippets stroke_opacity = scalar_snippets("get_stroke_opacity", "poly_index",
                                                  "stroke_opacity_values", "stroke_opacity");
  ScalarSnippets fill_opacity =
      scalar_snippets("get_fill_opacity", "color_index", "fill_opacity_values", "fill_opacity");
  ScalarSnippets point_radius =
      scalar_snippets("get_point_radius", "instance_index", "point_radius_values", "point_radius");
};

// One shared instance, built on first call. C++ makes the static's initialisation run once even
// under concurrent calls.
const FamilySnippets& family_snippets() {
  static const FamilySnippets snippets;
  return snippets;
}

// Made while the module loads, before any engine thread exists: a static being initialised on an
// engine thread stays marked so in a child forked meanwhile, whose first use then waits forever.
[[maybe_unused]] const bool kMadeAtLoad = (family_snippets(), true);

}  // namespace

ScalarModePlan plan_stroke_width_mode(const std::optional<SizeMode>& mode, uint32_t base_binding) {
  return plan_family(mode, family_snippets().stroke_width, "stroke_width_values", base_binding);
}

ScalarModePlan plan_stroke_opacity_mode(const std::optional<OpacityMode>& mode,
                                        uint32_t base_binding) {
  return plan_family(mode, family_snippets().stroke_opacity, "stroke_opacity_values",
                     base_binding);
}

ScalarModePlan plan_fill_opacity_mode(const std::optional<OpacityMode>& mode,
                                      uint32_t base_binding) {
  return plan_family(mode, family_snippets().fill_opacity, "fill_opacity_values", base_binding);
}

// Returns a reference to the static instance, so it stays valid for the rest of the run.
const ScalarSnippets& point_radius_snippets() { return family_snippets().point_radius; }

namespace {

// The plan is taken by value so its WGSL can be moved out. A texture is prepared only when the
// plan holds a column, and it is named by the plan's label.
PreparedScalarMode prepared(const gpu::GpuContext& gpu, ScalarModePlan plan) {
  PreparedScalarMode out;
  if (plan.column) {
    out.texture = data_texture::prepare_column_texture(gpu, *plan.column, plan.label);
  }
  out.wgsl = std::move(plan.wgsl);
  out.value = plan.value;
  return out;
}

}  // namespace

// Equivalent to plan_scalar_mode followed by prepared.
PreparedScalarMode prepare_scalar_mode(const gpu::GpuContext& gpu, std::string_view binding,
                                       std::string_view uniform_snippet,
                                       std::string_view per_element_snippet, float uniform_value,
                                       const std::optional<NumericData>& column,
                                       uint32_t base_binding, std::string_view label) {
  return prepared(gpu, plan_scalar_mode(binding, uniform_snippet, per_element_snippet,
                                        uniform_value, column, base_binding, label));
}

PreparedScalarMode prepare_stroke_width_mode(const gpu::GpuContext& gpu,
                                             const std::optional<SizeMode>& mode,
                                             uint32_t base_binding) {
  return prepared(gpu, plan_stroke_width_mode(mode, base_binding));
}

PreparedScalarMode prepare_stroke_opacity_mode(const gpu::GpuContext& gpu,
                                               const std::optional<OpacityMode>& mode,
                                               uint32_t base_binding) {
  return prepared(gpu, plan_stroke_opacity_mode(mode, base_binding));
}

PreparedScalarMode prepare_fill_opacity_mode(const gpu::GpuContext& gpu,
                                             const std::optional<OpacityMode>& mode,
                                             uint32_t base_binding) {
  return prepared(gpu, plan_fill_opacity_mode(mode, base_binding));
}

}  // namespace orvel_core::scalar_mode
