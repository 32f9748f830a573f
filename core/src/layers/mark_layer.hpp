// What every instanced mark layer (rects, lines, points, text, bitmaps) does the same way: the
// plot area it draws into, its uniform block, the bindings and the one instanced draw of its
// GPU pass, the background overrides of elements filtered in but not selected, and the clipped
// SVG group it writes.
//
// A layer's GPU draw, start to end (all objects are made anew for each draw):
//
//   const PlotArea area = plot_area(params.bounds, view);
//   MarkDraw draw(gpu);
//   UniformBlock u(352);
//   u.vec2(0, area.width, area.height);  ...                      // the layer's own fields
//   draw.set_uniforms(u, Stage::VertexFragment);                   // binding 0
//   auto x_scalar = draw.add_column("x0 Coordinates Texture", params.position_x0,
//                                   Stage::Vertex);                 // bindings 1, 2, ...
//   auto fill = color_mode::plan_color_mode(params.fill_color, ColorFamily::Fill,
//                                           draw.next_binding());
//   draw.add_color(fill, Stage::Fragment);                          // one binding per texture
//   ShaderBuilder b(embedded_shader("rect_layer.wgsl"));
//   define_view_helpers(b);  b.inject_dtype(...);  define_flat_texel_coord(b);  ...
//   draw.draw(pass, area, {"RectLayer BGL", "RectLayer BG", "RectLayer PLD", "RectLayer RPD",
//                          "rect_layer.wgsl"}, std::move(b).build(), n);
//
// `MarkDraw::draw` sets the viewport on the plot area and the scissor on its part inside the
// render target, and records nothing when that part is empty or the area is not finite (bad
// margins never reach the device). A plot area larger than the device can map is drawn into its
// visible part. A plan's uniform values (colour, domain, ...) still go into the layer's
// own uniform block, which the layer fills before `set_uniforms`.
//
// The SVG draw builds the layer's shapes in plot-area pixels (origin top-left, y down) and hands
// them to `append_group`, which writes one group translated to the plot area and clipped to it.
// `ViewTransform` maps data to plot-area pixels as the vertex shaders do (y up).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "gpu/context.hpp"
#include "gpu/encoding.hpp"
#include "numeric_data.hpp"
#include "positioning.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"
#include "two.hpp"

namespace orvel_core::layers::mark_layer {

using positioning::Mat4;
using render_traits::UnitsMode;

// ----- Plot area -----

// The rectangle a layer draws into, in output pixels from the top-left corner.
struct PlotArea {
  float left = 0.0f;
  float top = 0.0f;
  float width = 0.0f;
  float height = 0.0f;

  // Positive and finite size and finite origin: anything else draws nothing.
  bool is_drawable() const;
};

// `bounds` when the layer has them, else the view's margins; an absent side counts 0.
PlotArea plot_area(const std::optional<render_traits::MarginParams>& bounds,
                   const render_traits::ViewParams& view);

// The part of `area` inside a target of `target_width` x `target_height` pixels, as whole
// pixels (origin rounded down, far edge rounded up); none when nothing of it is visible.
struct PixelRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};
std::optional<PixelRect> visible_rect(const PlotArea& area, uint32_t target_width,
                                      uint32_t target_height);

// The viewport of a drawable plot area whose visible part is not empty: the area itself when
// the device can map it (a viewport may reach past the target), else its visible part (`exact`
// false: positions are then squeezed into it).
struct Viewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool exact = true;
};
Viewport viewport_for(const PlotArea& area, uint32_t target_width, uint32_t target_height,
                      uint32_t max_dimension_2d);

// Sets viewport (`viewport_for`, with the default device limit that every request's device has)
// and scissor (the visible part) of `pass` for `area`; false, with nothing recorded, when none of
// it is visible.
bool set_plot_viewport(gpu::RenderPass& pass, const PlotArea& area);

// ----- Construction checks -----

// Ends the request unless `column` has `n` elements: an equality-assertion fault whose own
// message is "{name} has length {len} but {reference} has length {n}".
void check_column_len(const NumericData& column, std::string_view name, uint64_t n,
                      std::string_view reference);

// ----- Per-element emphasis -----

// (200, 200, 200): the colour of background elements when the layer names none.
inline constexpr color_mode::Rgb kDefaultBackground{200, 200, 200};

struct Emphasis {
  bool drawn = true;        // passes the filter
  bool background = false;  // drawn but not selected
};
Emphasis emphasis_of(const std::vector<emphasis_mode::EmphasisCriteria>& filtering,
                     const std::vector<emphasis_mode::EmphasisCriteria>& selection,
                     uint64_t index);

// A background colour as the uniform block holds it: (r/255, g/255, b/255, 1).
std::array<float, 4> background_rgba(const std::optional<color_mode::Rgb>& colour);
// A background colour packed like `color_mode::cpu_fill_color` (0x00BBGGRR).
uint32_t background_packed(const std::optional<color_mode::Rgb>& colour);
// The uniform enable flag of a scalar override: 1 only when enabled and the value is present.
inline uint32_t scalar_override_flag(bool enabled, const std::optional<float>& value) {
  return enabled && value.has_value() ? 1u : 0u;
}
// The value a background element takes for a scalar field: the override when it applies.
inline float with_scalar_override(bool background, bool enabled, const std::optional<float>& value,
                                  float normal) {
  return background && enabled && value ? *value : normal;
}
// A packed 0x00BBGGRR colour as an SVG colour.
two::TwoColor svg_rgb(uint32_t packed);

// ----- View transform (CPU side of the vertex shaders) -----

struct ViewTransform {
  positioning::Mat4d camera = positioning::widen(positioning::identity());  // caller's digits
  std::optional<positioning::ModelMatrix> model;
  UnitsMode x_unit = UnitsMode::Data;
  UnitsMode y_unit = UnitsMode::Data;
  render_traits::AspectRatioMode aspect_ratio_mode = render_traits::AspectRatioMode::Contain;
  render_traits::AspectRatioAlignmentMode aspect_ratio_alignment_mode =
      render_traits::AspectRatioAlignmentMode::Center;
  float plot_width = 0.0f;
  float plot_height = 0.0f;

  static ViewTransform of(const render_traits::ViewParams& view, const PlotArea& area,
                          UnitsMode x_unit, UnitsMode y_unit,
                          const std::optional<positioning::ModelMatrix>& model);

  // Plot-area pixels, origin bottom-left, y up.
  std::pair<float, float> position(float x, float y) const;
  // `position` for many points.
  positioning::PointProjector projector() const;
  // Signed pixel extents of a size (translations cancel).
  std::pair<float, float> size(float sx, float sy) const;
};

// The vertex stages' `data_to_norm` uniform for a layer drawing into `area` with `model`: data
// space to normalised plot space, composed in double (`positioning::data_to_norm`).
Mat4 data_to_norm(const render_traits::ViewParams& view, const PlotArea& area,
                  const std::optional<positioning::ModelMatrix>& model);

// How a `Data` size becomes one pixel length.
enum class DataSizeAxis : uint8_t { Vertical, Mean };
// A size in pixels: `Pixels` as is, `Normalized` times the plot height, `Data` through the view
// (the vertical extent, or the mean of both extents).
float size_to_pixels(const ViewTransform& view, UnitsMode unit, float value, DataSizeAxis axis);

// ----- Uniform block -----

// Bytes of a WGSL uniform block; gaps stay zero. Writes past the end are ignored.
class UniformBlock {
 public:
  explicit UniformBlock(std::size_t size) : bytes_(size) {}
  UniformBlock& f32(std::size_t offset, float value);
  UniformBlock& u32(std::size_t offset, uint32_t value);
  UniformBlock& vec2(std::size_t offset, float x, float y);
  UniformBlock& vec2(std::size_t offset, std::pair<float, float> xy) {
    return vec2(offset, xy.first, xy.second);
  }
  UniformBlock& vec4(std::size_t offset, const std::array<float, 4>& v);
  UniformBlock& mat4(std::size_t offset, const Mat4& m);
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// ----- WGSL helpers -----

// Defines `scale` and `translate`.
shader_modules::ShaderBuilder& define_view_helpers(shader_modules::ShaderBuilder& builder);
// Defines `flat_texel_coord`.
shader_modules::ShaderBuilder& define_flat_texel_coord(shader_modules::ShaderBuilder& builder);

// ----- GPU draw -----

enum class Stage : uint8_t { Vertex = 1, Fragment = 2, VertexFragment = 3 };

struct DrawLabels {
  std::string_view bind_group_layout;
  std::string_view bind_group;
  std::string_view pipeline_layout;
  std::string_view pipeline;
  std::string_view shader;
};

// What one instance is drawn as.
struct DrawPrimitive {
  uint32_t vertices = 4;
  WGPUPrimitiveTopology topology = WGPUPrimitiveTopology_TriangleStrip;
};

// The bindings and the draw of one layer in one render pass. Binding 0 is the uniform block;
// every texture takes the next binding in the order it is added.
class MarkDraw {
 public:
  explicit MarkDraw(const gpu::GpuContext& gpu);

  // The binding the next texture will take (the base binding of the next encoding plan).
  uint32_t next_binding() const { return next_binding_; }

  // The layer's settings at binding 0, as a read-only storage buffer: the shader declares it
  // `var<storage, read>`, never `var<uniform>`. The software Vulkan driver compiles a copy of a
  // shader specialised on the values in its uniform buffers at each draw and never frees that
  // copy, not even with the device: about 20 KB for each draw of each request, for the life of
  // the process. The layout is the same in both address spaces, so the bytes do not change.
  void set_uniforms(const UniformBlock& block, Stage visibility,
                    std::string_view label = "Uniform Buffer");
  // The same with a label first, for settings that end in a run-time sized array.
  void set_storage(std::string_view label, const UniformBlock& block, Stage visibility);
  // A read-only storage buffer at the next binding. One larger than the device can bind ends
  // the request with a message naming the limit.
  void add_storage(std::string_view label, std::span<const std::byte> bytes, Stage visibility);
  // A column as a data texture at the next binding; the scalar its shader reads.
  numeric_data::WgslScalar add_column(std::string_view label, const NumericData& column,
                                      Stage visibility);
  // The textures of an encoding plan, from the next binding on.
  void add_color(const color_mode::ColorModePlan& plan, Stage visibility);
  void add_scalar(const scalar_mode::ScalarModePlan& plan, Stage visibility);
  void add_criteria(const emphasis_mode::EmphasisCriteriaPlan& plan, Stage visibility);

  // The layer's filtering ("is_filtered_in", fragment stage) and selection ("is_selected_in",
  // both stages) criteria at the next bindings; the WGSL of the `filtering_module` and
  // `selection_module` placeholders.
  struct EmphasisModules {
    std::string filtering;
    std::string selection;
  };
  EmphasisModules add_emphasis(const std::vector<emphasis_mode::EmphasisCriteria>& filtering,
                               const std::vector<emphasis_mode::EmphasisCriteria>& selection);

  // Compiles `wgsl`, builds layout, bind group and pipeline (the shared layer blend, no vertex
  // buffers) and records viewport, scissor and `primitive.vertices` x `instances`. Does
  // nothing at all when the visible plot area is empty or not finite. On a pass that can
  // flush, more than `kLargestWholeDraw` instances are drawn in parts of `kInstancesPerPart`,
  // the pass flushed after each (at most two parts in flight).
  static constexpr uint64_t kLargestWholeDraw = uint64_t{1} << 20;
  static constexpr uint64_t kInstancesPerPart = uint64_t{1} << 16;
  void draw(gpu::RenderPass& pass, const PlotArea& area, const DrawLabels& labels,
            std::string_view wgsl, uint64_t instances, DrawPrimitive primitive = {});

 private:
  void add_texture(gpu::Texture texture, WGPUTextureSampleType sample_type, Stage visibility);

  const gpu::GpuContext* gpu_;
  uint32_t next_binding_ = 1;
  gpu::Buffer uniforms_;
  std::vector<gpu::Buffer> storage_;
  std::vector<gpu::Texture> textures_;
  std::vector<WGPUBindGroupLayoutEntry> layout_entries_;
  std::vector<WGPUBindGroupEntry> group_entries_;
  std::vector<gpu::TextureView> views_;
};

// ----- SVG -----

// Appends the layer's group: id `layer_id`, translated to the plot area's top-left corner and
// clipped to (0, 0, width, height), holding `children` in order.
void append_group(two::SvgContext& svg, const std::string& layer_id, const PlotArea& area,
                  std::vector<two::TwoElement> children);

}  // namespace orvel_core::layers::mark_layer
