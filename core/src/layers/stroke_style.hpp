// The stroke encodings the stroked shape parts share: colour, width and opacity with their
// background overrides, planned into a draw in one binding order, one uniform layout, and the
// WGSL that reads them (the "stroke_style" snippet).
#pragma once

#include <cstdint>
#include <string_view>

#include "color_mode.hpp"
#include "layers/mark_layer.hpp"
#include "positioning.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace orvel_core::layers::stroke_style {

struct StrokePlan {
  color_mode::ColorModePlan color;
  scalar_mode::ScalarModePlan width;
  scalar_mode::ScalarModePlan opacity;
  mark_layer::MarkDraw::EmphasisModules emphasis;
};

// Ends the request unless every stroke encoding and criterion has `n` elements to read.
template <class Params>
void validate_lengths(const Params& p, uint64_t n) {
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  for (const auto& c : p.selection_criteria) c.validate_len(n);
  for (const auto& c : p.filtering_criteria) c.validate_len(n);
}

// Adds the stroke colour (fragment), width (vertex) and opacity (fragment) and the criteria at
// the next bindings of `draw`.
template <class Params>
StrokePlan add_stroke_encodings(mark_layer::MarkDraw& draw, const Params& p) {
  namespace ml = mark_layer;
  StrokePlan plan;
  plan.color = color_mode::plan_color_mode(p.stroke_color, color_mode::ColorFamily::Stroke,
                                           draw.next_binding());
  draw.add_color(plan.color, ml::Stage::Fragment);
  plan.width = scalar_mode::plan_stroke_width_mode(p.stroke_width, draw.next_binding());
  draw.add_scalar(plan.width, ml::Stage::Vertex);
  plan.opacity = scalar_mode::plan_stroke_opacity_mode(p.stroke_opacity, draw.next_binding());
  draw.add_scalar(plan.opacity, ml::Stage::Fragment);
  plan.emphasis = draw.add_emphasis(p.filtering_criteria, p.selection_criteria);
  return plan;
}

// The "StrokeUniforms" block of the snippet, bound to both stages.
template <class Params>
void set_stroke_uniforms(mark_layer::MarkDraw& draw, const mark_layer::PlotArea& area,
                         const render_traits::ViewParams& view, const Params& p,
                         const StrokePlan& plan, std::string_view label) {
  namespace ml = mark_layer;
  ml::UniformBlock u(288);
  u.vec2(0, area.width, area.height)
      .mat4(16, ml::data_to_norm(view, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, plan.width.value)
      .u32(92, static_cast<uint32_t>(p.stroke_width_unit_mode))
      .u32(96, static_cast<uint32_t>(view.aspect_ratio_mode))
      .u32(100, static_cast<uint32_t>(view.aspect_ratio_alignment_mode))
      .mat4(112, model_matrix::f32_or_identity(p.model_matrix))
      .u32(176, plan.color.mode)
      .vec4(192, plan.color.color)
      .u32(208, plan.color.reverse)
      .vec2(216, plan.color.domain)
      .f32(224, plan.opacity.value)
      .vec4(240, ml::background_rgba(p.background_stroke_color))
      .f32(256, p.background_stroke_opacity.value_or(0.0f))
      .f32(260, p.background_stroke_width.value_or(0.0f))
      .u32(264, p.enable_background_stroke_color ? 1u : 0u)
      .u32(268, ml::scalar_override_flag(p.enable_background_stroke_opacity,
                                         p.background_stroke_opacity))
      .u32(272, ml::scalar_override_flag(p.enable_background_stroke_width,
                                         p.background_stroke_width));
  draw.set_uniforms(u, ml::Stage::VertexFragment, label);
}

// Defines the view helpers, the flat texel coordinate, the "stroke_style" snippet and the
// modules of `plan`.
void define_stroke_modules(shader_modules::ShaderBuilder& builder, const StrokePlan& plan);

}  // namespace orvel_core::layers::stroke_style
