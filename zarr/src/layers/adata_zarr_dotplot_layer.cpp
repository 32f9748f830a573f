#include "layers/adata_zarr_dotplot_layer.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "composite_layer.hpp"
#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/legend_colormap_quantitative_layer.hpp"
#include "composite_layers/legend_point_size_quantitative_layer.hpp"
#include "d3/scale.hpp"
#include "dotplot_data.hpp"
#include "json.hpp"
#include "layers/point_layer.hpp"
#include "layers/zarr_layer.hpp"
#include "scalar_mode.hpp"

namespace orvel_zarr::layers::adata_zarr_dotplot_layer {

namespace {

using dotplot_data::GeneSummary;
using orvel_core::numeric_data::NumericData;
using orvel_core::render_traits::DataCoord;
using orvel_core::render_traits::LayerPickingResult;
using orvel_core::render_traits::LayerPtr;
using orvel_core::render_traits::MarginParams;
using orvel_core::render_traits::PrepareResult;
using orvel_core::render_traits::ViewParams;
using orvel_core::runtime::Task;
using Store = orvel_core::render_traits::SharedStore;
namespace point_layer = orvel_core::layers::point_layer;
namespace scale = orvel_core::d3::scale;

struct Margins {
  float left = 0.0f, right = 0.0f, top = 0.0f, bottom = 0.0f;
};

// The dot area's margins: `bounds` when given, else the view's; an absent side is 0.
Margins dot_area_margins(const MarginParams& m) {
  return Margins{m.margin_left.value_or(0.0f), m.margin_right.value_or(0.0f),
                 m.margin_top.value_or(0.0f), m.margin_bottom.value_or(0.0f)};
}

// Mean expression and fraction expressing of one summary (0 and 0 for a group without cells).
std::pair<float, float> mean_and_fraction(const GeneSummary& s) {
  if (s.n_cells == 0) return {0.0f, 0.0f};
  const float n = static_cast<float>(s.n_cells);
  return {s.sum / n, static_cast<float>(s.n_expressing) / n};
}

scale::ScaleBand band_scale(std::vector<std::string> domain, float extent) {
  scale::ScaleBand band;
  band.set_domain(std::move(domain));
  band.range = {0.0, static_cast<double>(extent)};
  band.rescale();
  return band;
}

// The band start of the domain entry at `index` (its own band, also for a repeated name).
float band_start(const scale::ScaleBand& band, uint32_t index) {
  if (index >= band.ordered_positions.size()) {
    orvel_core::index_out_of_bounds(band.ordered_positions.size(), index);
  }
  return static_cast<float>(band.ordered_positions[index]);
}

// A decimal unsigned integer with an optional leading "+".
std::optional<std::size_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

class AdataZarrDotPlotLayer final : public orvel_core::render_traits::PreparedAndDraw {
 public:
  using Params = AdataZarrDotPlotLayerParams;

  AdataZarrDotPlotLayer(ViewParams view, Params params, Store store, std::string store_name)
      : view_(std::move(view)),
        params_(std::move(params)),
        store_(std::move(store)),
        store_name_(std::move(store_name)) {}

  Task<PrepareResult> prepare(const orvel_core::gpu::GpuContext* gpu) override;

  Task<void> draw_svg(orvel_core::two::SvgContext& svg) override {
    co_await orvel_core::composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
  }
  Task<void> draw_gpu(const orvel_core::gpu::GpuContext& gpu,
                      orvel_core::gpu::RenderPass& pass) override {
    co_await orvel_core::composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
  }
  std::optional<LayerPickingResult> pick(const std::optional<DataCoord>& coord, float screen_x,
                                         float screen_y) override;

 private:
  ViewParams view_;
  Params params_;
  Store store_;
  std::string store_name_;
  orvel_core::composite_layer::SubLayers sublayers_;
  std::vector<GeneSummary> summaries_;
};

Task<PrepareResult> AdataZarrDotPlotLayer::prepare(const orvel_core::gpu::GpuContext* gpu) {
  dotplot_data::SummaryRequest request;
  request.store = store_;
  request.store_name = store_name_;
  request.genes = params_.var_names;
  request.var_column = params_.gene_symbols;
  request.layer = params_.layer;
  request.obs_column = params_.groupby;
  request.categories = params_.categories;
  request.cutoff = params_.expression_cutoff;
  request.limit = view_.store_timeout();
  request.use_cache = view_.cache_enabled;
  dotplot_data::SummaryPhase phase =
      co_await dotplot_data::compute_gene_summaries(std::move(request));

  const MarginParams area = orvel_core::composite_layer::resolve_margins(params_.bounds, view_);
  const Margins margins = dot_area_margins(area);
  const float width = static_cast<float>(view_.width);
  const float height = static_cast<float>(view_.height);
  const float plot_width = std::max(width - (margins.left + margins.right), 1.0f);
  const float plot_height = std::max(height - (margins.top + margins.bottom), 1.0f);
  const bool swap = params_.swap_axes;
  const scale::ScaleBand genes = band_scale(params_.var_names, swap ? plot_height : plot_width);
  const scale::ScaleBand groups = band_scale(phase.groups, swap ? plot_width : plot_height);
  const float gene_bandwidth = static_cast<float>(genes.bandwidth);
  const float group_bandwidth = static_cast<float>(groups.bandwidth);
  const double max_radius =
      static_cast<double>(std::max(std::min(gene_bandwidth, group_bandwidth) * 0.5f * 0.9f, 1.0f));
  const scale::ScaleLinear size_scale{{0.0, 1.0}, {0.0, max_radius}, false};
  const scale::ScaleLinear size_legend_scale{{0.2, 1.0}, {size_scale.scale(0.2), max_radius},
                                             false};

  const std::size_t n = phase.summaries.size();
  std::vector<float> xs, ys, radii, colours;
  xs.reserve(n);
  ys.reserve(n);
  radii.reserve(n);
  colours.reserve(n);
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    const auto [gene_index, group_index] = phase.bands[k];
    const float gene_centre = band_start(genes, gene_index) + gene_bandwidth * 0.5f;
    const float group_centre = band_start(groups, group_index) + group_bandwidth * 0.5f;
    const auto [mean, fraction] = mean_and_fraction(phase.summaries[k]);
    xs.push_back(swap ? group_centre : gene_centre);
    ys.push_back(swap ? gene_centre : group_centre);
    radii.push_back(static_cast<float>(size_scale.scale(static_cast<double>(fraction))));
    colours.push_back(mean);
    if (!std::isnan(mean)) {
      lo = std::min(lo, mean);
      hi = std::max(hi, mean);
    }
  }
  std::pair<float, float> colour_domain{0.0f, 1.0f};
  if (std::isfinite(lo) && std::isfinite(hi)) colour_domain = {lo, hi};
  summaries_ = std::move(phase.summaries);

  namespace composite_layer = orvel_core::composite_layer;
  composite_layer::SubLayers built;

  point_layer::PointLayerParams dots;
  dots.layer_id = composite_layer::sub_layer_id(params_.layer_id, "_point_sublayer");
  dots.position_x = NumericData(std::move(xs));
  dots.position_y = NumericData(std::move(ys));
  dots.point_radius =
      orvel_core::scalar_mode::SizeMode{orvel_core::scalar_mode::InstancedSizeParams{
          NumericData(std::move(radii))}};
  dots.fill_color = orvel_core::color_mode::ColorMode{orvel_core::color_mode::QuantitativeParams{
      NumericData(std::move(colours)), params_.cmap, false, colour_domain}};
  dots.bounds = params_.bounds;
  dots.data_unit_mode_x = orvel_core::render_traits::UnitsMode::Pixels;
  dots.data_unit_mode_y = orvel_core::render_traits::UnitsMode::Pixels;
  built.push_back(std::make_unique<point_layer::PointLayer>(view_, std::move(dots)));

  // The axes measure the dots' area: with `bounds` they get a view with those margins.
  ViewParams axis_view = view_;
  if (params_.bounds) axis_view = composite_layer::with_margins(view_, area);
  namespace axis_band_layer = orvel_core::composite_layers::axis_band_layer;
  using axis_band_layer::AxisPosition;
  auto gene_names = orvel_core::composite_layers::make_shared_list(params_.var_names);
  auto group_names = orvel_core::composite_layers::make_shared_list(std::move(phase.groups));
  axis_band_layer::AxisBandLayerParams x_axis;
  x_axis.layer_id = composite_layer::sub_layer_id(params_.layer_id, "_x_axis_sublayer");
  x_axis.position = AxisPosition::Bottom;
  x_axis.domain = swap ? group_names : gene_names;
  built.push_back(std::make_unique<axis_band_layer::AxisBandLayer>(axis_view, std::move(x_axis)));
  axis_band_layer::AxisBandLayerParams y_axis;
  y_axis.layer_id = composite_layer::sub_layer_id(params_.layer_id, "_y_axis_sublayer");
  y_axis.position = AxisPosition::Left;
  y_axis.domain = swap ? gene_names : group_names;
  built.push_back(std::make_unique<axis_band_layer::AxisBandLayer>(axis_view, std::move(y_axis)));

  // The legends stand in the right margin, the size legend 100 pixels below the colour legend.
  namespace colour_legend = orvel_core::composite_layers::legend_colormap_quantitative_layer;
  colour_legend::LegendColormapQuantitativeLayerParams colours_key;
  colours_key.layer_id = composite_layer::sub_layer_id(params_.layer_id, "_legend_sublayer");
  colours_key.bounds = MarginParams{width - margins.right + 5.0f, 5.0f, margins.top, 0.0f};
  colours_key.title = "Mean expression";
  colours_key.colormap = params_.cmap;
  colours_key.reverse = false;
  colours_key.scale = scale::ScaleLinear{
      {static_cast<double>(colour_domain.first), static_cast<double>(colour_domain.second)},
      {0.0, 1.0},
      false};
  colours_key.orientation = colour_legend::BarOrientation::Horizontal;
  built.push_back(
      std::make_unique<colour_legend::LegendColormapQuantitativeLayer>(view_, std::move(colours_key)));

  namespace size_legend = orvel_core::composite_layers::legend_point_size_quantitative_layer;
  size_legend::LegendPointSizeQuantitativeLayerParams sizes_key;
  sizes_key.layer_id = composite_layer::sub_layer_id(params_.layer_id, "_size_legend_sublayer");
  sizes_key.bounds = MarginParams{width - margins.right + 5.0f, 5.0f, margins.top + 100.0f, 0.0f};
  sizes_key.title = "Fraction expressing";
  sizes_key.scale = size_legend_scale;
  sizes_key.orientation = size_legend::BarOrientation::Vertical;
  built.push_back(
      std::make_unique<size_legend::LegendPointSizeQuantitativeLayer>(view_, std::move(sizes_key)));

  // The sub-layers are prepared one after another; any incomplete one makes the plot so.
  const PrepareResult drawn = co_await composite_layer::base_prepare_composite_layer(built, gpu);
  sublayers_ = std::move(built);
  const bool incomplete = phase.incomplete || drawn == PrepareResult::Incomplete;
  co_return incomplete ? PrepareResult::Incomplete : PrepareResult::Complete;
}

std::optional<LayerPickingResult> AdataZarrDotPlotLayer::pick(
    const std::optional<DataCoord>& coord, float screen_x, float screen_y) {
  if (sublayers_.empty()) return std::nullopt;
  auto hit = sublayers_.front()->pick(coord, screen_x, screen_y);
  if (!hit) return std::nullopt;
  const auto it = hit->info.find("index");
  if (it == hit->info.end()) return std::nullopt;
  const auto index = parse_index(it->second);
  if (!index || *index >= summaries_.size()) return std::nullopt;
  const GeneSummary& s = summaries_[*index];
  const auto [mean, fraction] = mean_and_fraction(s);
  LayerPickingResult result;
  result.layer_id = std::move(hit->layer_id);
  result.info["var_name"] = s.var_name;
  result.info["obs_value"] = s.obs_value;
  result.info["mean_expression"] = orvel_core::json::format_plain(mean);
  result.info["fraction_expressing"] = orvel_core::json::format_plain(fraction);
  return result;
}

}  // namespace

LayerPtr make_adata_zarr_dotplot_layer(orvel_core::json::Value layer_params,
                                       const ViewParams& view) {
  return zarr_layer::make_zarr_layer<AdataZarrDotPlotLayer>(std::move(layer_params), view);
}

}  // namespace orvel_zarr::layers::adata_zarr_dotplot_layer
