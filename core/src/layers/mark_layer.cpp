/*
 * Shared machinery for mark layers. It locates the plot area in the target, maps it onto a GPU
 * viewport and scissor, checks column lengths, works out each element's emphasis and background
 * colour, projects points for SVG, packs uniform bytes and assembles a draw. MarkDraw is the GPU
 * path. A layer adds columns, palettes, scalar columns and criteria, each taking the next binding.
 * It then sets the uniform block, which goes in at binding 0 ahead of the others, and calls draw.
 * draw builds the shader module, layouts and pipeline from the collected entries and records the
 * instanced draw, split into flushed parts when the draw is large. The SVG path wraps a layer's
 * elements in one translated, clipped group.
 */
#include "layers/mark_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "colormaps_categorical.hpp"
#include "curve_and_polygon_utils.hpp"
#include "fault.hpp"
#include "gpu/binding.hpp"
#include "log.hpp"

namespace orvel_core::layers::mark_layer {

namespace {

// Stage is read as bits: bit 1 adds the vertex stage and bit 2 adds the fragment stage, so a value
// with both bits set yields both.
WGPUShaderStage stages(Stage s) {
  WGPUShaderStage out = WGPUShaderStage_None;
  if ((static_cast<uint8_t>(s) & 1) != 0) out |= WGPUShaderStage_Vertex;
  if ((static_cast<uint8_t>(s) & 2) != 0) out |= WGPUShaderStage_Fragment;
  return out;
}

// Each texel kind maps to the single-channel format of the same width and signedness. The trailing
// return covers a value outside the enum.
WGPUTextureFormat texture_format(numeric_data::TexelKind kind) {
  using numeric_data::TexelKind;
  switch (kind) {
    case TexelKind::R8Uint: return WGPUTextureFormat_R8Uint;
    case TexelKind::R16Uint: return WGPUTextureFormat_R16Uint;
    case TexelKind::R32Uint: return WGPUTextureFormat_R32Uint;
    case TexelKind::R8Sint: return WGPUTextureFormat_R8Sint;
    case TexelKind::R16Sint: return WGPUTextureFormat_R16Sint;
    case TexelKind::R32Sint: return WGPUTextureFormat_R32Sint;
    case TexelKind::R32Float: return WGPUTextureFormat_R32Float;
  }
  return WGPUTextureFormat_R32Float;
}

// Float texels are declared unfilterable, as WebGPU requires for R32Float unless an optional
// feature is enabled.
WGPUTextureSampleType sample_type(numeric_data::WgslScalar scalar) {
  switch (scalar) {
    case numeric_data::WgslScalar::U32: return WGPUTextureSampleType_Uint;
    case numeric_data::WgslScalar::I32: return WGPUTextureSampleType_Sint;
    case numeric_data::WgslScalar::F32: return WGPUTextureSampleType_UnfilterableFloat;
  }
  return WGPUTextureSampleType_UnfilterableFloat;
}

bool finite(float v) { return std::isfinite(v); }

}  // namespace

// ----- Plot area -----

bool PlotArea::is_drawable() const {
  // NaN or infinite margins or sizes, or a width or height of zero or less, leave nothing to draw.
  return finite(left) && finite(top) && finite(width) && finite(height) && width > 0.0f &&
         height > 0.0f;
}

PlotArea plot_area(const std::optional<render_traits::MarginParams>& bounds,
                   const render_traits::ViewParams& view) {
  // The area is the view minus the resolved margins. An 800 x 600 view with margins of left 60,
  // right 20, top 10 and bottom 40 gives an area at (60, 10) of 720 x 550.
  const auto m = curve_and_polygon_utils::resolve_margins(bounds, view.margins);
  const float left = static_cast<float>(m.left);
  const float right = static_cast<float>(m.right);
  const float top = static_cast<float>(m.top);
  const float bottom = static_cast<float>(m.bottom);
  PlotArea area;
  area.left = left;
  area.top = top;
  // Margins wider than the view make the width negative, and is_drawable then rejects it.
  area.width = static_cast<float>(view.width) - (left + right);
  area.height = static_cast<float>(view.height) - (top + bottom);
  return area;
}

std::optional<PixelRect> visible_rect(const PlotArea& area, uint32_t target_width,
                                      uint32_t target_height) {
  if (!area.is_drawable()) return std::nullopt;
  // In doubles: left + width may overflow a float's exact range, never a double's.
  const double x0 = std::max<double>(area.left, 0.0);
  const double y0 = std::max<double>(area.top, 0.0);
  const double x1 = std::min<double>(double{area.left} + area.width, target_width);
  const double y1 = std::min<double>(double{area.top} + area.height, target_height);
  // The comparisons are negated so that NaN also counts as empty.
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  PixelRect r;
  // Truncation to whole pixels can turn a sliver thinner than a pixel into a width of 0, which is
  // rejected below.
  r.x = static_cast<uint32_t>(x0);
  r.y = static_cast<uint32_t>(y0);
  r.width = static_cast<uint32_t>(x1 - x0);
  r.height = static_cast<uint32_t>(y1 - y0);
  if (r.width == 0 || r.height == 0) return std::nullopt;
  return r;
}

Viewport viewport_for(const PlotArea& area, uint32_t target_width, uint32_t target_height,
                      uint32_t max_dimension_2d) {
  // The device maps a viewport of at most the largest texture side whose edges lie within twice
  // that distance of the origin; such a viewport may reach past the target, keeping positions
  // exact while the scissor cuts what lies outside.
  const double max_size = max_dimension_2d;
  const double range = 2.0 * max_size;
  const double right = double{area.left} + area.width;
  const double bottom = double{area.top} + area.height;
  // With a limit of 8192, range is 16384. An area 8000 wide at left -100 passes and is mapped
  // exactly as it is. An area 9000 wide fails, because it is larger than one viewport may be.
  if (area.width <= max_size && area.height <= max_size && area.left >= -range &&
      area.top >= -range && right <= range - 1.0 && bottom <= range - 1.0) {
    return {area.left, area.top, area.width, area.height, true};
  }
  // The fallback viewport is only the visible part. Normalized coordinates then stretch over that
  // part instead of the whole area, which is why exact is false.
  const float x0 = std::max(area.left, 0.0f);
  const float y0 = std::max(area.top, 0.0f);
  const float x1 = static_cast<float>(std::min<double>(right, target_width));
  const float y1 = static_cast<float>(std::min<double>(bottom, target_height));
  return {x0, y0, x1 - x0, y1 - y0, false};
}

bool set_plot_viewport(gpu::RenderPass& pass, const PlotArea& area) {
  const auto visible = visible_rect(area, pass.target_width(), pass.target_height());
  if (!visible) return false;
  constexpr uint32_t kDeviceMaxDimension2d = 8192;  // the default limit of every request device
  const Viewport vp =
      viewport_for(area, pass.target_width(), pass.target_height(), kDeviceMaxDimension2d);
  // This warns on every draw of such an area, including each rebind after a flush.
  if (!vp.exact) {
    ORVEL_LOG_WARN("orvel_core::layers::mark_layer", "plot area of ", area.width, " x ",
                   area.height, " px is larger than one viewport can map; drawn into its visible part");
  }
  // The viewport may reach past the target. The scissor keeps the pixels inside the visible
  // rectangle.
  pass.set_viewport(vp.x, vp.y, vp.width, vp.height);
  pass.set_scissor_rect(visible->x, visible->y, visible->width, visible->height);
  return true;
}

// ----- Construction checks -----

void check_column_len(const NumericData& column, std::string_view name, uint64_t n,
                      std::string_view reference) {
  const uint64_t len = column.len();
  // The report names both columns and both lengths, for example "target_position_x has length 9
  // but source_position_x has length 10".
  if (len != n) {
    assert_eq_failed(std::string(name) + " has length " + std::to_string(len) + " but " +
                         std::string(reference) + " has length " + std::to_string(n),
                     len, n);
  }
}

// ----- Per-element emphasis -----

Emphasis emphasis_of(const std::vector<emphasis_mode::EmphasisCriteria>& filtering,
                     const std::vector<emphasis_mode::EmphasisCriteria>& selection,
                     uint64_t index) {
  Emphasis e;
  e.drawn = emphasis_mode::cpu_is_included(filtering, index);
  // Only drawn elements can be background. An element that is filtered out is neither drawn nor
  // background, whatever its selection.
  e.background = e.drawn && !emphasis_mode::cpu_is_included(selection, index);
  return e;
}

std::array<float, 4> background_rgba(const std::optional<color_mode::Rgb>& colour) {
  // Channels from 0 to 255 are scaled to [0, 1] with full alpha, using kDefaultBackground when no
  // colour is given. For example, (255, 0, 51) becomes (1, 0, 0.2, 1).
  const color_mode::Rgb c = colour.value_or(kDefaultBackground);
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
}

uint32_t background_packed(const std::optional<color_mode::Rgb>& colour) {
  const color_mode::Rgb c = colour.value_or(kDefaultBackground);
  // Red goes in the low byte: (10, 20, 30) packs to 0x1E140A. svg_rgb unpacks in the same order.
  return uint32_t{c.r} | (uint32_t{c.g} << 8) | (uint32_t{c.b} << 16);
}

two::TwoColor svg_rgb(uint32_t packed) {
  return two::TwoColor::rgb(static_cast<uint8_t>(packed & 0xff),
                            static_cast<uint8_t>((packed >> 8) & 0xff),
                            static_cast<uint8_t>((packed >> 16) & 0xff));
}

// ----- View transform -----

ViewTransform ViewTransform::of(const render_traits::ViewParams& view, const PlotArea& area,
                                UnitsMode x_unit, UnitsMode y_unit,
                                const std::optional<positioning::ModelMatrix>& model) {
  // Captures everything the positioning functions need, so the SVG loops can project each element
  // without rebuilding the camera.
  ViewTransform t;
  t.camera = positioning::camera_f64(view);
  t.model = model;
  t.x_unit = x_unit;
  t.y_unit = y_unit;
  t.aspect_ratio_mode = view.aspect_ratio_mode;
  t.aspect_ratio_alignment_mode = view.aspect_ratio_alignment_mode;
  t.plot_width = area.width;
  t.plot_height = area.height;
  return t;
}

std::pair<float, float> ViewTransform::position(float x, float y) const {
  return positioning::get_point_position(camera, x_unit, y_unit, aspect_ratio_mode,
                                         aspect_ratio_alignment_mode, model, x, y, plot_width,
                                         plot_height);
}

positioning::PointProjector ViewTransform::projector() const {
  return positioning::PointProjector(camera, x_unit, y_unit, aspect_ratio_mode,
                                     aspect_ratio_alignment_mode, model, plot_width, plot_height);
}

std::pair<float, float> ViewTransform::size(float sx, float sy) const {
  return positioning::get_point_size(camera, x_unit, y_unit, aspect_ratio_mode,
                                     aspect_ratio_alignment_mode, model, sx, sy, plot_width,
                                     plot_height);
}

Mat4 data_to_norm(const render_traits::ViewParams& view, const PlotArea& area,
                  const std::optional<positioning::ModelMatrix>& model) {
  // The aspect ratio passed in is the plot area's width over its height; 720 x 550 gives about
  // 1.309.
  return positioning::data_to_norm(positioning::camera_f64(view), view.aspect_ratio_mode,
                                   view.aspect_ratio_alignment_mode, area.width / area.height,
                                   model);
}

float size_to_pixels(const ViewTransform& view, UnitsMode unit, float value, DataSizeAxis axis) {
  // Pixels pass through unchanged. Normalized sizes scale by the plot height, so 0.01 on a
  // 550-pixel area gives 5.5. Data sizes are projected as (value, value); the Vertical axis takes
  // the vertical magnitude and the other axis the mean of both.
  switch (unit) {
    case UnitsMode::Pixels: return value;
    case UnitsMode::Normalized: return value * view.plot_height;
    case UnitsMode::Data: {
      const auto [sx, sy] = view.size(value, value);
      return axis == DataSizeAxis::Vertical ? std::abs(sy) : (std::abs(sx) + std::abs(sy)) / 2.0f;
    }
  }
  return value;
}

// ----- Uniform block -----

UniformBlock& UniformBlock::f32(std::size_t offset, float value) {
  // Writes past the end of the block are dropped without a fault. memcpy stores the value's bytes
  // in the host's byte order.
  if (offset + 4 <= bytes_.size()) std::memcpy(bytes_.data() + offset, &value, 4);
  return *this;
}

UniformBlock& UniformBlock::u32(std::size_t offset, uint32_t value) {
  if (offset + 4 <= bytes_.size()) std::memcpy(bytes_.data() + offset, &value, 4);
  return *this;
}

UniformBlock& UniformBlock::vec2(std::size_t offset, float x, float y) {
  return f32(offset, x).f32(offset + 4, y);
}

UniformBlock& UniformBlock::vec4(std::size_t offset, const std::array<float, 4>& v) {
  // Four consecutive floats at 4-byte steps, each bounded by the same size check.
  for (std::size_t k = 0; k < 4; ++k) f32(offset + 4 * k, v[k]);
  return *this;
}

UniformBlock& UniformBlock::mat4(std::size_t offset, const Mat4& m) {
  // Sixteen floats written in the order of m, at 4-byte steps, so a mat4 fills 64 bytes.
  for (std::size_t k = 0; k < 16; ++k) f32(offset + 4 * k, m[k]);
  return *this;
}

// ----- WGSL helpers -----

shader_modules::ShaderBuilder& define_view_helpers(shader_modules::ShaderBuilder& builder) {
  // Both helpers are named definitions that the layer shaders refer to as scale and translate.
  return builder.define("scale", positioning::wgsl_scale())
      .define("translate", positioning::wgsl_translate());
}

shader_modules::ShaderBuilder& define_flat_texel_coord(shader_modules::ShaderBuilder& builder) {
  return builder.define("flat_texel_coord", numeric_data::flat_texel_coord_wgsl());
}

// ----- GPU draw -----

MarkDraw::MarkDraw(const gpu::GpuContext& gpu) : gpu_(&gpu) {}

void MarkDraw::set_uniforms(const UniformBlock& block, Stage visibility, std::string_view label) {
  // A read-only storage buffer, not a uniform buffer: see the header.
  set_storage(label, block, visibility);
}

void MarkDraw::set_storage(std::string_view label, const UniformBlock& block, Stage visibility) {
  // The buffer is held in uniforms_ so it lives until draw builds the bind group from it.
  uniforms_ = gpu_->create_buffer_with_data(label, WGPUBufferUsage_Storage, block.bytes());
  // The entries are inserted at the front, so binding 0 leads both lists however late the block is
  // set.
  layout_entries_.insert(layout_entries_.begin(),
                         gpu::storage_buffer_layout(0, stages(visibility), true));
  group_entries_.insert(group_entries_.begin(), gpu::buffer_entry(0, uniforms_));
}

void MarkDraw::add_storage(std::string_view label, std::span<const std::byte> bytes,
                           Stage visibility) {
  // A buffer larger than the device can bind ends the request, reporting both sizes.
  const uint64_t max = gpu_->limits().max_storage_buffer_binding_size;
  if (bytes.size() > max) {
    fault(std::string(label) + ": " + std::to_string(bytes.size()) +
          " bytes are more than the device binds in one storage buffer (" + std::to_string(max) +
          " bytes)");
  }
  // The binding comes from the shared counter, so storage buffers and textures interleave in the
  // order they are added.
  const uint32_t binding = next_binding_++;
  storage_.push_back(gpu_->create_buffer_with_data(
      label, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, bytes));
  layout_entries_.push_back(gpu::storage_buffer_layout(binding, stages(visibility), true));
  group_entries_.push_back(gpu::buffer_entry(binding, storage_.back()));
}

void MarkDraw::add_texture(gpu::Texture texture, WGPUTextureSampleType type, Stage visibility) {
  const uint32_t binding = next_binding_++;
  // The view and the texture are both kept in members, so they outlive the bind group built in
  // draw.
  views_.push_back(texture.create_view());
  layout_entries_.push_back(gpu::texture_layout(binding, stages(visibility), type));
  group_entries_.push_back(gpu::texture_entry(binding, views_.back()));
  textures_.push_back(std::move(texture));
}

numeric_data::WgslScalar MarkDraw::add_column(std::string_view label, const NumericData& column,
                                              Stage visibility) {
  // The column's layout and texel kind are planned against the device's largest texture side.
  const auto upload =
      numeric_data::plan_texel_upload(column, gpu_->limits().max_texture_dimension_2d, label);
  // The last row may be partial (or the column empty): it reads as zeros.
  const WGPUTextureFormat format = texture_format(upload.kind);
  gpu::Texture texture = gpu_->create_texture_with_leading_texels(
      label, upload.width, upload.height, format, WGPUTextureUsage_TextureBinding, upload.texels);
  // The scalar type is returned so the caller can inject the matching element type into the
  // shader.
  const auto scalar = numeric_data::wgsl_scalar(upload.kind);
  add_texture(std::move(texture), sample_type(scalar), visibility);
  return scalar;
}

void MarkDraw::add_color(const color_mode::ColorModePlan& plan, Stage visibility) {
  // Each source is either a data column, uploaded like any column, or an inline palette.
  for (const auto& source : plan.textures) {
    if (source.column) {
      add_column(source.label, *source.column, visibility);
      continue;
    }
    const uint64_t count = source.palette.size();
    // A palette must fit one texture row. An empty palette, or one longer than the largest side
    // (say 10000 colours against 8192), ends the request.
    if (count == 0 || count > gpu_->limits().max_texture_dimension_2d) {
      fault(source.label + ": a palette of " + std::to_string(count) +
            " colours does not fit one texture row of at most " +
            std::to_string(gpu_->limits().max_texture_dimension_2d));
    }
    // One RGBA32Float texel per palette entry, in a single row.
    gpu::Texture texture = gpu_->create_texture_with_data(
        source.label, static_cast<uint32_t>(count), 1, WGPUTextureFormat_RGBA32Float,
        WGPUTextureUsage_TextureBinding, std::as_bytes(std::span(source.palette)));
    add_texture(std::move(texture), WGPUTextureSampleType_UnfilterableFloat, visibility);
  }
}

void MarkDraw::add_scalar(const scalar_mode::ScalarModePlan& plan, Stage visibility) {
  // A constant scalar adds no texture and uses no binding.
  if (plan.column) add_column(plan.label, *plan.column, visibility);
}

void MarkDraw::add_criteria(const emphasis_mode::EmphasisCriteriaPlan& plan, Stage visibility) {
  for (const auto& source : plan.textures) add_column(source.label, source.column, visibility);
}

MarkDraw::EmphasisModules MarkDraw::add_emphasis(
    const std::vector<emphasis_mode::EmphasisCriteria>& filtering,
    const std::vector<emphasis_mode::EmphasisCriteria>& selection) {
  // The filter plan is added before the selection plan is made, so the selection's next_binding()
  // already counts the filter textures. Filtering is read only by the fragment stage; selection is
  // read by both stages.
  const auto filter_plan = emphasis_mode::plan_emphasis_criteria(filtering, "is_filtered_in",
                                                                 "filter_data", next_binding());
  add_criteria(filter_plan, Stage::Fragment);
  const auto select_plan = emphasis_mode::plan_emphasis_criteria(selection, "is_selected_in",
                                                                 "select_data", next_binding());
  add_criteria(select_plan, Stage::VertexFragment);
  return {filter_plan.wgsl, select_plan.wgsl};
}

void MarkDraw::draw(gpu::RenderPass& pass, const PlotArea& area, const DrawLabels& labels,
                    std::string_view wgsl, uint64_t instances, DrawPrimitive primitive) {
  // Visibility is checked before any shader or pipeline is made.
  const auto visible = visible_rect(area, pass.target_width(), pass.target_height());
  if (!visible) return;
  // The draw arguments are 32-bit, so a larger count ends the request.
  if (instances > std::numeric_limits<uint32_t>::max()) {
    fault(std::string(labels.pipeline) + ": " + std::to_string(instances) +
          " elements are more than one draw can hold");
  }

  // The module, the layouts, the bind group and the pipeline are built anew on every draw; nothing
  // is cached between draws.
  const gpu::ShaderModule module = gpu_->create_shader_module(labels.shader, wgsl);
  const gpu::BindGroupLayout layout =
      gpu_->create_bind_group_layout(labels.bind_group_layout, layout_entries_);
  const gpu::BindGroup group = gpu_->create_bind_group(labels.bind_group, layout, group_entries_);
  const gpu::PipelineLayout pipeline_layout =
      gpu_->create_pipeline_layout(labels.pipeline_layout, {&layout});
  gpu::RenderPipelineOptions options;
  options.label = labels.pipeline;
  options.module = &module;
  options.layout = &pipeline_layout;
  options.blend = gpu::Blend::kLayer;
  options.topology = primitive.topology;
  const gpu::RenderPipeline pipeline = gpu_->create_render_pipeline(options);

  // What a pass needs set before a draw, again after each flush.
  const auto bind = [&] {
    if (!set_plot_viewport(pass, area)) return false;
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    return true;
  };
  if (!bind()) return;
  // The software driver bins a draw's primitives ahead of rasterizing them, and while its
  // rasterizer threads wait for a busy processor, the bins of one draw of millions of marks
  // grow to several times the marks' own data. A large draw is therefore recorded in parts,
  // each submitted on its own, and a part waits for the one before it to be drawn; the marks
  // land in the same order. Up to about a million marks the draw goes whole: the waits would
  // cost it a tenth or more of its time for bins of some tens of MiB.
  uint64_t first = 0;
  // Let P be kInstancesPerPart. When the count exceeds kLargestWholeDraw, full parts of P are
  // drawn while more than P remain. For 2.5 P instances, parts start at 0 and at P, and the last
  // half part starts at 2P below. If the pass cannot flush, the rest goes in one call.
  while (instances > kLargestWholeDraw && instances - first > kInstancesPerPart &&
         pass.can_flush()) {
    pass.draw(primitive.vertices, static_cast<uint32_t>(kInstancesPerPart), 0,
              static_cast<uint32_t>(first));
    first += kInstancesPerPart;
    pass.flush();
    // The result is ignored: the area was visible before the flush and has not changed.
    bind();
  }
  // This draws the remainder, or the whole draw starting at 0 when no split happened.
  pass.draw(primitive.vertices, static_cast<uint32_t>(instances - first), 0,
            static_cast<uint32_t>(first));
}

// ----- SVG -----

void append_group(two::SvgContext& svg, const std::string& layer_id, const PlotArea& area,
                  std::vector<two::TwoElement> children) {
  two::TwoElement::Group group;
  group.id = layer_id;
  // Children are placed relative to the plot area's top-left corner, so the clip starts at (0, 0)
  // in that local space.
  group.translate = std::pair<double, double>(area.left, area.top);
  group.clip = two::ClipRect{0.0, 0.0, area.width, area.height};
  group.children = std::move(children);
  // Moved in, not listed in braces: an initializer list would copy every path's text.
  std::vector<two::TwoElement> elements;
  elements.emplace_back(std::move(group));
  two::svg::update_svg(svg, elements);
}

}  // namespace orvel_core::layers::mark_layer
