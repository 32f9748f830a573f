/*
 * Registers the WGSL a stroked part's shader needs under the module names it refers to. The shared
 * view helpers and flat texel coordinate come first, then the embedded "stroke_style" snippet,
 * then the colour, width, opacity, filtering and selection code that the plan chose.
 */
#include "layers/stroke_style.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::stroke_style {

void define_stroke_modules(shader_modules::ShaderBuilder& builder, const StrokePlan& plan) {
  mark_layer::define_view_helpers(builder);
  mark_layer::define_flat_texel_coord(builder);
  builder.define("stroke_style", embedded_shader("stroke_style.wgsl"))
      .define("stroke_color_module", plan.color.wgsl)
      .define("stroke_width_module", plan.width.wgsl)
      .define("stroke_opacity_module", plan.opacity.wgsl)
      .define("filtering_module", plan.emphasis.filtering)
      .define("selection_module", plan.emphasis.selection);
}

}  // namespace orvel_core::layers::stroke_style
