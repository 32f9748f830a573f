/*
 * Draws label masks: a multichannel image whose elements are object labels, where 0 is no object
 * and label n selects object n-1 in each channel's per-object columns and criteria. The GPU path
 * plans each channel's getter functions and texture bindings with prepare_channel and counts the
 * textures against the device limit before uploading anything. It then writes a header and one
 * record per channel into a single storage buffer and assembles the shader from the templates, the
 * channel functions and the dispatchers. The SVG path places the mask and sizes outlines in texels
 * with svg_plan, rasterizes it on the CPU in render_rgba8 with per-object styles cached by
 * ChannelStyles, and embeds the result as a PNG. pick reports the texel under a data point and
 * each channel's element, showing 0 for labels the filtering criteria exclude.
 */
#include "layers/bitmask_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "base64.hpp"
#include "fault.hpp"
#include "layers/mark_layer.hpp"
#include "picking_geometry.hpp"
#include "png.hpp"
#include "positioning.hpp"
#include "shader_modules.hpp"

// Supplies the WGSL text of a named shader file; each ShaderBuilder below starts from it.
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::bitmask_layer {

namespace ml = mark_layer;
using render_traits::PrepareResult;

// Masks of more raster pixels than this are rendered and encoded on the blocking pool.
constexpr uint64_t kBlockingPixels = 1u << 20;

namespace {

// Turns one mask element into a label. Fractions truncate, so 3.9 gives 3 and 0.999 gives 0; the
// CPU raster, pick and label_of all go through this one rule.
inline int32_t to_label(float element) {
  if (std::isnan(element)) return 0;
  // Saturating at the i32 range rather than converting out of range.
  if (element >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (element < 1.0f) return 0;  // below 0 no object, like 0
  return static_cast<int32_t>(element);
}

// ----- GPU: per-channel getters -----

// The textures one getter reads, in binding order, and its WGSL.
struct Getter {
  // The getter's WGSL, built from a template with the channel index and property substituted.
  std::string wgsl;
  // Empty when the getter reads only the storage buffer; otherwise one entry per binding,
  // consecutive from the getter's base.
  std::vector<color_mode::ColorTextureSource> textures;
};

// For example (2, "fill_color", "r") gives "channel 2 fill_color r Texture".
std::string texture_label(std::size_t c, std::string_view property, std::string_view component) {
  return "channel " + std::to_string(c) + " " + std::string(property) + " " +
         std::string(component) + " Texture";
}

// Every getter template gets the same two substitutions, which keep its function names apart
// across channels and properties.
ShaderBuilder getter_template(std::string_view file, std::size_t c, std::string_view property) {
  ShaderBuilder b(embedded_shader(file));
  b.define("stroke_or_fill_property", property).define("c_idx", std::to_string(c));
  return b;
}

// The WGSL scalar a column's texture is read as, chosen from its dtype, so the injected
// declaration matches the uploaded texels.
numeric_data::WgslScalar scalar_of(const NumericData& column) {
  return numeric_data::wgsl_scalar(numeric_data::texel_kind_for(column.dtype()));
}

// A texture source for a per-object column; the palette field is left unset.
color_mode::ColorTextureSource column_source(std::string label, const NumericData& column) {
  color_mode::ColorTextureSource t;
  t.label = std::move(label);
  t.column = column.clone();
  return t;
}

// `colormaps` collects the colormap functions the getter calls, by name.
Getter color_getter(const std::optional<color_mode::ColorMode>& mode, std::size_t c,
                    std::string_view property, uint32_t base,
                    std::map<std::string, std::string_view>& colormaps) {
  using namespace color_mode;
  Getter g;
  // With no mode or a plain Rgb, no texture is needed: the static template reads the colour that
  // rgba_of writes into the channel's record.
  if (!mode || std::holds_alternative<Rgb>(mode->value)) {
    g.wgsl = getter_template("bitmask_channel_static_color.wgsl", c, property).build();
    return g;
  }
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, InstancedRgbParams>) {
          // Three textures at base, base+1 and base+2; with base 5 that is r at 5, g at 6 and b at
          // 7, each with its own dtype.
          ShaderBuilder b = getter_template("bitmask_channel_instanced_rgb.wgsl", c, property);
          const std::pair<const char*, const NumericData*> parts[] = {
              {"r", &m.r_values}, {"g", &m.g_values}, {"b", &m.b_values}};
          for (uint32_t k = 0; k < 3; ++k) {
            b.define_bidx(parts[k].first, base + k)
                .inject_dtype(parts[k].first, scalar_of(*parts[k].second));
            g.textures.push_back(
                column_source(texture_label(c, property, parts[k].first), *parts[k].second));
          }
          g.wgsl = std::move(b).build();
        } else if constexpr (std::is_same_v<M, InstancedRgbInterleavedParams>) {
          ShaderBuilder b =
              getter_template("bitmask_channel_instanced_rgb_interleaved.wgsl", c, property);
          // All three components come from one texture at `base`.
          b.define_bidx("rgb", base).inject_dtype("rgb", scalar_of(m.rgb_values));
          g.textures.push_back(column_source(texture_label(c, property, "rgb"), m.rgb_values));
          g.wgsl = std::move(b).build();
        } else if constexpr (std::is_same_v<M, CategoricalParams> ||
                             std::is_same_v<M, CategoricalCustomParams>) {
          const NumericData* codes;
          std::vector<Rgba> palette;
          if constexpr (std::is_same_v<M, CategoricalParams>) {
            codes = &m.codes;
            palette = palette_texels(m.colormap);
          } else {
            codes = &m.values;
            palette = palette_texels(m.colormap);  // one black texel for an empty list
          }
          // Codes at `base`, palette at `base + 1`; the palette is uploaded as texels rather than
          // read from a column.
          ShaderBuilder b = getter_template("bitmask_channel_categorical.wgsl", c, property);
          b.define_bidx("labels", base)
              .define_bidx("palette", base + 1)
              .inject_dtype("labels", scalar_of(*codes));
          g.textures.push_back(column_source(texture_label(c, property, "labels"), *codes));
          color_mode::ColorTextureSource t;
          t.label = texture_label(c, property, "palette");
          t.palette = std::move(palette);
          g.textures.push_back(std::move(t));
          g.wgsl = std::move(b).build();
        } else if constexpr (std::is_same_v<M, QuantitativeParams>) {
          // The map keeps one copy of each colormap function however many channels and properties
          // use it, and orders the output by name.
          const auto [source, name] =
              shader_modules::colormaps::wgsl_source_and_name(static_cast<uint8_t>(m.colormap));
          colormaps.emplace(std::string(name), source);
          ShaderBuilder b = getter_template("bitmask_channel_quantitative.wgsl", c, property);
          b.define_bidx("values", base)
              .inject_dtype("values", scalar_of(m.values))
              .define("colormap_fn_name", name);
          g.textures.push_back(column_source(texture_label(c, property, "values"), m.values));
          g.wgsl = std::move(b).build();
        }
      },
      mode->value);
  return g;
}

// A size or opacity getter: the channel record's field, or the per-object column.
Getter scalar_getter(const NumericData* column, std::size_t c, std::string_view property,
                     uint32_t base) {
  Getter g;
  // A null column means a single value or no setting: the uniform template reads the channel
  // record's value that uniform_value_of writes.
  if (!column) {
    g.wgsl = getter_template("bitmask_channel_uniform_scalar.wgsl", c, property).build();
    return g;
  }
  ShaderBuilder b = getter_template("bitmask_channel_instanced_scalar.wgsl", c, property);
  b.define_bidx("values", base).inject_dtype("values", scalar_of(*column));
  g.wgsl = std::move(b).build();
  // Builds the same label texture_label would give for component "values".
  g.textures.push_back(column_source(
      "channel " + std::to_string(c) + " " + std::string(property) + " values Texture", *column));
  return g;
}

template <typename Mode>
const NumericData* column_of(const std::optional<Mode>& mode) {
  // Null both when the setting is absent and when the mode's column() gives none, which svg_plan
  // treats as the single-value case.
  return mode ? mode->column() : nullptr;
}

template <typename Mode>
float uniform_value_of(const std::optional<Mode>& mode) {
  // A column-based mode has no single value, so it falls through to 1, as does an absent setting.
  if (mode) {
    if (const float* v = std::get_if<float>(&mode->value)) return *v;
  }
  return 1.0f;
}

// Everything one channel adds to the draw, in binding order.
struct PreparedChannel {
  std::vector<Getter> getters;  // fill colour, outline colour, three scalars
  emphasis_mode::EmphasisCriteriaPlan filtering;
  emphasis_mode::EmphasisCriteriaPlan selection;
  // The binding given to prepare_channel for this channel's first texture.
  uint32_t first_binding = 0;
  std::string wgsl;  // its seven functions
};

// The order matters twice: prepare_channel adds getters in the same order, and dispatchers picks
// its template by index (0-1 colour, 2-4 scalar, 5-6 boolean).
constexpr std::array<std::string_view, 7> kProperties = {
    "fill_color",   "stroke_color",   "fill_opacity",  "stroke_opacity",
    "stroke_width", "is_filtered_in", "is_selected_in"};

// Gives textures consecutive bindings in a fixed sequence: fill colour, outline colour, the three
// scalars, filtering, then selection. With binding 2, a categorical fill (2 and 3), a fill-opacity
// column (4) and one filtering texture (5) start selection at 6. draw_gpu registers the textures
// in this same sequence.
PreparedChannel prepare_channel(const BitmaskChannelSettings& s, std::size_t c, uint32_t binding,
                                std::map<std::string, std::string_view>& colormaps) {
  PreparedChannel out;
  out.first_binding = binding;
  // The getter's arguments are evaluated before this runs, so each getter is built with the
  // current base and the base then moves past its textures.
  auto add = [&](Getter g) {
    binding += static_cast<uint32_t>(g.textures.size());
    out.getters.push_back(std::move(g));
  };
  add(color_getter(s.fill_color, c, "fill_color", binding, colormaps));
  add(color_getter(s.stroke_color, c, "stroke_color", binding, colormaps));
  add(scalar_getter(column_of(s.fill_opacity), c, "fill_opacity", binding));
  add(scalar_getter(column_of(s.stroke_opacity), c, "stroke_opacity", binding));
  add(scalar_getter(column_of(s.stroke_width), c, "stroke_width", binding));
  const std::string idx = std::to_string(c);
  out.filtering = emphasis_mode::plan_emphasis_criteria(
      s.filtering_criteria, "get_channel_is_filtered_in_" + idx, "filter_data_channel_" + idx,
      binding);
  // Selection starts after filtering's textures; the total is not returned, so draw_gpu recounts
  // it with texture_count.
  binding += static_cast<uint32_t>(out.filtering.textures.size());
  out.selection = emphasis_mode::plan_emphasis_criteria(
      s.selection_criteria, "get_channel_is_selected_in_" + idx, "select_data_channel_" + idx,
      binding);
  for (const Getter& g : out.getters) out.wgsl += g.wgsl + "\n";
  out.wgsl += out.filtering.wgsl + "\n" + out.selection.wgsl;
  return out;
}

// draw_gpu adds this to the next channel's base binding and to the total checked against the
// device limit.
std::size_t texture_count(const PreparedChannel& ch) {
  std::size_t n = ch.filtering.textures.size() + ch.selection.textures.size();
  for (const Getter& g : ch.getters) n += g.textures.size();
  return n;
}

// The seven functions that pick a channel's getter by its index at run time.
std::string dispatchers(std::size_t channels) {
  std::string out;
  for (std::size_t k = 0; k < kProperties.size(); ++k) {
    const std::string property(kProperties[k]);
    std::string cases;
    // With two channels the fill_color switch gets "case 0u: { return
    // get_channel_fill_color_0(label_index); }" and the same line for 1u.
    for (std::size_t c = 0; c < channels; ++c) {
      if (c > 0) cases += "\n        ";
      cases += "case " + std::to_string(c) + "u: { return get_channel_" + property + "_" +
               std::to_string(c) + "(label_index); }";
    }
    const char* file = k < 2   ? "bitmask_dispatch_color.wgsl"
                       : k < 5 ? "bitmask_dispatch_scalar.wgsl"
                               : "bitmask_dispatch_bool.wgsl";
    ShaderBuilder b(embedded_shader(file));
    b.define("property", property).define("cases", cases);
    if (k > 0) out += "\n";
    out += std::move(b).build();
  }
  return out;
}

// A mask element as a label in WGSL (`raw` is the texel): integers saturate into i32, floats
// truncate and saturate, and NaN reads as 0.
std::string_view mask_label_wgsl(numeric_data::WgslScalar scalar) {
  // Unsigned values above 2147483647 become that maximum instead of wrapping to negatives.
  switch (scalar) {
    case numeric_data::WgslScalar::I32: return "raw";
    case numeric_data::WgslScalar::U32: return "i32(min(raw, 2147483647u))";
    case numeric_data::WgslScalar::F32: break;
  }
  // The bit test, not raw != raw, which a compiler may assume false.
  return "select(i32(clamp(raw, -2147483648.0, 2147483520.0)), 0, "
         "(bitcast<u32>(raw) & 0x7fffffffu) > 0x7f800000u)";
}

// Rgb bytes become 0..1 with alpha 1 (51 gives 0.2, 255 gives 1.0); other modes and an absent one
// write opaque black, since their colour comes from textures.
std::array<float, 4> rgba_of(const std::optional<color_mode::ColorMode>& mode) {
  if (mode) {
    if (const auto* rgb = std::get_if<color_mode::Rgb>(&mode->value)) {
      return {rgb->r / 255.0f, rgb->g / 255.0f, rgb->b / 255.0f, 1.0f};
    }
  }
  return {0.0f, 0.0f, 0.0f, 1.0f};
}

uint32_t mode_code(const std::optional<color_mode::ColorMode>& mode) {
  // Written at record offsets 0 and 48; 0 when no colour mode is set.
  return mode ? static_cast<uint32_t>(mode->kind()) : 0u;
}

uint32_t reverse_of(const std::optional<color_mode::ColorMode>& mode) {
  if (mode) {
    // Only a quantitative mode carries a reverse flag; every other case writes 0.
    if (const auto* q = std::get_if<color_mode::QuantitativeParams>(&mode->value)) {
      return q->reverse ? 1u : 0u;
    }
  }
  return 0u;
}

// ----- SVG: the CPU raster -----

bool usable(float v) { return std::isfinite(v) && v != 0.0f; }

// Each channel's labels as one plane of W x H, row-major: the element's f32, truncated.
std::vector<std::vector<int32_t>> label_planes(const NumericData& data, const ImageLayout& l,
                                               std::size_t channels) {
  // Each storage alternative is a shared handle to a vector; element (x, y, c) sits at x*x_stride
  // + y*y_stride + c*c_stride.
  std::vector<std::vector<int32_t>> planes(channels);
  std::visit(
      [&](const auto& shared) {
        const auto& values = *shared;
        for (std::size_t c = 0; c < channels; ++c) {
          auto& plane = planes[c];
          plane.resize(l.width * l.height);
          for (uint64_t y = 0; y < l.height; ++y) {
            // The offset of the row's first element in this channel, so the inner loop only adds x
            // steps.
            const uint64_t row = y * l.y_stride + c * l.c_stride;
            for (uint64_t x = 0; x < l.width; ++x) {
              plane[y * l.width + x] = to_label(static_cast<float>(values[row + x * l.x_stride]));
            }
          }
        }
      },
      data.storage());
  return planes;
}

// The colour and alpha of one object's fill or outline, as the raster mixes them, and the
// pixel's bytes when no other channel is drawn there.
struct Paint {
  std::array<float, 3> rgb{};
  float alpha = 0.0f;
  // The pixel's bytes when this is the only channel drawn there, precomputed by mixing over
  // transparent black with the layer opacity.
  std::array<uint8_t, 4> alone{};
};

// A pixel's bytes from its mixed colour and alpha.
std::array<uint8_t, 4> pixel_bytes(const float rgb[3], float alpha, float opacity) {
  // Colour is clamped to 0..1 and stays unmultiplied; alpha is scaled by the layer opacity, so
  // alpha 0.8 at opacity 0.5 gives 0.4.
  return {color_mode::channel_to_byte(std::clamp(rgb[0], 0.0f, 1.0f)),
          color_mode::channel_to_byte(std::clamp(rgb[1], 0.0f, 1.0f)),
          color_mode::channel_to_byte(std::clamp(rgb[2], 0.0f, 1.0f)),
          color_mode::channel_to_byte(std::clamp(alpha * opacity, 0.0f, 1.0f))};
}

// One channel mixed over the channels below it: colour by its alpha, alpha the larger one.
void mix(float rgb[3], float& alpha, const Paint& paint) {
  // A linear blend toward the paint: red (1,0,0) under blue at alpha 0.5 gives (0.5,0,0.5). Alpha
  // is the larger of the two, so two layers at 0.5 stay 0.5 rather than becoming 0.75.
  for (int k = 0; k < 3; ++k) rgb[k] += paint.alpha * (paint.rgb[k] - rgb[k]);
  alpha = std::max(alpha, paint.alpha);
}

// What one object of a channel draws, worked out on first use: only the columns an object
// actually needs are read (a column too short for it ends the request, as reading it would).
struct ObjectStyle {
  bool emphasis_known = false;
  bool fill_known = false;
  bool stroke_known = false;
  // False when the emphasis criteria hide the object; every pixel of it is then skipped in that
  // channel.
  bool drawn = false;
  // Chooses the background colour and opacity overrides in paint when those are enabled.
  bool background = false;
  Paint fill;
  Paint stroke;
};

// Caches each object's emphasis and paints for one channel by label. It keeps a pointer to the
// settings, which must outlive it; render_rgba8 builds and drops these within one call.
class ChannelStyles {
 public:
  // max_label is the largest label in the channel's plane and never negative, so a mask of only
  // zeros gets one dense slot; slot 0 stays unused since label 0 is skipped before lookup.
  ChannelStyles(const BitmaskChannelSettings& settings, int32_t max_label, float opacity)
      : s_(&settings),
        opacity_(opacity),
        fill_domain_(color_mode::resolved_domain(settings.fill_color)),
        stroke_domain_(color_mode::resolved_domain(settings.stroke_color)) {
    // Dense for the usual few thousand objects; sparse for labels spread over a wide range.
    if (max_label <= (1 << 20)) dense_.resize(static_cast<std::size_t>(max_label) + 1);
  }

  // `label` >= 1.
  ObjectStyle& emphasis(int32_t label) {
    // Sparse mode default-inserts an entry on first use; dense indexing stays in range because
    // labels come from the same plane that gave max_label.
    ObjectStyle& o = dense_.empty() ? sparse_[label] : dense_[static_cast<std::size_t>(label)];
    if (!o.emphasis_known) {
      const auto e =
          ml::emphasis_of(s_->filtering_criteria, s_->selection_criteria, index_of(label));
      o.drawn = e.drawn;
      o.background = e.background;
      o.emphasis_known = true;
    }
    return o;
  }

  // Filled on first request only, so an object that shows only as an outline never reads the fill
  // columns.
  const Paint& fill(ObjectStyle& o, int32_t label) {
    if (!o.fill_known) {
      o.fill = paint(o.background, s_->enable_background_fill_color, s_->background_fill_color,
                     s_->fill_color, fill_domain_, s_->enable_background_fill_opacity,
                     s_->background_fill_opacity, s_->fill_opacity, index_of(label), opacity_);
      o.fill_known = true;
    }
    return o.fill;
  }

  const Paint& stroke(ObjectStyle& o, int32_t label) {
    if (!o.stroke_known) {
      o.stroke = paint(o.background, s_->enable_background_stroke_color,
                       s_->background_stroke_color, s_->stroke_color, stroke_domain_,
                       s_->enable_background_stroke_opacity, s_->background_stroke_opacity,
                       s_->stroke_opacity, index_of(label), opacity_);
      o.stroke_known = true;
    }
    return o.stroke;
  }

 private:
  // Label 1 is object 0.
  static uint64_t index_of(int32_t label) { return static_cast<uint64_t>(label) - 1; }

  static Paint paint(bool background, bool enable_colour,
                     const std::optional<color_mode::Rgb>& background_colour,
                     const std::optional<color_mode::ColorMode>& colour,
                     std::pair<float, float> domain, bool enable_opacity,
                     const std::optional<float>& background_opacity,
                     const std::optional<scalar_mode::OpacityMode>& opacity, uint64_t index,
                     float layer_opacity) {
    // The background colour replaces the mode's colour only when the object is in the background
    // and the override is enabled; otherwise the colour is looked up at the object's index within
    // the resolved domain.
    const uint32_t packed = background && enable_colour
                                ? ml::background_packed(background_colour)
                                : color_mode::cpu_fill_color(colour, index, domain);
    Paint out;
    for (int k = 0; k < 3; ++k) {
      // Byte k of the packed value is channel k: 0x00336699 gives r 0.6, g 0.4, b 0.2.
      out.rgb[k] = static_cast<float>((packed >> (8 * k)) & 0xff) / 255.0f;
    }
    // Opacity defaults to 1 when no mode is set, and the background opacity overrides it under the
    // same conditions as the colour.
    out.alpha = ml::with_scalar_override(background, enable_opacity, background_opacity,
                                         scalar_mode::cpu_opacity(opacity, index, 1.0f));
    float rgb[3] = {0.0f, 0.0f, 0.0f};
    float alpha = 0.0f;
    // Mixing over zero multiplies the colour by its alpha, matching what render_rgba8 computes
    // when a pixel has only this channel.
    mix(rgb, alpha, out);
    out.alone = pixel_bytes(rgb, alpha, layer_opacity);
    return out;
  }

  const BitmaskChannelSettings* s_;
  float opacity_;
  std::pair<float, float> fill_domain_;
  std::pair<float, float> stroke_domain_;
  // Indexed directly by label; left empty when labels range too widely, and then sparse_ is used.
  std::vector<ObjectStyle> dense_;
  std::unordered_map<int32_t, ObjectStyle> sparse_;
};

}  // namespace

// The same conversion the CPU raster and pick use, exposed outside this file.
int32_t label_of(float element) { return to_label(element); }

// Runs the shared image checks first; any failure, including the stroke-unit rule below, ends
// construction with its message.
BitmaskLayer::BitmaskLayer(BitmaskLayerParams params, render_traits::ViewParams view)
    : params_(std::move(params)), view_(std::move(view)) {
  const auto& p = params_;
  bitmap_layer::check_shape_and_channels(p.dimension_order, p.shape, p.data.len(),
                                         p.channel_settings.size());
  // A stroke width in data units is accepted only when y is also in data units.
  if (p.stroke_width_unit_mode == UnitsMode::Data && p.data_unit_mode_y != UnitsMode::Data) {
    fault(
        "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or "
        "'normalized'");
  }
}

// Recomputed on every call from the dimension order and shape; the layer keeps no derived state.
ImageLayout BitmaskLayer::layout() const {
  return bitmap_layer::image_layout(params_.dimension_order, params_.shape);
}

runtime::Task<PrepareResult> BitmaskLayer::prepare(const gpu::GpuContext*) {
  // Nothing has to be loaded ahead of drawing, so the layer is ready at once and the GPU context
  // is not used.
  co_return PrepareResult::Complete;
}

float StrokeTexels::of(uint64_t label_index) const {
  // Objects past the end of the width column get 0, which draws no outline.
  if (!per_object) return uniform;
  return label_index < per_object->size() ? (*per_object)[label_index] : 0.0f;
}

// Places the mask in SVG coordinates, converts each channel's outline widths to texels and picks a
// supersampling factor. The raster in render_rgba8 and the image in draw_svg both follow this
// plan.
SvgPlan BitmaskLayer::svg_plan() const {
  const BitmaskLayerParams& p = params_;
  const ImageLayout layout = this->layout();
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  const auto view =
      ml::ViewTransform::of(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const auto offset = p.pixel_offset.value_or(std::pair<uint32_t, uint32_t>{0, 0});
  const float W = static_cast<float>(layout.width);
  const float H = static_cast<float>(layout.height);

  SvgPlan plan;
  const auto [x, y] =
      view.position(static_cast<float>(offset.first), static_cast<float>(offset.second));
  const auto [w, h] = view.size(W, H);
  // One texel's on-screen size, which sets how outline widths turn into texels.
  const auto [texel_w, texel_h] = view.size(1.0f, 1.0f);
  plan.x = x;
  plan.width = w;
  plan.height = h;
  // Flips from the plot area's upward y to SVG's downward y: with area height 400, y 100 and h 50
  // the top edge is at 250.
  plan.y_top = area.height - y - h;
  // The extent whatever the signs of the size: a mirrored mask partly inside is kept.
  const float x0 = std::min(x, x + w), x1 = std::max(x, x + w);
  const float y0 = std::min(plan.y_top, plan.y_top + h), y1 = std::max(plan.y_top, plan.y_top + h);
  // Drawn only with texels, finite numbers and some overlap with the plot area.
  plan.visible = layout.width > 0 && layout.height > 0 && std::isfinite(x) && std::isfinite(w) &&
                 std::isfinite(plan.y_top) && std::isfinite(h) && x0 < area.width && x1 > 0.0f &&
                 y0 < area.height && y1 > 0.0f;

  // Texels per unit of outline width.
  float k = 0.0f;
  // Sums matrix elements 1 and 5; for the identity that is 1, so a data width of 1 is one texel. A
  // zero sum leaves k at 0, so every width becomes 0 and no band is drawn.
  if (p.stroke_width_unit_mode == UnitsMode::Data) {
    const auto m = model_matrix::f32_or_identity(p.model_matrix);
    const float world_per_texel = std::abs(m[1] + m[5]);
    if (world_per_texel != 0.0f) k = 1.0f / world_per_texel;
  } else {
    // Pixel widths use 1 and normalized widths the area height: at 4 pixels per texel a 2-pixel
    // width is 0.5 texels.
    const float unit = p.stroke_width_unit_mode == UnitsMode::Normalized ? area.height : 1.0f;
    if (std::abs(texel_h) != 0.0f) k = unit / std::abs(texel_h);
  }

  // Widths in texels as given, then whole screen pixels (at least one) where the texel size is
  // known; anything not positive and finite draws no band.
  const float px_per_texel = std::abs(texel_h);
  // Without a finite, nonzero texel size, widths stay unsnapped and no supersampling is chosen.
  const bool p_usable = usable(px_per_texel);
  auto snap = [&](float width) {
    if (!(width > 0.0f) || !std::isfinite(width)) return 0.0f;
    if (!p_usable) return width;
    // At 4 pixels per texel, 0.3 texels is 1.2 pixels, rounds to 1 and becomes 0.25; 0.1 texels
    // would round to 0 and is raised to one pixel, also 0.25.
    return std::max(std::round(width * px_per_texel), 1.0f) / px_per_texel;
  };
  // Set once any channel has a positive band; without one the raster stays at one pixel per texel.
  bool any_band = false;
  float error = 0.0f;  // the worst band error in screen pixels when snapped to whole texels
  auto note = [&](float width) {
    if (!(width > 0.0f)) return;
    any_band = true;
    // How far a band would be off with one raster pixel per texel: 0.25 texels becomes a whole
    // texel, so at 4 pixels per texel the error is 3 pixels.
    error = std::max(error, px_per_texel * std::abs(std::max(std::round(width), 1.0f) - width));
  };
  for (const BitmaskChannelSettings& s : p.channel_settings) {
    StrokeTexels t;
    // Unstroked channels still push an entry, so stroke_texels stays indexed by channel.
    if (s.stroked) {
      const NumericData* column = s.stroke_width ? s.stroke_width->column() : nullptr;
      if (column) {
        std::vector<float> widths(column->len());
        for (uint64_t i = 0; i < widths.size(); ++i) {
          widths[i] = snap(k * column->get_f32(i));
          note(widths[i]);
        }
        t.per_object = std::move(widths);
      } else {
        // No column means a single value or, when the setting is absent, a width of 1.
        const float v = s.stroke_width ? std::get<float>(s.stroke_width->value) : 1.0f;
        t.uniform = snap(k * v);
        note(t.uniform);
      }
    }
    plan.stroke_texels.push_back(std::move(t));
  }

  // Supersamples only when a band would be off by more than about half a screen pixel; otherwise
  // scale keeps its default.
  if (layout.width > 0 && layout.height > 0 && p_usable && any_band && error > 0.5001f) {
    // About 2^24 raster pixels at most, and never more than the screen pixels per texel.
    const uint64_t texels = std::max<uint64_t>(layout.width * layout.height, 1);
    const double by_size =
        std::max(std::floor(std::sqrt(static_cast<double>((uint64_t{1} << 24) / texels))), 1.0);
    const double by_texel = std::max(std::ceil(static_cast<double>(px_per_texel)), 1.0);
    plan.scale = static_cast<uint32_t>(std::min(by_size, by_texel));
  }
  // Half a raster pixel in texels, 0.125 at scale 4. The centre of a raster pixel beside a texel
  // edge lies exactly that far from it, so a raised band reaches the next texel from there.
  const float thinnest = 0.5f / static_cast<float>(plan.scale);
  for (StrokeTexels& t : plan.stroke_texels) {
    if (t.uniform > 0.0f) t.uniform = std::max(t.uniform, thinnest);
    if (t.per_object) {
      for (float& w : *t.per_object) {
        if (w > 0.0f) w = std::max(w, thinnest);
      }
    }
  }
  return plan;
}

// Renders the planned raster, scale times the mask in each direction, as RGBA8 rows from the top.
// Pixels where no channel draws stay transparent zeros.
std::vector<uint8_t> BitmaskLayer::render_rgba8(const SvgPlan& plan) const {
  const BitmaskLayerParams& p = params_;
  const ImageLayout l = layout();
  const uint64_t s = plan.scale;
  const uint64_t raster_w = s * l.width, raster_h = s * l.height;
  std::vector<uint8_t> out(raster_w * raster_h * 4, 0);
  const std::size_t channels = p.channel_settings.size();
  if (out.empty()) return out;

  const auto planes = label_planes(p.data, l, channels);
  std::vector<ChannelStyles> styles;
  styles.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto& plane = planes[c];
    // The largest label chooses dense or sparse caching for the channel.
    const int32_t max_label = plane.empty() ? 0 : *std::max_element(plane.begin(), plane.end());
    styles.emplace_back(p.channel_settings[c], max_label, p.opacity);
  }

  const float inv_s = 1.0f / static_cast<float>(s);
  // Neighbour lookups are clamped to the mask, so a probe past its border reads the border texel
  // and the border itself is never an outline.
  const auto last_x = static_cast<float>(l.width - 1), last_y = static_cast<float>(l.height - 1);
  for (uint64_t r = 0; r < raster_h; ++r) {
    const uint64_t ty = r / s;
    const float sy = (static_cast<float>(r) + 0.5f) * inv_s;
    for (uint64_t q = 0; q < raster_w; ++q) {
      const uint64_t tx = q / s;
      // The sample point in texel units: at scale 4, raster column 5 is texel 1 and sample 1.375.
      const float sx = (static_cast<float>(q) + 0.5f) * inv_s;
      float rgb[3] = {0.0f, 0.0f, 0.0f};
      float alpha = 0.0f;
      const Paint* first = nullptr;
      std::size_t drawn = 0;
      // Channels are mixed in order, so later ones lie over earlier ones.
      for (std::size_t c = 0; c < channels; ++c) {
        const BitmaskChannelSettings& settings = p.channel_settings[c];
        if (!settings.stroked && !settings.filled) continue;
        const auto& plane = planes[c];
        const int32_t label = plane[ty * l.width + tx];
        if (label == 0) continue;
        ObjectStyle& object = styles[c].emphasis(label);
        if (!object.drawn) continue;

        bool outline = false;
        // A pixel is outline when any of eight probes at distance w (four axial, four diagonal)
        // finds a different label, 0 included. At w 0.25 from 1.875, the probe at 2.125 falls in
        // texel 2.
        if (settings.stroked) {
          const float w = plan.stroke_texels[c].of(static_cast<uint64_t>(label) - 1);
          if (w > 0.0f) {
            const float offsets[8][2] = {{w, 0}, {-w, 0}, {0, w},  {0, -w},
                                         {w, w}, {-w, w}, {w, -w}, {-w, -w}};
            for (const auto& d : offsets) {
              const float nx = std::clamp(std::floor(sx + d[0]), 0.0f, last_x);
              const float ny = std::clamp(std::floor(sy + d[1]), 0.0f, last_y);
              const auto at = static_cast<uint64_t>(ny) * l.width + static_cast<uint64_t>(nx);
              if (plane[at] != label) {
                outline = true;
                break;
              }
            }
          }
        }
        const Paint* paint = nullptr;
        // Outline takes priority over fill; inside a stroked-only object nothing is drawn for this
        // channel.
        if (outline) {
          paint = &styles[c].stroke(object, label);
        } else if (settings.filled) {
          paint = &styles[c].fill(object, label);
        } else {
          continue;
        }
        // The first paint is kept so a one-channel pixel can use its precomputed bytes.
        if (drawn++ == 0) first = paint;
        mix(rgb, alpha, *paint);
      }
      if (drawn == 0) continue;
      // Both branches give the same bytes for a single channel, because mixing starts from
      // transparent black either way.
      const auto bytes = drawn == 1 ? first->alone : pixel_bytes(rgb, alpha, p.opacity);
      std::memcpy(out.data() + (r * raster_w + q) * 4, bytes.data(), 4);
    }
  }
  return out;
}

runtime::Task<void> BitmaskLayer::draw_svg(two::SvgContext& svg) {
  const BitmaskLayerParams& p = params_;
  const SvgPlan plan = svg_plan();
  // Outside the plot area, or without texels: nothing at all (an empty image has no PNG form).
  if (!plan.visible) co_return;
  const ImageLayout l = layout();
  const uint64_t raster_w = plan.scale * l.width, raster_h = plan.scale * l.height;
  // PNG width and height are 32-bit, so a larger raster ends the request here.
  if (raster_w > UINT32_MAX || raster_h > UINT32_MAX) {
    fault("BitmaskLayer " + reader::debug_quoted(p.layer_id) + ": a mask of " +
          std::to_string(l.width) + " x " + std::to_string(l.height) +
          " texels is larger than one PNG image can hold");
  }
  auto encode = [this, &plan, raster_w, raster_h] {
    const auto pixels = render_rgba8(plan);
    const auto png = png::encode_rgba8(static_cast<uint32_t>(raster_w),
                                       static_cast<uint32_t>(raster_h), pixels,
                                       png::Compression::Fast);
    return "data:image/png;base64," + base64::encode(png);
  };
  std::string href;
  // Rasters above 2^20 pixels are encoded on the blocking pool; 1024 x 1024 is exactly 2^20 and
  // stays inline.
  if (raster_w * raster_h > kBlockingPixels) {
    href = co_await runtime::run_blocking(encode);
  } else {
    href = encode();
  }

  two::TwoElement::Image image;
  image.href = std::move(href);
  image.opacity = 1.0;  // the layer's opacity is in the pixels' alpha
  // Keeps texels as sharp blocks when the image is scaled.
  image.pixelated = true;
  const double raster_wd = static_cast<double>(raster_w), raster_hd = static_cast<double>(raster_h);
  std::vector<two::TwoElement> children;
  // An image whose planned size equals its pixel size is placed directly. Otherwise it keeps its
  // pixel size inside a group that moves and scales it: 512 x 512 pixels planned at 256 x 128
  // gives scale (0.5, 0.25), and a negative planned size becomes a negative scale.
  if (static_cast<double>(plan.width) == raster_wd &&
      static_cast<double>(plan.height) == raster_hd) {
    image.x = plan.x;
    image.y = plan.y_top;
    image.width = plan.width;
    image.height = plan.height;
    children.emplace_back(std::move(image));
  } else {
    image.width = raster_wd;
    image.height = raster_hd;
    two::TwoElement::Group scaled;
    scaled.translate = std::make_pair(static_cast<double>(plan.x), static_cast<double>(plan.y_top));
    scaled.scale = std::make_pair(static_cast<double>(plan.width) / raster_wd,
                                  static_cast<double>(plan.height) / raster_hd);
    scaled.children.emplace_back(std::move(image));
    children.emplace_back(std::move(scaled));
  }
  ml::append_group(svg, p.layer_id, ml::plot_area(p.bounds, view_), std::move(children));
  co_return;
}

runtime::Task<void> BitmaskLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  const BitmaskLayerParams& p = params_;
  const ImageLayout layout = this->layout();
  // An empty mask draws nothing.
  if (layout.width == 0 || layout.height == 0) co_return;  // nothing to draw
  const ml::PlotArea area = ml::plot_area(p.bounds, view_);
  if (!ml::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  const std::size_t channels = p.channel_settings.size();
  // A header plus one record per channel, with at least one record even when there are no
  // channels.
  const uint64_t storage_size = kUniformsBytes + kChannelBytes * std::max<uint64_t>(channels, 1);
  const uint64_t max_storage = gpu.limits().max_storage_buffer_binding_size;
  if (storage_size > max_storage) {
    fault("BitmaskLayer " + reader::debug_quoted(p.layer_id) + ": " + std::to_string(channels) +
          " channels need " + std::to_string(storage_size) +
          " bytes of settings; the device binds at most " + std::to_string(max_storage));
  }

  // Plan every channel first: the textures are counted before any is uploaded.
  std::map<std::string, std::string_view> colormaps;
  std::vector<PreparedChannel> prepared;
  prepared.reserve(channels);
  // Channel bindings start at 2, and the mask is counted as the first texture.
  uint32_t binding = 2;
  uint64_t textures = 1;  // the mask
  for (std::size_t c = 0; c < channels; ++c) {
    prepared.push_back(prepare_channel(p.channel_settings[c], c, binding, colormaps));
    const std::size_t n = texture_count(prepared.back());
    textures += n;
    // Clamped so the next base cannot wrap past UINT32_MAX; the 64-bit texture count keeps the
    // true total for the limit check.
    binding += static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX - binding));
  }
  const uint32_t max_textures = gpu.limits().max_sampled_textures_per_shader_stage;
  if (textures > max_textures) {
    fault("BitmaskLayer " + reader::debug_quoted(p.layer_id) + " needs " +
          std::to_string(textures) + " textures in the fragment stage; the device allows " +
          std::to_string(max_textures));
  }

  ml::MarkDraw draw(gpu);
  // The mask's texture goes first, and its scalar type selects the label conversion and the
  // injected declaration in the shader.
  const auto mask_scalar = draw.add_column("Bitmask Data Texture", p.data, ml::Stage::Fragment);
  // Textures are added in the order prepare_channel assigned their bindings: each getter's, then
  // filtering, then selection.
  for (const PreparedChannel& ch : prepared) {
    for (const Getter& g : ch.getters) {
      color_mode::ColorModePlan plan;
      plan.textures = g.textures;
      draw.add_color(plan, ml::Stage::Fragment);
    }
    draw.add_criteria(ch.filtering, ml::Stage::Fragment);
    draw.add_criteria(ch.selection, ml::Stage::Fragment);
  }

  const auto offset = p.pixel_offset.value_or(std::pair<uint32_t, uint32_t>{0, 0});
  // Header fields sit at fixed offsets below kUniformsBytes.
  ml::UniformBlock u(storage_size);
  u.vec2(0, area.width, area.height)
      .mat4(16, ml::data_to_norm(view_, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .u32(88, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(92, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .vec2(96, static_cast<float>(layout.width), static_cast<float>(layout.height))
      .vec2(104, static_cast<float>(offset.first), static_cast<float>(offset.second))
      .mat4(112, model_matrix::f32_or_identity(p.model_matrix))
      .f32(176, p.opacity)
      .u32(180, static_cast<uint32_t>(p.stroke_width_unit_mode))
      // The mask's texture holds fewer than 2^32 elements, so every stride fits.
      .u32(184, static_cast<uint32_t>(layout.x_stride))
      .u32(188, static_cast<uint32_t>(layout.y_stride))
      .u32(192, static_cast<uint32_t>(layout.c_stride))
      .u32(196, static_cast<uint32_t>(channels));
  for (std::size_t c = 0; c < channels; ++c) {
    const BitmaskChannelSettings& s = p.channel_settings[c];
    // Channel c's record starts kChannelBytes * c past the header.
    const std::size_t at = kUniformsBytes + kChannelBytes * c;
    u.u32(at + 0, mode_code(s.fill_color))
        .vec4(at + 16, rgba_of(s.fill_color))
        .u32(at + 32, reverse_of(s.fill_color))
        .vec2(at + 40, color_mode::resolved_domain(s.fill_color))
        .u32(at + 48, mode_code(s.stroke_color))
        .vec4(at + 64, rgba_of(s.stroke_color))
        .u32(at + 80, reverse_of(s.stroke_color))
        .vec2(at + 88, color_mode::resolved_domain(s.stroke_color))
        .f32(at + 96, uniform_value_of(s.fill_opacity))
        .f32(at + 100, uniform_value_of(s.stroke_opacity))
        .f32(at + 104, uniform_value_of(s.stroke_width))
        .u32(at + 108, s.filled ? 1u : 0u)
        .u32(at + 112, s.stroked ? 1u : 0u)
        .vec4(at + 128, ml::background_rgba(s.background_fill_color))
        .vec4(at + 144, ml::background_rgba(s.background_stroke_color))
        .f32(at + 160, s.background_fill_opacity.value_or(0.0f))
        .f32(at + 164, s.background_stroke_opacity.value_or(0.0f))
        .f32(at + 168, s.background_stroke_width.value_or(0.0f))
        .u32(at + 172, s.enable_background_fill_color ? 1u : 0u)
        .u32(at + 176, s.enable_background_stroke_color ? 1u : 0u)
        .u32(at + 180, ml::scalar_override_flag(s.enable_background_fill_opacity,
                                                s.background_fill_opacity))
        .u32(at + 184, ml::scalar_override_flag(s.enable_background_stroke_opacity,
                                                s.background_stroke_opacity))
        .u32(at + 188, ml::scalar_override_flag(s.enable_background_stroke_width,
                                                s.background_stroke_width));
  }
  // Bound for both stages, since vertex and fragment code read the header.
  draw.set_storage("BitmaskLayer Storage Buffer for Uniforms", u, ml::Stage::VertexFragment);

  std::string colormap_functions;
  // One function per colormap, in name order, however many channels use it.
  for (const auto& [name, source] : colormaps) {
    if (!colormap_functions.empty()) colormap_functions += "\n";
    colormap_functions += source;
  }
  std::string channel_functions;
  for (std::size_t c = 0; c < channels; ++c) {
    if (c > 0) channel_functions += "\n";
    channel_functions += prepared[c].wgsl;
  }
  ShaderBuilder sample(embedded_shader("bitmask_sample.wgsl"));
  // The label conversion matching the mask's scalar type, as mask_label_wgsl gives it.
  sample.define("mask_label", mask_label_wgsl(mask_scalar));

  ShaderBuilder b(embedded_shader("bitmask_layer.wgsl"));
  ml::define_flat_texel_coord(b);
  b.inject_dtype("mask_data", mask_scalar)
      .define("bitmask_sample", sample.text())
      .define("bitmask_is_edge", embedded_shader("bitmask_is_edge.wgsl"))
      .define("bitmask_stroke_width_texels", embedded_shader("bitmask_stroke_width_texels.wgsl"))
      .define("colormap_functions", colormap_functions)
      .define("channel_functions", channel_functions)
      .define("channel_dispatchers", dispatchers(channels));
  draw.draw(pass, area,
            {"BitmaskLayer BGL", "BitmaskLayer BG", "BitmaskLayer PLD", "BitmaskLayer RPD",
             "bitmask_layer.wgsl"},
            std::move(b).build(), 1);
  co_return;
}

std::optional<render_traits::LayerPickingResult> BitmaskLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float, float) {
  const BitmaskLayerParams& p = params_;
  // Picking needs a two-dimensional data point.
  if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD) return std::nullopt;
  // Only masks placed in data units on both axes can be picked.
  if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) {
    return std::nullopt;
  }
  const ImageLayout l = layout();
  if (l.width == 0 || l.height == 0) return std::nullopt;
  // Undoes the model matrix; no point there means no result.
  const auto point = picking_geometry::unapply_model_matrix_f64(p.model_matrix, coord->x, coord->y);
  if (!point) return std::nullopt;
  const auto offset = p.pixel_offset.value_or(std::pair<uint32_t, uint32_t>{0, 0});
  const double P = point->first - offset.first;
  const double Q = point->second - offset.second;
  const double W = static_cast<double>(l.width), H = static_cast<double>(l.height);
  // The far edges count as inside; a point that is not a number is nowhere.
  if (!std::isfinite(P) || !std::isfinite(Q) || P < 0.0 || P > W || Q < 0.0 || Q > H) {
    return std::nullopt;
  }
  // Floor and clamp, so a point on the right edge (P equal to W) lands in the last column.
  const auto col = static_cast<uint64_t>(std::clamp(std::floor(P), 0.0, W - 1.0));
  // Rows count from the top while Q counts up from the bottom: with H 10, Q 9.5 gives row 0 and Q
  // 0 gives row 9 after clamping.
  const auto row = static_cast<uint64_t>(std::clamp(std::floor(H - Q), 0.0, H - 1.0));

  render_traits::LayerPickingResult result;
  result.layer_id = p.layer_id;
  // Keys are "x", "y" and each channel's index.
  result.info.emplace("x", std::to_string(col));
  result.info.emplace("y", std::to_string(row));
  for (std::size_t c = 0; c < p.channel_settings.size(); ++c) {
    const uint64_t at = col * l.x_stride + row * l.y_stride + c * l.c_stride;
    const int32_t label = to_label(p.data.get_f32(at));
    // Labels excluded by the filtering criteria report "0"; selection is not consulted, and label
    // 0 reports its element as stored.
    const bool shown =
        label == 0 || emphasis_mode::cpu_is_included(p.channel_settings[c].filtering_criteria,
                                                     static_cast<uint64_t>(label) - 1);
    result.info.emplace(std::to_string(c), shown ? p.data.format_element(at) : "0");
  }
  return result;
}

render_traits::LayerPtr bitmask_layer_factory(json::Value layer_params,
                                              const render_traits::ViewParams& view) {
  // Malformed parameters end the request while reading; the constructor's checks follow.
  auto params = reader::read_or_fault<BitmaskLayerParams>(layer_params);
  return std::make_unique<BitmaskLayer>(std::move(params), view);
}

}  // namespace orvel_core::layers::bitmask_layer
