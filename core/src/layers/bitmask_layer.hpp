// `BitmaskLayer`: label images (segmentation masks). A three-axis array (C, X, Y in one of six
// orders) whose values are object labels: 0 is no object, label L names object L - 1 of its
// channel, the index into that channel's per-object encodings. Each channel is drawn over the
// ones before it as filled objects, object outlines, or both.
//
// The GPU draw keeps the mask as one data texture and generates one WGSL getter per channel and
// property; the SVG draw renders the same rules on the CPU into a PNG. Nothing is prepared or
// cached between draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "json.hpp"
#include "layers/bitmap_layer.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::layers::bitmask_layer {

using bitmap_layer::DimensionOrder;
using bitmap_layer::ImageLayout;
using render_traits::MarginParams;
using render_traits::UnitsMode;

struct BitmaskChannelSettings {
  bool stroked = false;
  bool filled = true;
  // Absent keys give these modes; an explicit null gives no mode (black, or the value 1.0).
  std::optional<color_mode::ColorMode> stroke_color = color_mode::ColorMode{color_mode::Rgb{}};
  std::optional<scalar_mode::SizeMode> stroke_width = scalar_mode::SizeMode{1.0f};
  std::optional<scalar_mode::OpacityMode> stroke_opacity = scalar_mode::OpacityMode{1.0f};
  std::optional<color_mode::ColorMode> fill_color = color_mode::ColorMode{color_mode::Rgb{}};
  std::optional<scalar_mode::OpacityMode> fill_opacity = scalar_mode::OpacityMode{1.0f};
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<color_mode::Rgb> background_fill_color;    // absent: (200, 200, 200)
  std::optional<color_mode::Rgb> background_stroke_color;  // absent: (200, 200, 200)
  std::optional<float> background_fill_opacity;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_stroke_width;  // GPU only
  bool enable_background_fill_color = true;
  bool enable_background_stroke_color = true;
  bool enable_background_fill_opacity = false;
  bool enable_background_stroke_opacity = false;
  bool enable_background_stroke_width = false;
};

struct BitmaskLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<std::pair<uint32_t, uint32_t>> pixel_offset;  // texels; absent (0, 0)
  std::optional<model_matrix::ModelMatrix> model_matrix;      // column-major; absent identity
  DimensionOrder dimension_order = DimensionOrder::CYX;
  std::vector<uint32_t> shape;
  std::vector<BitmaskChannelSettings> channel_settings;
  float opacity = 1.0f;
  NumericData data{std::vector<uint8_t>{}};
};

// A label as both drawings and the pick read it: the element as f32, truncated toward zero,
// saturating at the i32 range (NaN gives 0); labels below 0 are no object, like 0.
int32_t label_of(float element);

// The storage buffer of bitmask_layer.wgsl: the layer's settings, then one record per channel
// (at least one).
inline constexpr std::size_t kUniformsBytes = 208;
inline constexpr std::size_t kChannelBytes = 192;

// The outline width of one channel in mask texels: one value for every object, or one per
// object (a label beyond the list has no band).
struct StrokeTexels {
  float uniform = 0.0f;
  std::optional<std::vector<float>> per_object;

  float of(uint64_t label_index) const;
};

// How the SVG draw rasterises the mask: where it lies in the plot area, at how many raster
// pixels per texel (`scale`), and each channel's outline width in texels.
struct SvgPlan {
  float x = 0.0f;      // left edge, plot-area pixels
  float y_top = 0.0f;  // top edge, plot-area pixels from the top
  float width = 0.0f;  // signed extents in pixels
  float height = 0.0f;
  bool visible = false;  // has texels and reaches into the plot area
  uint32_t scale = 1;
  std::vector<StrokeTexels> stroke_texels;
};

class BitmaskLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks, in order: three shape entries, their product against the data length, at least one
  // channel, one channel per entry of C, and `Data` outline widths only with a `Data` y axis.
  BitmaskLayer(BitmaskLayerParams params, render_traits::ViewParams view);

  const BitmaskLayerParams& params() const { return params_; }
  ImageLayout layout() const;

  // The SVG draw's placement, render scale and outline widths.
  SvgPlan svg_plan() const;
  // The SVG draw's raster: (scale W) x (scale H) straight-alpha RGBA8, rows top first, drawn by
  // the fragment shader's rules.
  std::vector<uint8_t> render_rgba8(const SvgPlan& plan) const;

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  BitmaskLayerParams params_;
  render_traits::ViewParams view_;
};

// The registry's factory for "BitmaskLayer".
render_traits::LayerPtr bitmask_layer_factory(json::Value layer_params,
                                              const render_traits::ViewParams& view);

}  // namespace orvel_core::layers::bitmask_layer

namespace orvel_core::reader {

template <>
struct Record<layers::bitmask_layer::BitmaskChannelSettings> {
  using T = layers::bitmask_layer::BitmaskChannelSettings;
  static constexpr std::string_view name = "BitmaskChannelSettings";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("stroked", &T::stroked), field("filled", &T::filled),
      field("stroke_color", &T::stroke_color), field("stroke_width", &T::stroke_width),
      field("stroke_opacity", &T::stroke_opacity), field("fill_color", &T::fill_color),
      field("fill_opacity", &T::fill_opacity), field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_fill_color", &T::background_fill_color),
      field("background_stroke_color", &T::background_stroke_color),
      field("background_fill_opacity", &T::background_fill_opacity),
      field("background_stroke_opacity", &T::background_stroke_opacity),
      field("background_stroke_width", &T::background_stroke_width),
      field("enable_background_fill_color", &T::enable_background_fill_color),
      field("enable_background_stroke_color", &T::enable_background_stroke_color),
      field("enable_background_fill_opacity", &T::enable_background_fill_opacity),
      field("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
      field("enable_background_stroke_width", &T::enable_background_stroke_width));
};

template <>
struct Record<layers::bitmask_layer::BitmaskLayerParams> {
  using T = layers::bitmask_layer::BitmaskLayerParams;
  static constexpr std::string_view name = "BitmaskLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y),
      field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
      field("pixel_offset", &T::pixel_offset), field("model_matrix", &T::model_matrix),
      field("dimension_order", &T::dimension_order), field("shape", &T::shape),
      field("channel_settings", &T::channel_settings), field("opacity", &T::opacity),
      field("data", &T::data));
};

}  // namespace orvel_core::reader
