/*
 * Draws a bar chart as a composite of a rectangle sub-layer and up to two axes, all rebuilt in
 * `prepare`. The identifiers are laid out as equal bands across the plot area's width for vertical
 * bars or its height for horizontal bars. Each bar fills its band less an inset and runs from 0 to
 * its quantity in data units. Both axes measure the bars' plot area. `pick` maps a screen x back
 * to a band index, but only for vertical bars with pixel identifier units.
 */
#include "composite_layers/bar_plot_layer.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "bindings/python.hpp"
#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "d3/scale.hpp"
#include "fault.hpp"
#include "layers/rect_layer.hpp"
#include "numeric_data.hpp"

namespace orvel_core::composite_layers::bar_plot_layer {
namespace {

// Pixels trimmed from each side of a bar's band, making the bar 4 pixels narrower than its band.
constexpr float kBarInset = 2.0f;

// A float index as an unsigned index: negative and NaN give 0, too large saturates.
uint64_t saturating_index(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

BarPlotLayer::BarPlotLayer(render_traits::ViewParams view, BarPlotLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  if (!params_.identifier) params_.identifier = make_shared_list<std::string>();
  const std::size_t n = params_.identifier->size();
  // Extra quantities are allowed and ignored. Fewer quantities than identifiers fault at
  // construction, before `prepare` or `pick` index into them.
  if (params_.quantity.size() < n) {
    fault("BarPlotLayer quantity has length " + std::to_string(params_.quantity.size()) +
          " but identifier has length " + std::to_string(n));
  }
}

render_traits::MarginParams BarPlotLayer::margins() const {
  return composite_layer::resolve_margins(params_.bounds, view_);
}

runtime::Task<render_traits::PrepareResult> BarPlotLayer::prepare(const gpu::GpuContext* gpu) {
  const bool vertical = params_.orientation == BarOrientation::Vertical;
  const render_traits::MarginParams m = margins();
  const double w = view_.width;
  const double h = view_.height;
  const double extent = vertical ? w - *m.margin_left - *m.margin_right
                                 : h - *m.margin_bottom - *m.margin_top;
  const std::vector<std::string>& names = *params_.identifier;
  d3::scale::ScaleBand scale;
  // The band range starts at 0 and spans `extent`, which is the plot area's width for vertical
  // bars or its height for horizontal ones.
  scale.range = {0.0, extent};
  scale.set_domain(names);

  // Bar i on band i (by index, so that a repeated name keeps both bars), inset on both sides.
  const std::size_t n = names.size();
  std::vector<float> x0, y0, x1, y1;
  x0.reserve(n), y0.reserve(n), x1.reserve(n), y1.reserve(n);
  const auto bandwidth = static_cast<float>(scale.bandwidth);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = static_cast<float>(scale.ordered_positions[i]);
    const float q = params_.quantity[i];
    // Example: a band starting at 100 with bandwidth 40 gives a bar from 102 to 138 along the
    // category direction.
    const float low = p + kBarInset;
    const float high = p + bandwidth - kBarInset;
    if (vertical) {
      // Vertical bars run in y from 0 to the quantity; horizontal bars run in x.
      x0.push_back(low), y0.push_back(0.0f), x1.push_back(high), y1.push_back(q);
    } else {
      x0.push_back(0.0f), y0.push_back(low), x1.push_back(q), y1.push_back(high);
    }
  }

  layers::rect_layer::RectLayerParams bars;
  bars.layer_id = params_.layer_id;
  bars.bounds = params_.bounds;
  bars.fill_color = params_.fill_color;
  bars.position_x0 = NumericData(std::move(x0));
  bars.position_y0 = NumericData(std::move(y0));
  bars.position_x1 = NumericData(std::move(x1));
  bars.position_y1 = NumericData(std::move(y1));
  // Only the quantity dimension is in data units, and that is the dimension the quantitative axis
  // measures.
  bars.data_unit_mode_x = vertical ? UnitsMode::Pixels : UnitsMode::Data;
  bars.data_unit_mode_y = vertical ? UnitsMode::Data : UnitsMode::Pixels;
  bars.stroke_width_unit_mode = UnitsMode::Pixels;

  composite_layer::SubLayers layers;
  layers.push_back(std::make_unique<layers::rect_layer::RectLayer>(view_, std::move(bars)));

  // The axes measure the bars' plot area: with `bounds` they get a view with those margins.
  render_traits::ViewParams axis_view = view_;
  // Without bounds, the axes use the view unchanged, which is also where the bars' margins come
  // from.
  if (params_.bounds) axis_view = composite_layer::with_margins(view_, m);
  using axis_linear_layer::AxisPosition;
  // Each axis is drawn unless its flag is explicitly false.
  if (params_.render_quantitative_axis.value_or(true)) {
    axis_linear_layer::AxisLinearLayerParams axis;
    axis.layer_id = composite_layer::sub_layer_id(params_.layer_id,
                                                  "_bar_plot_layer_quantitative_axis_sublayer");
    // The quantitative axis lies along the bars' length: Left for vertical bars, Bottom for
    // horizontal ones. The categorical axis takes the other side.
    axis.position = vertical ? AxisPosition::Left : AxisPosition::Bottom;
    layers.push_back(
        std::make_unique<axis_linear_layer::AxisLinearLayer>(axis_view, std::move(axis)));
  }
  if (params_.render_categorical_axis.value_or(true)) {
    axis_band_layer::AxisBandLayerParams axis;
    axis.layer_id = composite_layer::sub_layer_id(params_.layer_id,
                                                  "_bar_plot_layer_categorical_axis_sublayer");
    axis.position = vertical ? AxisPosition::Bottom : AxisPosition::Left;
    // The categorical axis takes the identifier list as its domain, so it has one band per bar.
    axis.domain = params_.identifier;
    layers.push_back(
        std::make_unique<axis_band_layer::AxisBandLayer>(axis_view, std::move(axis)));
  }
  sub_layers_ = std::move(layers);
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, gpu);
}

runtime::Task<void> BarPlotLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> BarPlotLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, gpu, pass);
}

std::optional<render_traits::LayerPickingResult> BarPlotLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float screen_x, float screen_y) {
  const render_traits::MarginParams m = margins();
  const double left = *m.margin_left;
  const double plot_width = static_cast<double>(view_.width) - left - *m.margin_right;
  // Example: with margins left 50 and bottom 40 and a 600 by 400 plot area, screen (700, 100)
  // gives x = 650, which is past 600, so there is no result.
  if (params_.bounds) {
    // The request's data coordinate follows the view's margins; the bars have their own.
    const double x = static_cast<double>(screen_x) - left;
    const double y = static_cast<double>(screen_y) - *m.margin_bottom;
    const double plot_height =
        static_cast<double>(view_.height) - *m.margin_bottom - *m.margin_top;
    if (!(x >= 0.0 && x <= plot_width && y >= 0.0 && y <= plot_height)) return std::nullopt;
  } else if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD) {
    return std::nullopt;
  }
  const std::vector<std::string>& names = *params_.identifier;
  if (names.empty()) return std::nullopt;
  // Only vertical bars with pixel identifier units are picked; every other layout gives no result.
  if (params_.orientation != BarOrientation::Vertical ||
      params_.data_unit_mode_for_identifier_dim != UnitsMode::Pixels) {
    return std::nullopt;
  }
  // Example: a plot width of 600 with 3 identifiers gives bands of 200, and screen x 500 with left
  // margin 50 gives floor(450 / 200) = 2. Points left of the plot area clamp to 0 and points past
  // it to the last index.
  const auto band = static_cast<float>(plot_width / static_cast<double>(names.size()));
  const uint64_t k = std::min<uint64_t>(
      saturating_index(std::floor((static_cast<double>(screen_x) - left) / band)),
      names.size() - 1);
  bindings::python::log_info("bar_idx is " + std::to_string(k) + ".");
  render_traits::LayerPickingResult result;
  result.layer_id = params_.layer_id;
  result.info.emplace("index", std::to_string(k));
  result.info.emplace("identifier", names[k]);
  result.info.emplace("quantity", numeric_data::format_f32(params_.quantity[k]));
  return result;
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<BarPlotLayerParams>(layer_params);
  return std::make_unique<BarPlotLayer>(view, std::move(params));
}

}  // namespace orvel_core::composite_layers::bar_plot_layer
