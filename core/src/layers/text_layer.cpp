/*
 * Implements the text layer. The constructor checks that units and column lengths agree. prepare
 * builds or memoises the glyph data on the CPU, resolving the font family to a built-in face, a
 * store font or the fallback face. draw_gpu then uploads the atlas, instances and uniforms and
 * draws one instanced quad per glyph, and it faults when prepare has not run first. draw_svg and
 * pick work from the parameters alone: SVG text elements and the nearest anchor in data space.
 */
#include "layers/text_layer.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "bindings/python.hpp"
#include "cache.hpp"
#include "fault.hpp"
#include "gpu/binding.hpp"
#include "gpu/context.hpp"
#include "gpu/encoding.hpp"
#include "layers/mark_layer.hpp"
#include "layers/text_fonts.hpp"
#include "log.hpp"
#include "picking_geometry.hpp"
#include "positioning.hpp"
#include "shader_modules.hpp"
#include "two.hpp"

// Declared outside the namespace and resolved at link time; used here only for "text_layer.wgsl".
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::text_layer {

namespace {

constexpr const char* kLogTarget = "orvel_core::layers::text_layer";

// Turns the whole text list into one memo-key element: each string quoted, joined with ", " inside
// brackets.
std::string debug_text_vec(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += reader::debug_quoted(texts[i]);
  }
  out += "]";
  return out;
}

two::TextBaseline svg_baseline(TextBaselineMode mode) {
  switch (mode) {
    case TextBaselineMode::Top:
      return two::TextBaseline::TextBeforeEdge;
    case TextBaselineMode::Middle:
      return two::TextBaseline::Middle;
    case TextBaselineMode::Bottom:
      return two::TextBaseline::TextAfterEdge;
    case TextBaselineMode::Alphabetic:
      break;
  }
  return two::TextBaseline::Alphabetic;
}

// Takes only components 0 to 2 of the configured colour.
std::optional<color_mode::Rgb> background_of(const TextLayerParams& p) {
  if (!p.background_fill_color) return std::nullopt;
  const auto& c = *p.background_fill_color;
  return color_mode::Rgb{c[0], c[1], c[2]};
}

// `TextLayerUniforms`: 256 bytes in the WGSL layout of text_layer.wgsl.
mark_layer::UniformBlock uniform_block(const TextLayerParams& p,
                                       const render_traits::ViewParams& view,
                                       const mark_layer::PlotArea& area,
                                       const color_mode::PreparedColorMode& fill) {
  // Offsets must match the WGSL struct of text_layer.wgsl, including the gaps before the mat4
  // fields, so moving or adding a field means changing the shader too.
  mark_layer::UniformBlock u(256);
  u.vec2(0, area.width, area.height)
      .mat4(16, mark_layer::data_to_norm(view, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, p.text_size)
      .u32(92, static_cast<uint32_t>(p.text_size_unit_mode))
      .u32(96, static_cast<uint32_t>(view.aspect_ratio_mode))
      .u32(100, static_cast<uint32_t>(view.aspect_ratio_alignment_mode))
      .mat4(112, model_matrix::f32_or_identity(p.model_matrix))
      .f32(176, p.text_rotation.value_or(0.0f))
      .u32(180, fill.mode)
      .vec4(192, fill.color)
      .u32(208, fill.reverse)
      .vec2(216, fill.domain)
      .vec4(224, mark_layer::background_rgba(background_of(p)))
      .u32(240, p.enable_background_fill_color ? 1u : 0u);
  return u;
}

// The angle is in degrees and is negated before the standard rotation, so a positive angle turns
// clockwise when y points up.
std::string_view rotate_z_wgsl() {
  return R"(fn rotate_z(angle: f32) -> mat4x4<f32> {
    let a = -angle * 3.14159265359 / 180.0;
    let c = cos(a);
    let s = sin(a);
    return mat4x4<f32>(
        vec4<f32>(c, s, 0.0, 0.0),
        vec4<f32>(-s, c, 0.0, 0.0),
        vec4<f32>(0.0, 0.0, 1.0, 0.0),
        vec4<f32>(0.0, 0.0, 0.0, 1.0));
}
)";
}

}  // namespace

// Data-unit text sizes need both axes in data units. Every per-element column must have one entry
// per string, which the loops in draw_svg and pick rely on.
TextLayer::TextLayer(TextLayerParams params, render_traits::ViewParams view)
    : params_(std::move(params)), view_(std::move(view)) {
  const auto& p = params_;
  if (p.text_size_unit_mode == UnitsMode::Data &&
      (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data)) {
    fault("text_size_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
  }
  const uint64_t n = p.text_vec.size();
  if (p.fill_color) p.fill_color->validate_len(n);
  for (const auto& c : p.selection_criteria) c.validate_len(n);
  for (const auto& c : p.filtering_criteria) c.validate_len(n);
  mark_layer::check_column_len(p.position_x, "position_x", n, "text_vec");
  mark_layer::check_column_len(p.position_y, "position_y", n, "text_vec");
}

// Holds exactly the inputs of build_internal_text_layer_data apart from the font, which prepare
// appends. Colour, rotation and emphasis criteria are left out because the glyph data does not
// depend on them.
std::vector<std::string> TextLayer::base_memo_key() const {
  const auto& p = params_;
  return {p.layer_id,
          debug_text_vec(p.text_vec),
          p.position_x.fmt(),
          p.position_y.fmt(),
          numeric_data::format_f32(p.text_size),
          std::string(reader::choice_name(p.text_align_mode)),
          std::string(reader::choice_name(p.text_baseline_mode))};
}

// The family's glyph data is memoised under its font key. When the family cannot be used yet, the
// data for the fallback face is memoised under kDefaultFontKey instead, and the result is
// Incomplete so a later prepare can try again.
runtime::Task<render_traits::PrepareResult> TextLayer::prepare(const gpu::GpuContext* gpu) {
  (void)gpu;  // glyph data is built on the CPU
  const auto& p = params_;
  const bool use_cache = view_.cache_enabled;
  auto build = [this](const text_fonts::FontSource& font) {
    const auto& q = params_;
    return text_glyphs::build_internal_text_layer_data(font, q.text_vec, q.position_x,
                                                       q.position_y, q.text_size,
                                                       q.text_align_mode, q.text_baseline_mode);
  };

  std::shared_ptr<const CachedInternalTextLayerData> data;
  bool family_unavailable = false;
  if (p.font_family) {
    const std::string family = *p.font_family;
    const std::string key_text = text_fonts::font_key(family, p.font_weight, p.font_style);
    auto key = base_memo_key();
    key.push_back(key_text);
    // Why the family's own font could not be used (nothing is memoised then).
    const char* unavailable = nullptr;
    // Captures by reference; it runs only inside the co_await below, while the captured locals are
    // alive.
    auto resolve = [&]() -> runtime::Task<std::optional<CachedInternalTextLayerData>> {
      if (auto face = text_fonts::builtin_face(family, p.font_weight, p.font_style)) {
        co_return build(text_fonts::FontSource::builtin(*face));
      }
      const std::string store = std::string(text_fonts::kFontStoreName);
      const std::string store_key =
          text_fonts::font_store_key(family, p.font_weight, p.font_style);
      // Fonts always peek first, whatever the request's wait_for_store_gets.
      const uint8_t status = co_await bindings::python::zarr_get_status(store, store_key);
      // Status 0 (not ready) and the failures below return nullopt, so `unavailable` records why
      // for the log.
      if (status == 0) {
        unavailable = "not ready";
        co_return std::nullopt;
      }
      // Status 2 means the store lacks the font. The fallback data is then memoised under the
      // family's own key and counts as complete.
      if (status == 2) {
        // The store has no such font: the fallback face stands in for the family.
        co_return build(text_fonts::FontSource::builtin(text_fonts::fallback_face()));
      }
      // with_timeout yields an empty optional when the store does not answer within the view's
      // store timeout.
      auto fetched = co_await runtime::with_timeout(bindings::python::zarr_get(store, store_key),
                                                    view_.store_timeout());
      if (!fetched) {
        unavailable = "timed out";
        co_return std::nullopt;
      }
      if (!fetched->ok()) {
        unavailable = "refused";
        co_return std::nullopt;
      }
      if (fetched->absent()) {
        co_return build(text_fonts::FontSource::builtin(text_fonts::fallback_face()));
      }
      // The parse identity is "store:" plus the font key without ".ttf", so each family, weight
      // and style pair is parsed once per thread.
      co_return build(text_fonts::FontSource::fetched(key_text, *fetched->bytes));
    };
    data = co_await cache::use_memo_internal_text_layer_data(std::move(key), use_cache,
                                                             std::move(resolve));
    if (!data) {
      family_unavailable = true;
      ORVEL_LOG_DEBUG(kLogTarget, "font ", key_text, " ", unavailable,
                      ": drawing with the fallback face");
    }
  }
  // Reached with no family set, or when the family's font was unavailable.
  if (!data) {
    auto key = base_memo_key();
    key.emplace_back(text_fonts::kDefaultFontKey);
    auto fallback = [&]() -> runtime::Task<std::optional<CachedInternalTextLayerData>> {
      co_return build(text_fonts::FontSource::builtin(text_fonts::fallback_face()));
    };
    data = co_await cache::use_memo_internal_text_layer_data(std::move(key), use_cache,
                                                             std::move(fallback));
  }
  data_ = std::move(data);
  // Incomplete tells the caller that the fallback face stood in only because the family's font
  // could not be fetched yet.
  co_return family_unavailable ? render_traits::PrepareResult::Incomplete
                               : render_traits::PrepareResult::Complete;
}

// Leaves the glyph atlas unused: it emits text elements named by family, so a missing family or
// atlas_error does not affect this output.
runtime::Task<void> TextLayer::draw_svg(two::SvgContext& svg) {
  const auto& p = params_;
  const auto area = mark_layer::plot_area(p.bounds, view_);
  const auto transform = mark_layer::ViewTransform::of(view_, area, p.data_unit_mode_x,
                                                       p.data_unit_mode_y, p.model_matrix);
  const auto domain = color_mode::resolved_domain(p.fill_color);
  const uint32_t background = mark_layer::background_packed(background_of(p));
  std::vector<two::TwoElement> children;
  children.reserve(p.text_vec.size());
  for (std::size_t j = 0; j < p.text_vec.size(); ++j) {
    const auto emphasis =
        mark_layer::emphasis_of(p.filtering_criteria, p.selection_criteria, j);
    if (!emphasis.drawn) continue;
    // Filtered-out elements are skipped; y is flipped below, since the plot area's y points up and
    // SVG's points down.
    const auto [px, py] = transform.position(p.position_x.get_f32(j), p.position_y.get_f32(j));
    const uint32_t colour = emphasis.background && p.enable_background_fill_color
                                ? background
                                : color_mode::cpu_fill_color(p.fill_color, j, domain);
    two::TwoText text;
    text.text = p.text_vec[j];
    text.x = px;
    text.y = static_cast<double>(area.height) - py;
    text.rotation = static_cast<double>(p.text_rotation.value_or(0.0f));
    // Casts the numeric value of the align mode, so it relies on TextAnchor numbering Start,
    // Middle and End as TextAlignMode does.
    text.anchor = static_cast<two::TextAnchor>(static_cast<uint8_t>(p.text_align_mode));
    text.baseline = svg_baseline(p.text_baseline_mode);
    text.opacity = 1.0;
    text.fill = mark_layer::svg_rgb(colour);
    text.font_size = p.text_size;
    text.font_family = p.font_family.value_or("Helvetica");
    text.font_weight = p.font_weight == FontWeight::Bold ? "bold" : "normal";
    text.font_style = p.font_style == FontStyle::Oblique  ? "oblique"
                      : p.font_style == FontStyle::Italic ? "italic"
                                                          : "normal";
    children.emplace_back(std::move(text));
  }
  mark_layer::append_group(svg, p.layer_id, area, std::move(children));
  co_return;
}

// Faults when prepare has not set data_, and raises atlas_error here, the only place where it
// stops output.
runtime::Task<void> TextLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  if (!data_) fault("Internal data was not prepared. Call prepare() first.");
  const auto& data = *data_;
  if (data.atlas_error) fault(*data.atlas_error);
  // No glyph has pixels (no strings, blank strings): nothing to bind, nothing to draw.
  if (data.instance_count() == 0 || data.atlas_width == 0 || data.atlas_height == 0) co_return;
  // The build checks against kMaxAtlasDimension; this also checks the limit of the device in use.
  const uint32_t max_side = gpu.limits().max_texture_dimension_2d;
  if (data.atlas_width > max_side || data.atlas_height > max_side) {
    fault("the text layer's glyphs do not fit the text atlas (" +
          std::to_string(data.atlas_width) + " x " + std::to_string(data.atlas_height) +
          " texels needed, the device allows " + std::to_string(max_side) + " a side)");
  }
  const auto& p = params_;
  const auto area = mark_layer::plot_area(p.bounds, view_);
  if (!mark_layer::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  // Bindings 0 to 2 are fixed. Colour, filtering and selection textures follow from 3 in that
  // order, so each base counts the textures of the groups before it, and the loop below must visit
  // them in the same order.
  auto fill = color_mode::prepare_color_mode(gpu, p.fill_color, 3);
  const uint32_t filter_base = 3 + static_cast<uint32_t>(fill.textures.size());
  auto filtering = emphasis_mode::prepare_emphasis_criteria(gpu, p.filtering_criteria,
                                                            "is_filtered_in", "filter_data",
                                                            filter_base);
  const uint32_t select_base = filter_base + static_cast<uint32_t>(filtering.textures.size());
  auto selection = emphasis_mode::prepare_emphasis_criteria(gpu, p.selection_criteria,
                                                            "is_selected_in", "select_data",
                                                            select_base);

  const gpu::Texture atlas = gpu.create_texture_with_data(
      "Text Atlas", data.atlas_width, data.atlas_height, WGPUTextureFormat_R8Unorm,
      WGPUTextureUsage_TextureBinding, std::as_bytes(std::span<const uint8_t>(data.atlas)));
  const gpu::TextureView atlas_view = atlas.create_view();
  const gpu::Sampler sampler = gpu.create_sampler("Text Sampler", WGPUFilterMode_Linear);
  const gpu::Buffer instances = gpu.create_buffer_with_data(
      "Text Instances", WGPUBufferUsage_Vertex, std::span<const float>(data.instances));
  const auto uniforms = uniform_block(p, view_, area, fill);
  const gpu::Buffer uniform_buffer =
      gpu.create_buffer_with_data("Text Uniforms", WGPUBufferUsage_Storage, uniforms.bytes());

  // Layout entries and bind-group entries use the same binding numbers and must stay in step.
  std::vector<WGPUBindGroupLayoutEntry> layout_entries = {
      // Read-only storage, as MarkDraw::set_uniforms explains.
      gpu::storage_buffer_layout(0, WGPUShaderStage_Vertex | WGPUShaderStage_Fragment, true),
      gpu::texture_layout(1, WGPUShaderStage_Fragment, WGPUTextureSampleType_Float),
      gpu::sampler_layout(2, WGPUShaderStage_Fragment, WGPUSamplerBindingType_Filtering),
  };
  std::vector<WGPUBindGroupEntry> entries = {
      gpu::buffer_entry(0, uniform_buffer),
      gpu::texture_entry(1, atlas_view),
      gpu::sampler_entry(2, sampler),
  };
  uint32_t binding = 3;
  for (const auto* textures : {&fill.textures, &filtering.textures, &selection.textures}) {
    for (const auto& t : *textures) {
      layout_entries.push_back(gpu::texture_layout(binding, WGPUShaderStage_Fragment,
                                                   t.sample_type));
      entries.push_back(gpu::texture_entry(binding, t.view));
      ++binding;
    }
  }
  const auto bind_group_layout = gpu.create_bind_group_layout("Text BGL", layout_entries);
  const auto bind_group = gpu.create_bind_group("Text BG", bind_group_layout, entries);

  ShaderBuilder builder(embedded_shader("text_layer.wgsl"));
  builder.define("rotate_z", rotate_z_wgsl());
  mark_layer::define_flat_texel_coord(builder);
  builder.define("color_module", fill.wgsl)
      .define("filtering_module", filtering.wgsl)
      .define("selection_module", selection.wgsl);
  const auto module = gpu.create_shader_module("text_layer.wgsl", builder.text());
  const auto pipeline_layout =
      gpu.create_pipeline_layout("Render Pipeline Layout", {&bind_group_layout});

  // Matches the 11-float instance: anchor (floats 0-1), offset and size (2-5, byte 8), atlas uv
  // (6-9, byte 24), element index (10, byte 40).
  std::array<WGPUVertexAttribute, 4> attributes{};
  const std::array<std::pair<WGPUVertexFormat, uint64_t>, 4> formats = {{
      {WGPUVertexFormat_Float32x2, 0},
      {WGPUVertexFormat_Float32x4, 8},
      {WGPUVertexFormat_Float32x4, 24},
      {WGPUVertexFormat_Float32, 40},
  }};
  for (uint32_t i = 0; i < 4; ++i) {
    attributes[i].format = formats[i].first;
    attributes[i].offset = formats[i].second;
    attributes[i].shaderLocation = i;
  }
  WGPUVertexBufferLayout vertex_layout{};
  vertex_layout.stepMode = WGPUVertexStepMode_Instance;
  vertex_layout.arrayStride = text_glyphs::kInstanceFloats * sizeof(float);
  vertex_layout.attributeCount = attributes.size();
  vertex_layout.attributes = attributes.data();

  gpu::RenderPipelineOptions options;
  options.label = "Text Pipeline";
  options.module = &module;
  options.layout = &pipeline_layout;
  options.vertex_buffers = {vertex_layout};
  const auto pipeline = gpu.create_render_pipeline(options);

  // Everything above is built even when the viewport turns out empty, in which case nothing is
  // drawn.
  if (!mark_layer::set_plot_viewport(pass, area)) co_return;
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, bind_group);
  pass.set_vertex_buffer(0, instances);
  // Four vertices per instance, one quad per glyph.
  pass.draw(4, static_cast<uint32_t>(data.instance_count()));
  co_return;
}

// Picks the element whose anchor is nearest the point after undoing the model matrix, ignoring
// glyph extents and the selection criteria. Only filtered-out elements are skipped, and the strict
// comparison gives ties to the lowest index. There is no result outside data units, for an empty
// column, or when the model matrix cannot be undone.
std::optional<render_traits::LayerPickingResult> TextLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float screen_x, float screen_y) {
  (void)screen_x, (void)screen_y;
  const auto& p = params_;
  if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD) return std::nullopt;
  if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) {
    return std::nullopt;
  }
  if (p.position_x.empty()) return std::nullopt;
  const auto point = picking_geometry::unapply_model_matrix(p.model_matrix, coord->x, coord->y);
  if (!point) return std::nullopt;
  const auto [x, y] = *point;
  std::optional<std::size_t> best;
  float best_distance = std::numeric_limits<float>::max();
  for (std::size_t i = 0; i < p.text_vec.size(); ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const float dx = p.position_x.get_f32(i) - x;
    const float dy = p.position_y.get_f32(i) - y;
    const float d = dx * dx + dy * dy;
    if (d < best_distance) {
      best_distance = d;
      best = i;
    }
  }
  if (!best) return std::nullopt;
  render_traits::LayerPickingResult result;
  result.layer_id = p.layer_id;
  result.info.emplace("index", std::to_string(*best));
  result.info.emplace("text", p.text_vec[*best]);
  return result;
}

// Reads the layer's parameters, faulting on invalid input, and the constructor then checks them
// against each other.
render_traits::LayerPtr text_layer_factory(json::Value layer_params,
                                           const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<TextLayerParams>(layer_params);
  return std::make_unique<TextLayer>(std::move(params), view);
}

}  // namespace orvel_core::layers::text_layer
