/*
 * Turns a layer's ColorMode into shader text, textures and uniforms, and computes the same colour
 * on the CPU. The mode is a plain RGB, per-element RGB columns (separate or interleaved),
 * categorical codes with a named or custom palette, or quantitative values through a colormap.
 * plan_color_mode needs no GPU: it fills a WGSL template, numbers bindings upward from
 * base_binding under a fill_color or stroke_color prefix, and lists the column and palette
 * textures; prepare then uploads those in plan order. validate_len checks column lengths against
 * the layer's element count. The reader part maps colormap names to enum values and reads and
 * writes Rgb as a three-element JSON array.
 */
#include "color_mode.hpp"

#include <algorithm>
#include <cmath>

#include "fault.hpp"
#include "shader_modules.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::color_mode {
namespace {

// A mismatch goes to assert_eq_failed with a message such as "ColorMode r_values has length 3 but
// layer has 4 elements".
void check_len(const NumericData& column, std::string_view field, uint64_t n) {
  const uint64_t len = column.len();
  if (len != n) {
    assert_eq_failed("ColorMode " + std::string(field) + " has length " + std::to_string(len) +
                         " but layer has " + std::to_string(n) + " elements",
                     len, n);
  }
}

// A code read as f32, truncated toward zero (NaN gives 0), wrapped into 0..n-1.
std::size_t wrap_label(const NumericData& codes, uint64_t index, std::size_t n) {
  // Examples with n = 4: code 5.7 truncates to 5 and wraps to 1; code -1.2 truncates to -1 and
  // wraps to 3; NaN gives label 0.
  const float code = codes.get_f32(index);
  int64_t label = 0;
  if (!std::isnan(code)) {
    // Saturating truncation, as a float-to-integer cast in the shader.
    if (code >= 9.2233720368547758e18f) {
      label = INT64_MAX;
    } else if (code <= -9.2233720368547758e18f) {
      label = INT64_MIN;
    } else {
      label = static_cast<int64_t>(code);
    }
  }
  // With n = 0 the modulus is 1 and every label becomes 0, so callers must not index an empty
  // palette with it.
  const auto m = static_cast<int64_t>(std::max<std::size_t>(n, 1));
  int64_t idx = label % m;
  // C++ % keeps the dividend's sign, so a negative remainder is moved up into 0..m-1.
  if (idx < 0) idx += m;
  return static_cast<std::size_t>(idx);
}

// Red sits in the low byte and the top byte stays zero: (255, 128, 0) packs to 0x000080FF.
uint32_t pack(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16;
}

// Channels in 0..1 go through channel_to_byte before packing, so out-of-range and NaN inputs are
// clamped.
uint32_t pack_floats(float r, float g, float b) {
  return pack(channel_to_byte(r), channel_to_byte(g), channel_to_byte(b));
}

// Fills only the "color" prefix; used for modes that need no textures.
std::string module_text(std::string_view file, ColorFamily family) {
  ShaderBuilder b(embedded_shader(file));
  b.define("color", family_name(family));
  return std::move(b).build();
}

ColorTextureSource column_texture(ColorFamily family, std::string_view what,
                                  const NumericData& column) {
  ColorTextureSource t;
  // Labels read like "fill_color r Texture" or "stroke_color labels Texture".
  t.label = std::string(family_name(family)) + " " + std::string(what) + " Texture";
  // The plan gets its own copy of the column rather than pointing into the mode.
  t.column = column.clone();
  return t;
}

ColorTextureSource palette_texture(std::vector<Rgba> texels) {
  ColorTextureSource t;
  // One label for fill and stroke palettes alike.
  t.label = "fill_color palette Texture";
  t.palette = std::move(texels);
  return t;
}

// Labels take base_binding and the palette base_binding + 1, matching the texture order in the
// plan; the labels' WGSL scalar type is injected so the template reads the column's own texel
// kind.
std::string categorical_module(ColorFamily family, uint32_t base, numeric_data::TexelKind labels) {
  const std::string prefix(family_name(family));
  ShaderBuilder b(embedded_shader("color_categorical.wgsl"));
  b.define("color", prefix)
      .define_bidx(prefix + "_labels", base)
      .define_bidx(prefix + "_palette", base + 1)
      .inject_dtype(prefix + "_labels", numeric_data::wgsl_scalar(labels));
  return std::move(b).build();
}

}  // namespace

// A plain Rgb mode has no columns, so nothing is checked for it.
void ColorMode::validate_len(uint64_t n) const {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, InstancedRgbParams>) {
          check_len(p.r_values, "r_values", n);
          check_len(p.g_values, "g_values", n);
          check_len(p.b_values, "b_values", n);
        } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
          const uint64_t len = p.rgb_values.len();
          const uint64_t expected = 3 * n;
          // A count whose triple wraps can never match.
          if (n > UINT64_MAX / 3 || len != expected) {
            assert_eq_failed("ColorMode rgb_values has length " + std::to_string(len) +
                                 " but layer has " + std::to_string(n) + " elements (expected " +
                                 std::to_string(expected) + ")",
                             len, expected);
          }
        } else if constexpr (std::is_same_v<P, CategoricalParams>) {
          check_len(p.codes, "codes", n);
        } else if constexpr (std::is_same_v<P, CategoricalCustomParams> ||
                             std::is_same_v<P, QuantitativeParams>) {
          check_len(p.values, "values", n);
        }
      },
      value);
}

uint8_t channel_to_byte(float c) {
  if (std::isnan(c)) return 0;
  const float scaled = std::round(c * 255.0f);  // half away from zero
  if (scaled <= 0.0f) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<uint8_t>(scaled);
}

// Only a quantitative mode with an explicit domain changes it; every other case, including no
// mode, uses 0..1, the same default plan_color_mode puts in its uniform.
std::pair<float, float> resolved_domain(const std::optional<ColorMode>& mode) {
  if (mode) {
    if (const auto* q = std::get_if<QuantitativeParams>(&mode->value); q && q->domain) {
      return *q->domain;
    }
  }
  return {0.0f, 1.0f};
}

// Answers 0 with no mode. Instanced columns hold 0..255 values that are scaled to 0..1 and rounded
// back, e.g. 127.6 becomes 128. The quantitative branch uses the given domain, not the mode's own,
// so callers pass resolved_domain.
uint32_t cpu_fill_color(const std::optional<ColorMode>& mode, uint64_t index,
                        std::pair<float, float> domain) {
  if (!mode) return 0;
  return std::visit(
      [&](const auto& p) -> uint32_t {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Rgb>) {
          return pack(p.r, p.g, p.b);
        } else if constexpr (std::is_same_v<P, InstancedRgbParams>) {
          return pack_floats(p.r_values.get_f32(index) / 255.0f, p.g_values.get_f32(index) / 255.0f,
                             p.b_values.get_f32(index) / 255.0f);
        } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
          return pack_floats(p.rgb_values.get_f32(3 * index) / 255.0f,
                             p.rgb_values.get_f32(3 * index + 1) / 255.0f,
                             p.rgb_values.get_f32(3 * index + 2) / 255.0f);
        } else if constexpr (std::is_same_v<P, CategoricalParams>) {
          // Codes wrap around the named palette's size, so any code picks a colour.
          const auto palette = colormaps_categorical::palette(static_cast<uint8_t>(p.colormap));
          const Rgba& c = palette[wrap_label(p.codes, index, palette.size())];
          return pack_floats(c[0], c[1], c[2]);
        } else if constexpr (std::is_same_v<P, CategoricalCustomParams>) {
          // An empty custom palette answers 0; palette_texels gives the GPU one opaque black texel
          // instead, which has the same RGB.
          if (p.colormap.empty()) return 0;
          const Rgb& c = p.colormap[wrap_label(p.values, index, p.colormap.size())];
          return pack(c.r, c.g, c.b);
        } else {
          const float v = p.values.get_f32(index);
          const auto [lo, hi] = domain;
          // With domain (0, 10), v = 2.5 gives x = 0.25, or 0.75 when reversed. The 1e-20 floor
          // avoids division by zero: when hi equals lo, values above lo map to 1 and the rest to
          // 0.
          float x = std::clamp((v - lo) / std::max(hi - lo, 1e-20f), 0.0f, 1.0f);
          if (p.reverse) x = 1.0f - x;
          const auto c = colormaps_quantitative::sample(static_cast<uint8_t>(p.colormap), x);
          return pack_floats(c[0], c[1], c[2]);
        }
      },
      mode->value);
}

// The name is the prefix for bindings, defines and texture labels, so fill and stroke modules in
// one shader do not collide.
std::string_view family_name(ColorFamily family) {
  return family == ColorFamily::Fill ? "fill_color" : "stroke_color";
}

std::string categorical_wgsl(uint32_t base_binding, numeric_data::TexelKind labels) {
  return categorical_module(ColorFamily::Fill, base_binding, labels);
}

std::string categorical_stroke_wgsl(uint32_t base_binding, numeric_data::TexelKind labels) {
  return categorical_module(ColorFamily::Stroke, base_binding, labels);
}

// The named palette's texels are copied as they are, one texel per colour.
std::vector<Rgba> palette_texels(CategoricalColormap colormap) {
  const auto p = colormaps_categorical::palette(static_cast<uint8_t>(colormap));
  return std::vector<Rgba>(p.begin(), p.end());
}

// Byte channels are scaled to 0..1 with alpha 1; an empty list yields one opaque black texel so
// the palette texture never has zero width.
std::vector<Rgba> palette_texels(const std::vector<Rgb>& colours) {
  std::vector<Rgba> out;
  for (const Rgb& c : colours) out.push_back({c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f});
  if (out.empty()) out.push_back({0.0f, 0.0f, 0.0f, 1.0f});
  return out;
}

// With no mode the plan keeps its default fields and gets the uniform module. plan.mode is the
// kind as a number. Bindings used: separate RGB takes base..base+2, interleaved and quantitative
// take base, categorical takes base and base+1.
ColorModePlan plan_color_mode(const std::optional<ColorMode>& mode, ColorFamily family,
                              uint32_t base_binding) {
  ColorModePlan plan;
  const std::string prefix(family_name(family));
  if (!mode) {
    plan.wgsl = module_text("color_uniform.wgsl", family);
    return plan;
  }
  plan.mode = static_cast<uint32_t>(mode->kind());
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Rgb>) {
          plan.color = {p.r / 255.0f, p.g / 255.0f, p.b / 255.0f, 1.0f};
          plan.wgsl = module_text("color_uniform.wgsl", family);
        } else if constexpr (std::is_same_v<P, InstancedRgbParams>) {
          plan.textures.push_back(column_texture(family, "r", p.r_values));
          plan.textures.push_back(column_texture(family, "g", p.g_values));
          plan.textures.push_back(column_texture(family, "b", p.b_values));
          ShaderBuilder b(embedded_shader("color_instanced_rgb.wgsl"));
          b.define("color", prefix);
          // Each channel's column has its own type injected, so r, g and b may use different
          // element types.
          const char* channels[] = {"_r", "_g", "_b"};
          const NumericData* columns[] = {&p.r_values, &p.g_values, &p.b_values};
          for (uint32_t k = 0; k < 3; ++k) {
            b.define_bidx(prefix + channels[k], base_binding + k)
                .inject_dtype(
                    prefix + channels[k],
                    numeric_data::wgsl_scalar(numeric_data::texel_kind_for(columns[k]->dtype())));
          }
          plan.wgsl = std::move(b).build();
        } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
          plan.textures.push_back(column_texture(family, "rgb", p.rgb_values));
          ShaderBuilder b(embedded_shader("color_instanced_rgb_interleaved.wgsl"));
          b.define("color", prefix)
              .define_bidx(prefix + "_rgb", base_binding)
              .inject_dtype(
                  prefix + "_rgb",
                  numeric_data::wgsl_scalar(numeric_data::texel_kind_for(p.rgb_values.dtype())));
          plan.wgsl = std::move(b).build();
        } else if constexpr (std::is_same_v<P, CategoricalParams>) {
          plan.textures.push_back(column_texture(family, "labels", p.codes));
          plan.textures.push_back(palette_texture(palette_texels(p.colormap)));
          plan.wgsl = categorical_module(family, base_binding,
                                         numeric_data::texel_kind_for(p.codes.dtype()));
        } else if constexpr (std::is_same_v<P, CategoricalCustomParams>) {
          plan.textures.push_back(column_texture(family, "labels", p.values));
          plan.textures.push_back(palette_texture(palette_texels(p.colormap)));
          plan.wgsl = categorical_module(family, base_binding,
                                         numeric_data::texel_kind_for(p.values.dtype()));
        } else {
          plan.textures.push_back(column_texture(family, "values", p.values));
          // An absent domain falls back to 0..1, as resolved_domain does on the CPU side.
          plan.domain = p.domain.value_or(std::pair<float, float>{0.0f, 1.0f});
          plan.reverse = p.reverse ? 1u : 0u;
          const auto [source, name] =
              shader_modules::colormaps::wgsl_source_and_name(static_cast<uint8_t>(p.colormap));
          // The colormap function is renamed per family so that a fill and a stroke using the
          // same colormap do not declare one function twice in the layer's shader.
          const std::string own_name = prefix + "_" + std::string(name);
          // Only the first "fn name(" is renamed: a colormap function cm used by the stroke
          // becomes stroke_color_cm, and the module calls it by that name.
          std::string renamed(source);
          const std::string decl = "fn " + std::string(name) + "(";
          if (const auto at = renamed.find(decl); at != std::string::npos) {
            renamed.replace(at, decl.size(), "fn " + own_name + "(");
          }
          ShaderBuilder b(embedded_shader("color_quantitative.wgsl"));
          b.define("colormap_fn_source", renamed)
              .define("colormap_fn_name", own_name)
              .define("color", prefix)
              .define_bidx(prefix + "_values", base_binding)
              .inject_dtype(
                  prefix + "_values",
                  numeric_data::wgsl_scalar(numeric_data::texel_kind_for(p.values.dtype())));
          plan.wgsl = std::move(b).build();
        }
      },
      mode->value);
  return plan;
}

namespace {

// Textures are uploaded in plan order, so their binding numbers follow from base_binding as
// plan_color_mode laid them out. Columns go through data_texture; palettes become
// unfilterable-float textures.
PreparedColorMode prepare(const gpu::GpuContext& gpu, const std::optional<ColorMode>& mode,
                          ColorFamily family, uint32_t base_binding) {
  ColorModePlan plan = plan_color_mode(mode, family, base_binding);
  PreparedColorMode out;
  for (const ColorTextureSource& source : plan.textures) {
    // An entry with a column is a data texture; an entry without one is a palette.
    if (source.column) {
      out.textures.push_back(
          data_texture::prepare_column_texture(gpu, *source.column, source.label));
    } else {
      out.textures.push_back(
          {create_palette_texture(gpu, source.palette), WGPUTextureSampleType_UnfilterableFloat});
    }
  }
  out.wgsl = std::move(plan.wgsl);
  out.color = plan.color;
  out.domain = plan.domain;
  out.mode = plan.mode;
  out.reverse = plan.reverse;
  return out;
}

}  // namespace

// The fill family's prefix and bindings.
PreparedColorMode prepare_color_mode(const gpu::GpuContext& gpu,
                                     const std::optional<ColorMode>& mode, uint32_t base_binding) {
  return prepare(gpu, mode, ColorFamily::Fill, base_binding);
}

// The same steps as prepare_color_mode under the stroke_color prefix, so both can share one
// shader.
PreparedColorMode prepare_stroke_color(const gpu::GpuContext& gpu,
                                       const std::optional<ColorMode>& mode,
                                       uint32_t base_binding) {
  return prepare(gpu, mode, ColorFamily::Stroke, base_binding);
}

// Builds a one-row RGBA32Float texture, one texel per colour; an empty list becomes one opaque
// black texel. The label always names fill_color, whichever family uses it.
gpu::TextureView create_palette_texture(const gpu::GpuContext& gpu,
                                        const std::vector<Rgba>& colours) {
  std::vector<Rgba> texels = colours;
  if (texels.empty()) texels.push_back({0.0f, 0.0f, 0.0f, 1.0f});
  const auto width = static_cast<uint32_t>(texels.size());
  // A palette wider than the device's 2D texture limit faults instead of trying to create the
  // texture.
  if (width > gpu.limits().max_texture_dimension_2d) {
    fault("fill_color palette Texture: " + std::to_string(width) +
          " colours exceed the maximum texture width (" +
          std::to_string(gpu.limits().max_texture_dimension_2d) + ")");
  }
  gpu::Texture texture = gpu.create_texture_with_data(
      "fill_color palette Texture", width, 1, WGPUTextureFormat_RGBA32Float,
      WGPUTextureUsage_TextureBinding, std::as_bytes(std::span(texels)));
  return texture.create_view();
}

}  // namespace orvel_core::color_mode

namespace orvel_core::reader {

// Name i maps to enum value i, so the enum order must follow palette_names order, and the table
// holds exactly 15 entries.
const std::array<std::pair<std::string_view, color_mode::CategoricalColormap>, 15>
    Choice<color_mode::CategoricalColormap>::variants = [] {
      std::array<std::pair<std::string_view, color_mode::CategoricalColormap>, 15> out{};
      const auto names = colormaps_categorical::palette_names();
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {names[i], static_cast<color_mode::CategoricalColormap>(i)};
      }
      return out;
    }();

// Same scheme as the categorical table, with 20 quantitative colormap names in order.
const std::array<std::pair<std::string_view, color_mode::QuantitativeColormap>, 20>
    Choice<color_mode::QuantitativeColormap>::variants = [] {
      std::array<std::pair<std::string_view, color_mode::QuantitativeColormap>, 20> out{};
      const auto names = colormaps_quantitative::colormap_names();
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {names[i], static_cast<color_mode::QuantitativeColormap>(i)};
      }
      return out;
    }();

// A non-array fails as a type error. A short array fails at the first missing index, e.g. [1, 2]
// fails at index 2 after reading r and g. More than three elements fails after all three are read.
// Each channel goes through Reader<uint8_t>, which handles its range.
color_mode::Rgb Reader<color_mode::Rgb>::read(const json::Value& v) {
  if (!v.is_array()) invalid_type(v, "a tuple of size 3");
  const std::size_t n = v.array_size();
  color_mode::Rgb out;
  uint8_t* channels[] = {&out.r, &out.g, &out.b};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= n) invalid_length(i, "a tuple of size 3");
    *channels[i] = Reader<uint8_t>::read(v.at(i));
  }
  if (n > 3) invalid_length(n, "fewer elements in array");
  return out;
}

// Writes [r, g, b] with each channel widened to unsigned, the same shape read accepts.
json::Value Reader<color_mode::Rgb>::write(const color_mode::Rgb& c) {
  return json::Value(json::Array{json::Value(static_cast<unsigned>(c.r)),
                                 json::Value(static_cast<unsigned>(c.g)),
                                 json::Value(static_cast<unsigned>(c.b))});
}

// The tag's variant index picks which ColorMode alternative the content is read as.
color_mode::ColorMode Tagged<color_mode::ColorMode>::read_content(std::size_t variant,
                                                                  const json::Value& content) {
  using V = decltype(color_mode::ColorMode::value);
  return color_mode::ColorMode{read_alternative<V>(variant, content)};
}

std::pair<std::size_t, json::Value> Tagged<color_mode::ColorMode>::write_content(
    const color_mode::ColorMode& mode) {
  return write_alternative(mode.value);
}

}  // namespace orvel_core::reader
