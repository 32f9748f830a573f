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
#include "layers/plot_area.hpp"
#include "layers/text_fonts.hpp"
#include "log.hpp"
#include "picking_geometry.hpp"
#include "positioning.hpp"
#include "registry.hpp"
#include "shader_modules.hpp"
#include "two.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::text_layer {

namespace {

constexpr const char* kLogTarget = "orvel_core::layers::text_layer";

std::string debug_text_vec(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += reader::debug_quoted(texts[i]);
  }
  out += "]";
  return out;
}

std::optional<positioning::Mat4> model_of(const TextLayerParams& p) {
  if (!p.model_matrix) return std::nullopt;
  return positioning::Mat4(*p.model_matrix);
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

std::array<float, 4> background_rgba(const std::optional<std::array<uint8_t, 3>>& colour) {
  const std::array<uint8_t, 3> c = colour.value_or(std::array<uint8_t, 3>{200, 200, 200});
  return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f};
}

// `TextLayerUniforms`: 256 bytes in the WGSL uniform layout of text_layer.wgsl.
std::array<std::byte, 256> uniform_bytes(const TextLayerParams& p,
                                         const render_traits::ViewParams& view, float w, float h,
                                         const color_mode::PreparedColorMode& fill) {
  std::array<std::byte, 256> out{};
  auto put = [&](std::size_t offset, const auto& value) {
    std::memcpy(out.data() + offset, &value, sizeof(value));
  };
  put(0, std::array<float, 2>{w, h});
  put(16, positioning::camera_of(view));
  put(80, static_cast<uint32_t>(p.data_unit_mode_x));
  put(84, static_cast<uint32_t>(p.data_unit_mode_y));
  put(88, p.text_size);
  put(92, static_cast<uint32_t>(p.text_size_unit_mode));
  put(96, static_cast<uint32_t>(view.aspect_ratio_mode));
  put(100, static_cast<uint32_t>(view.aspect_ratio_alignment_mode));
  put(112, model_of(p).value_or(positioning::identity()));
  put(176, p.text_rotation.value_or(0.0f));
  put(180, fill.mode);
  put(192, fill.color);
  put(208, fill.reverse);
  put(216, std::array<float, 2>{fill.domain.first, fill.domain.second});
  put(224, background_rgba(p.background_fill_color));
  put(240, static_cast<uint32_t>(p.enable_background_fill_color ? 1 : 0));
  return out;
}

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
  const auto check = [&](const NumericData& column, const char* name) {
    if (column.len() != n) {
      assert_eq(column.len(), n,
                std::string(name) + " has length " + std::to_string(column.len()) +
                    " but text_vec has length " + std::to_string(n));
    }
  };
  check(p.position_x, "position_x");
  check(p.position_y, "position_y");
}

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
    auto resolve = [&]() -> runtime::Task<std::optional<CachedInternalTextLayerData>> {
      if (auto face = text_fonts::builtin_face(family, p.font_weight, p.font_style)) {
        co_return build(text_fonts::FontSource::builtin(*face));
      }
      const std::string store = std::string(text_fonts::kFontStoreName);
      const std::string store_key =
          text_fonts::font_store_key(family, p.font_weight, p.font_style);
      // Fonts always peek first, whatever the request's wait_for_store_gets.
      const uint8_t status = bindings::python::zarr_get_status(store, store_key);
      if (status == 0) {
        unavailable = "not ready";
        co_return std::nullopt;
      }
      if (status == 2) {
        // The store has no such font: the fallback face stands in for the family.
        co_return build(text_fonts::FontSource::builtin(text_fonts::fallback_face()));
      }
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
  co_return family_unavailable ? render_traits::PrepareResult::Incomplete
                               : render_traits::PrepareResult::Complete;
}

runtime::Task<void> TextLayer::draw_svg(two::SvgContext& svg) {
  const auto& p = params_;
  const auto area = plot_area::resolve(view_, p.bounds);
  const auto camera = positioning::camera_of(view_);
  const auto model = model_of(p);
  const auto domain = color_mode::resolved_domain(p.fill_color);
  const auto background = p.background_fill_color.value_or(std::array<uint8_t, 3>{200, 200, 200});
  std::vector<two::TwoElement> children;
  children.reserve(p.text_vec.size());
  for (std::size_t j = 0; j < p.text_vec.size(); ++j) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, j)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, j);
    const auto [px, py] = positioning::get_point_position(
        camera, p.data_unit_mode_x, p.data_unit_mode_y, view_.aspect_ratio_mode,
        view_.aspect_ratio_alignment_mode, model, p.position_x.get_f32(j),
        p.position_y.get_f32(j), area.width, area.height);
    two::TwoColor fill;
    if (!selected && p.enable_background_fill_color) {
      fill = two::TwoColor::rgb(background[0], background[1], background[2]);
    } else {
      const uint32_t c = color_mode::cpu_fill_color(p.fill_color, j, domain);
      fill = two::TwoColor::rgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    }
    two::TwoText text;
    text.text = p.text_vec[j];
    text.x = px;
    text.y = static_cast<double>(area.height) - py;
    text.rotation = static_cast<double>(p.text_rotation.value_or(0.0f));
    text.anchor = static_cast<two::TextAnchor>(static_cast<uint8_t>(p.text_align_mode));
    text.baseline = svg_baseline(p.text_baseline_mode);
    text.opacity = 1.0;
    text.fill = fill;
    text.font_size = p.text_size;
    text.font_family = p.font_family.value_or("Helvetica");
    text.font_weight = p.font_weight == FontWeight::Bold ? "bold" : "normal";
    text.font_style = p.font_style == FontStyle::Oblique  ? "oblique"
                      : p.font_style == FontStyle::Italic ? "italic"
                                                          : "normal";
    children.emplace_back(std::move(text));
  }
  plot_area::append_svg_group(svg, p.layer_id, area, std::move(children));
  co_return;
}

runtime::Task<void> TextLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  if (!data_) fault("Internal data was not prepared. Call prepare() first.");
  const auto& data = *data_;
  if (data.atlas_error) fault(*data.atlas_error);
  // No glyph has pixels (no strings, blank strings): nothing to bind, nothing to draw.
  if (data.instance_count() == 0 || data.atlas_width == 0 || data.atlas_height == 0) co_return;
  const uint32_t max_side = gpu.limits().max_texture_dimension_2d;
  if (data.atlas_width > max_side || data.atlas_height > max_side) {
    fault("the text layer's glyphs do not fit the text atlas (" +
          std::to_string(data.atlas_width) + " x " + std::to_string(data.atlas_height) +
          " texels needed, the device allows " + std::to_string(max_side) + " a side)");
  }
  const auto& p = params_;
  const auto area = plot_area::resolve(view_, p.bounds);
  const auto viewport = plot_area::viewport_in(area, pass);
  if (!viewport) co_return;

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
  const auto uniforms = uniform_bytes(p, view_, area.width, area.height, fill);
  const gpu::Buffer uniform_buffer = gpu.create_buffer_with_data(
      "Text Uniforms", WGPUBufferUsage_Uniform, std::span<const std::byte>(uniforms));

  std::vector<WGPUBindGroupLayoutEntry> layout_entries = {
      gpu::uniform_buffer_layout(0, WGPUShaderStage_Vertex | WGPUShaderStage_Fragment),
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
  builder.define("rotate_z", rotate_z_wgsl())
      .define("scale", positioning::wgsl_scale())
      .define("translate", positioning::wgsl_translate())
      .define("get_aspect_ratio_mat", positioning::wgsl_get_aspect_ratio_mat())
      .define("flat_texel_coord", numeric_data::flat_texel_coord_wgsl())
      .define("color_module", fill.wgsl)
      .define("filtering_module", filtering.wgsl)
      .define("selection_module", selection.wgsl);
  const auto module = gpu.create_shader_module("text_layer.wgsl", builder.text());
  const auto pipeline_layout =
      gpu.create_pipeline_layout("Render Pipeline Layout", {&bind_group_layout});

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

  plot_area::apply_viewport(pass, *viewport);
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, bind_group);
  pass.set_vertex_buffer(0, instances);
  pass.draw(4, static_cast<uint32_t>(data.instance_count()));
  co_return;
}

std::optional<render_traits::LayerPickingResult> TextLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float screen_x, float screen_y) {
  (void)screen_x, (void)screen_y;
  const auto& p = params_;
  if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD) return std::nullopt;
  if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) {
    return std::nullopt;
  }
  if (p.position_x.empty()) return std::nullopt;
  const auto point = picking_geometry::unapply_model_matrix(model_of(p), coord->x, coord->y);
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

render_traits::LayerPtr text_layer_factory(json::Value layer_params,
                                           const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<TextLayerParams>(layer_params);
  return std::make_unique<TextLayer>(std::move(params), view);
}

}  // namespace orvel_core::layers::text_layer

ORVEL_REGISTER_LAYER(TextLayer, "TextLayer", &::orvel_core::layers::text_layer::text_layer_factory)
