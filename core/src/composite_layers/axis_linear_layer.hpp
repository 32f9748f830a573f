// `AxisLinearLayer`: a numeric axis along one side of the plot area: the axis line, a 6-pixel
// tick mark per tick pointing away from the plot area and a label 9 pixels out. It draws
// nothing itself: each preparation builds a line sub-layer (line, then ticks) and, when there
// is a tick, a text sub-layer. Everything is placed in canvas pixels (origin bottom-left, y up)
// with zero sub-layer margins. The placement and the sub-layer records are shared with the
// band axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "composite_layer.hpp"
#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::composite_layers::axis_linear_layer {

// The side of the plot area an axis runs along.
enum class AxisPosition : uint8_t { Top = 0, Right = 1, Bottom = 2, Left = 3 };

struct AxisLinearLayerParams {
  std::string layer_id;
  AxisPosition position = AxisPosition::Bottom;
  std::optional<std::vector<double>> tick_values;   // absent: generated from the domain
  std::optional<std::vector<std::string>> tick_labels;  // by tick index; the rest formatted
  bool fit_outer_ticks = false;                      // kept; does not change the drawing
  std::optional<std::pair<double, double>> domain;   // absent: the view's visible range
};

// The ticks of a domain from `start` to `end`: `tick_values` when given, else round steps of
// 1, 2 or 5 times a power of ten, from the start towards the end (descending for a reversed
// domain), within the domain. A degenerate or non-finite domain has none.
std::vector<double> resolve_ticks(const AxisLinearLayerParams& params, double start, double end);

// Label of tick `index`: entry `index` of `tick_labels` when there is one, else
// `format_tick_value(value)`.
std::string resolve_tick_label(const AxisLinearLayerParams& params, std::size_t index,
                               double value);

// The text of one number: "0" near zero, two-decimal exponent form for large and small
// magnitudes (1.50e6, 2.50e-4), whole numbers without a point, else two fixed decimals.
std::string format_tick_value(double value);

// Texts of a list of numbers by the rules of `format_tick_value`, with the decimals raised
// together from two until distinct values no longer read alike (0.002 and 0.004 give 0.002
// and 0.004, not 0.00 twice). Lists that already read distinctly keep two decimals.
std::vector<std::string> format_tick_values(std::span<const double> values);

// ----- Shared with the band axis -----

// Where an axis of a given side sits in a view: the pixel range its scale maps onto, and its
// line, tick marks and label anchors.
struct AxisPlacement {
  AxisPosition position = AxisPosition::Bottom;
  std::pair<double, double> range;  // scale range in canvas pixels (start, end)
  bool along_x = true;              // ticks are placed by x (Top, Bottom) or by y
  double base = 0.0;                // the axis line's fixed coordinate
  double outward = -1.0;            // +1 or -1: the side away from the plot area
  double line_x0 = 0.0, line_y0 = 0.0, line_x1 = 0.0, line_y1 = 0.0;
};
AxisPlacement axis_placement(const render_traits::ViewParams& view, AxisPosition position);

// The visible data range along the axis' direction (x for Top and Bottom, y otherwise).
std::pair<double, double> visible_range(const render_traits::ViewParams& view,
                                        AxisPosition position);

// The segments and labels of one axis, in canvas pixels: element 0 the axis line, then one tick
// mark per label.
class AxisMarks {
 public:
  explicit AxisMarks(const AxisPlacement& placement);
  // A tick at pixel coordinate `pixel` along the axis, with its label.
  void add_tick(double pixel, std::string label);
  std::size_t tick_count() const { return labels_.size(); }

  // [line sub-layer, text sub-layer when there is a tick], with ids `layer_id` + the suffixes.
  composite_layer::SubLayers build(const render_traits::ViewParams& view,
                                   std::string_view layer_id, std::string_view line_suffix,
                                   std::string_view text_suffix) &&;

 private:
  AxisPlacement placement_;
  std::vector<float> source_x_, source_y_, target_x_, target_y_;
  std::vector<float> label_x_, label_y_;
  std::vector<std::string> labels_;
};

// ----- The layer -----

class AxisLinearLayer final : public render_traits::PreparedAndDraw {
 public:
  // Direct construction by composites: nothing is computed before `prepare`.
  AxisLinearLayer(render_traits::ViewParams view, AxisLinearLayerParams params);

  const AxisLinearLayerParams& params() const { return params_; }
  const composite_layer::SubLayers& sub_layers() const { return sub_layers_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;

 private:
  render_traits::ViewParams view_;
  AxisLinearLayerParams params_;
  composite_layer::SubLayers sub_layers_;
};

// The registry factory of "AxisLinearLayer".
render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view);

}  // namespace orvel_core::composite_layers::axis_linear_layer

namespace orvel_core::reader {

template <>
struct Choice<composite_layers::axis_linear_layer::AxisPosition> {
  using P = composite_layers::axis_linear_layer::AxisPosition;
  static constexpr std::array<std::pair<std::string_view, P>, 4> variants{{
      {"Top", P::Top},
      {"Right", P::Right},
      {"Bottom", P::Bottom},
      {"Left", P::Left},
  }};
};

template <>
struct Record<composite_layers::axis_linear_layer::AxisLinearLayerParams> {
  using T = composite_layers::axis_linear_layer::AxisLinearLayerParams;
  static constexpr std::string_view name = "AxisLinearLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("position", &T::position),
      field("tick_values", &T::tick_values), field("tick_labels", &T::tick_labels),
      field("fit_outer_ticks", &T::fit_outer_ticks), field("domain", &T::domain));
};

}  // namespace orvel_core::reader
