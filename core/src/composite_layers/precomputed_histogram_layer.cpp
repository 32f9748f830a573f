/*
 * Draws a histogram whose bin heights arrive already computed. prepare derives bin edges from
 * bin_min, bin_max and num_bins and shrinks each bar by a gap measured in screen pixels. It then
 * builds rectangle layers for an optional background series and the main series, plus a value axis
 * and a quantity axis. The constructor replaces missing quantity lists with empty ones, so prepare
 * can read them without checks. extent reports the declared bin and quantity ranges, not the data.
 * Orientation only swaps which canvas axis carries the bins.
 */
#include "composite_layers/precomputed_histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "composite_layers/axis_linear_layer.hpp"
#include "d3/scale.hpp"
#include "layers/rect_layer.hpp"
#include "numeric_data.hpp"
#include "viewport.hpp"

namespace orvel_core::composite_layers::precomputed_histogram_layer {

PrecomputedHistogramLayer::PrecomputedHistogramLayer(render_traits::ViewParams view,
                                                     PrecomputedHistogramLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  // Both quantity lists are read through a pointer later; an empty list yields no bars instead of
  // a null read.
  if (!params_.quantity) params_.quantity = make_shared_list<float>();
  // Only a present but null background is replaced; an absent one still means no background layer.
  if (params_.background_quantity && !*params_.background_quantity) {
    params_.background_quantity = make_shared_list<float>();
  }
}

runtime::Task<render_traits::PrepareResult> PrecomputedHistogramLayer::prepare(
    const gpu::GpuContext* gpu) {
  const auto& p = params_;
  const bool vertical = p.orientation == BarOrientation::Vertical;

  // The bars' plot area (`bounds` when given) fixes how much data one pixel covers, and the
  // axes are given the same area so that they line up with the bars.
  render_traits::ViewParams area_view = view_;
  if (p.bounds) {
    area_view = composite_layer::with_margins(view_, composite_layer::resolve_margins(p.bounds,
                                                                                      view_));
  }
  // With no bounds passed, the margins come from the area view itself.
  const auto m = composite_layer::resolve_margins(std::nullopt, area_view);
  const viewport::Bounds visible = viewport::get_bounds(area_view);
  d3::scale::ScaleLinear pixels;
  // Vertical bars lay the bins along x, so one pixel is measured there; horizontal bars measure
  // along y.
  if (vertical) {
    pixels.domain = {visible.x_min, visible.x_max};
    pixels.range = {*m.margin_left, static_cast<double>(area_view.width) - *m.margin_right};
  } else {
    pixels.domain = {visible.y_min, visible.y_max};
    pixels.range = {*m.margin_bottom, static_cast<double>(area_view.height) - *m.margin_top};
  }
  // Data units per screen pixel. E.g. visible 0..100 over a 500-pixel range gives invert(1) -
  // invert(0) = 0.2.
  const auto pixel = static_cast<float>(pixels.invert(1.0) - pixels.invert(0.0));

  // Edges from the index, not accumulated; only as many as some bar layer draws.
  const float width = (p.bin_max - p.bin_min) / static_cast<float>(p.num_bins);
  // A gap of bar_margin pixels between neighbouring bars (default 1), half on each side, capped at
  // half a bin so that lower never passes upper.
  const float half_gap = std::fmin(p.bar_margin.value_or(1.0f) * pixel * 0.5f, width * 0.5f);
  const std::size_t foreground_count = std::min<std::size_t>(p.num_bins, p.quantity->size());
  const std::size_t background_count =
      p.background_quantity ? std::min<std::size_t>(p.num_bins, (*p.background_quantity)->size())
                            : 0;
  // Edges for the longer series, each series capped at num_bins.
  const std::size_t edge_count = std::max(foreground_count, background_count);
  std::vector<float> lower(edge_count), upper(edge_count);
  for (std::size_t j = 0; j < edge_count; ++j) {
    // E.g. bin_min 0, bin_max 10, num_bins 5, half_gap 0.1: width 2, and bin 1 spans 2.1..3.9.
    const float start = p.bin_min + width * static_cast<float>(j);
    lower[j] = start + half_gap;
    upper[j] = (width + start) - half_gap;
  }

  composite_layer::SubLayers layers;
  // Added before the foreground, so it comes first in the sub-layer list.
  if (p.background_quantity) {
    layers.push_back(build_rect_layer(
        composite_layer::sub_layer_id(p.layer_id,
                                      "_precomputed_histogram_rect_sublayer_background"),
        **p.background_quantity, p.background_fill_color.value_or(kDefaultBackgroundFillColor),
        lower, upper));
  }
  layers.push_back(build_rect_layer(
      composite_layer::sub_layer_id(p.layer_id, "_precomputed_histogram_rect_sublayer_foreground"),
      *p.quantity, p.fill_color.value_or(kDefaultFillColor), lower, upper));

  using axis_linear_layer::AxisPosition;
  axis_linear_layer::AxisLinearLayerParams value_axis;
  value_axis.layer_id =
      composite_layer::sub_layer_id(p.layer_id, "_precomputed_histogram_value_axis_sublayer");
  // The value axis runs along the bins, and the quantity axis runs across them.
  value_axis.position = vertical ? AxisPosition::Bottom : AxisPosition::Left;
  layers.push_back(
      std::make_unique<axis_linear_layer::AxisLinearLayer>(area_view, std::move(value_axis)));
  axis_linear_layer::AxisLinearLayerParams quantity_axis;
  quantity_axis.layer_id =
      composite_layer::sub_layer_id(p.layer_id, "_precomputed_histogram_quantity_axis_sublayer");
  quantity_axis.position = vertical ? AxisPosition::Left : AxisPosition::Bottom;
  layers.push_back(
      std::make_unique<axis_linear_layer::AxisLinearLayer>(area_view, std::move(quantity_axis)));

  sub_layers_ = std::move(layers);
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, gpu);
}

render_traits::LayerPtr PrecomputedHistogramLayer::build_rect_layer(
    std::string layer_id, std::span<const float> heights, color_mode::Rgb colour,
    std::span<const float> lower, std::span<const float> upper) const {
  // Bars only for indices that have a height and both edges, up to num_bins.
  const std::size_t n = std::min({heights.size(), lower.size(), upper.size(),
                                  static_cast<std::size_t>(params_.num_bins)});
  const float base = params_.quantity_min;
  std::vector<float> bin0, bin1, q0, q1;
  bin0.reserve(n), bin1.reserve(n), q0.reserve(n), q1.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    // A bin with a non-finite edge, height or base is left out rather than drawn at zero; the
    // other bars keep their own edges.
    if (!(std::isfinite(lower[j]) && std::isfinite(upper[j]) && std::isfinite(heights[j]) &&
          std::isfinite(base))) {
      continue;
    }
    bin0.push_back(lower[j]);
    bin1.push_back(upper[j]);
    // Every bar rises from quantity_min.
    q0.push_back(base);
    q1.push_back(heights[j]);
  }
  layers::rect_layer::RectLayerParams bars;
  bars.layer_id = std::move(layer_id);
  // The bars get the same bounds as the area view, so they share the plot area the pixel gap was
  // measured in.
  bars.bounds = params_.bounds;
  bars.fill_color = color_mode::ColorMode{colour};
  bars.data_unit_mode_x = render_traits::UnitsMode::Data;
  bars.data_unit_mode_y = render_traits::UnitsMode::Data;
  // Vertical: bins on x and quantities on y; horizontal swaps them.
  if (params_.orientation == BarOrientation::Vertical) {
    bars.position_x0 = NumericData(std::move(bin0));
    bars.position_y0 = NumericData(std::move(q0));
    bars.position_x1 = NumericData(std::move(bin1));
    bars.position_y1 = NumericData(std::move(q1));
  } else {
    bars.position_x0 = NumericData(std::move(q0));
    bars.position_y0 = NumericData(std::move(bin0));
    bars.position_x1 = NumericData(std::move(q1));
    bars.position_y1 = NumericData(std::move(bin1));
  }
  return std::make_unique<layers::rect_layer::RectLayer>(view_, std::move(bars));
}

runtime::Task<void> PrecomputedHistogramLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> PrecomputedHistogramLayer::draw_gpu(const gpu::GpuContext& gpu,
                                                        gpu::RenderPass& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, gpu, pass);
}

// The declared ranges, whatever the data: bins on the bar axis, quantities on the other.
std::optional<render_traits::LayerExtentResult> PrecomputedHistogramLayer::extent() {
  render_traits::LayerExtentResult result;
  result.layer_id = params_.layer_id;
  const std::pair<float, float> bins{params_.bin_min, params_.bin_max};
  const std::pair<float, float> quantities{params_.quantity_min, params_.quantity_max};
  const bool vertical = params_.orientation == BarOrientation::Vertical;
  result.x = vertical ? bins : quantities;
  result.y = vertical ? quantities : bins;
  return result;
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<PrecomputedHistogramLayerParams>(layer_params);
  return std::make_unique<PrecomputedHistogramLayer>(view, std::move(params));
}

}  // namespace orvel_core::composite_layers::precomputed_histogram_layer
