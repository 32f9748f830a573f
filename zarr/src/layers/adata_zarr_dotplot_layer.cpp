#include "layers/adata_zarr_dotplot_layer.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "composite_layer.hpp"
#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/legend_colormap_quantitative_layer.hpp"
#include "composite_layers/legend_point_size_quantitative_layer.hpp"
#include "d3/scale.hpp"
#include "dotplot_data.hpp"
#include "gpu/raster_target.hpp"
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
using Params = AdataZarrDotPlotLayerParams;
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

// The dots, their colour domain and the largest radius, in the dot area's pixels.
struct Dots {
  std::vector<float> xs, ys, radii, colours;
  std::pair<float, float> colour_domain{0.0f, 1.0f};
};

// The sub-layers that draw the plot: the dots, two band axes and the two legends.
orvel_core::composite_layer::SubLayers make_sublayers(const ViewParams& view, const Params& params,
                                                      Dots dots_in, double max_radius,
                                                      std::vector<std::string> group_list) {
  const MarginParams area = orvel_core::composite_layer::resolve_margins(params.bounds, view);
  const Margins margins = dot_area_margins(area);
  const float width = static_cast<float>(view.width);
  const bool swap = params.swap_axes;
  const scale::ScaleLinear size_scale{{0.0, 1.0}, {0.0, max_radius}, false};
  const scale::ScaleLinear size_legend_scale{{0.2, 1.0}, {size_scale.scale(0.2), max_radius},
                                             false};
  const std::pair<float, float> colour_domain = dots_in.colour_domain;

  namespace composite_layer = orvel_core::composite_layer;
  composite_layer::SubLayers built;

  point_layer::PointLayerParams dots;
  dots.layer_id = composite_layer::sub_layer_id(params.layer_id, "_point_sublayer");
  dots.position_x = NumericData(std::move(dots_in.xs));
  dots.position_y = NumericData(std::move(dots_in.ys));
  dots.point_radius = orvel_core::scalar_mode::SizeMode{
      orvel_core::scalar_mode::InstancedSizeParams{NumericData(std::move(dots_in.radii))}};
  dots.fill_color = orvel_core::color_mode::ColorMode{orvel_core::color_mode::QuantitativeParams{
      NumericData(std::move(dots_in.colours)), params.cmap, false, colour_domain}};
  dots.bounds = params.bounds;
  dots.data_unit_mode_x = orvel_core::render_traits::UnitsMode::Pixels;
  dots.data_unit_mode_y = orvel_core::render_traits::UnitsMode::Pixels;
  built.push_back(std::make_unique<point_layer::PointLayer>(view, std::move(dots)));

  // The axes measure the dots' area: with `bounds` they get a view with those margins.
  ViewParams axis_view = view;
  if (params.bounds) axis_view = composite_layer::with_margins(view, area);
  namespace axis_band_layer = orvel_core::composite_layers::axis_band_layer;
  using axis_band_layer::AxisPosition;
  auto gene_names = orvel_core::composite_layers::make_shared_list(params.var_names);
  auto group_names = orvel_core::composite_layers::make_shared_list(std::move(group_list));
  axis_band_layer::AxisBandLayerParams x_axis;
  x_axis.layer_id = composite_layer::sub_layer_id(params.layer_id, "_x_axis_sublayer");
  x_axis.position = AxisPosition::Bottom;
  x_axis.domain = swap ? group_names : gene_names;
  built.push_back(std::make_unique<axis_band_layer::AxisBandLayer>(axis_view, std::move(x_axis)));
  axis_band_layer::AxisBandLayerParams y_axis;
  y_axis.layer_id = composite_layer::sub_layer_id(params.layer_id, "_y_axis_sublayer");
  y_axis.position = AxisPosition::Left;
  y_axis.domain = swap ? gene_names : group_names;
  built.push_back(std::make_unique<axis_band_layer::AxisBandLayer>(axis_view, std::move(y_axis)));

  // The legends stand in the right margin, the size legend 100 pixels below the colour legend.
  namespace colour_legend = orvel_core::composite_layers::legend_colormap_quantitative_layer;
  colour_legend::LegendColormapQuantitativeLayerParams colours_key;
  colours_key.layer_id = composite_layer::sub_layer_id(params.layer_id, "_legend_sublayer");
  colours_key.bounds = MarginParams{width - margins.right + 5.0f, 5.0f, margins.top, 0.0f};
  colours_key.title = "Mean expression";
  colours_key.colormap = params.cmap;
  colours_key.reverse = false;
  colours_key.scale = scale::ScaleLinear{
      {static_cast<double>(colour_domain.first), static_cast<double>(colour_domain.second)},
      {0.0, 1.0},
      false};
  colours_key.orientation = colour_legend::BarOrientation::Horizontal;
  built.push_back(std::make_unique<colour_legend::LegendColormapQuantitativeLayer>(
      view, std::move(colours_key)));

  namespace size_legend = orvel_core::composite_layers::legend_point_size_quantitative_layer;
  size_legend::LegendPointSizeQuantitativeLayerParams sizes_key;
  sizes_key.layer_id = composite_layer::sub_layer_id(params.layer_id, "_size_legend_sublayer");
  sizes_key.bounds = MarginParams{width - margins.right + 5.0f, 5.0f, margins.top + 100.0f, 0.0f};
  sizes_key.title = "Fraction expressing";
  sizes_key.scale = size_legend_scale;
  sizes_key.orientation = size_legend::BarOrientation::Vertical;
  built.push_back(
      std::make_unique<size_legend::LegendPointSizeQuantitativeLayer>(view, std::move(sizes_key)));
  return built;
}

// The largest raster whose sub-layers are compiled ahead on a scratch target of its size.
constexpr uint64_t kLargestScratchPixels = uint64_t{1} << 22;

Task<void> deferred(Task<void> task) {
  // co_spawn may start it inline on the caller's thread, inside the caller's strand: the first
  // step is posted, so that the caller's strand goes on meanwhile.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(task);
}

// Runs `task` on a strand of its own, so that it proceeds beside the calling request; the caller
// waits for its end, and a cancellation of the caller does not reach it (a dropped caller does
// not wait: `task` must own what it uses).
Task<void> beside(Task<void> task) {
  auto run = deferred(std::move(task));
  co_await asio::co_spawn(
      orvel_core::runtime::make_request_strand(), std::move(run),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Draws one stand-in sub-layer into the scratch target and submits it, so that the device makes
// its pipelines and the driver compiles its draw-time code. Owns what it uses; fails quietly.
Task<void> compile_one(std::shared_ptr<const orvel_core::gpu::GpuContext> context,
                       std::shared_ptr<const orvel_core::gpu::RasterTarget> scratch,
                       orvel_core::render_traits::LayerPtr stand_in,
                       std::shared_ptr<const std::atomic<bool>> stop) {
  const auto gpu = std::move(context);
  const auto target = std::move(scratch);
  const auto layer = std::move(stand_in);
  const auto stopped = std::move(stop);
  try {
    if (*stopped) co_return;
    orvel_core::gpu::CommandEncoder encoder = gpu->create_command_encoder("Compile-ahead Encoder");
    {
      auto pass = target->begin_layered_pass(encoder);
      co_await layer->draw_gpu(*gpu, pass);
      pass.end();
    }
    gpu->submit(std::move(encoder));
  } catch (...) {
  }
}

// Draws stand-ins of the sub-layers (one dot, one group) into a scratch target of the request's
// size and reads it back, so that the device compiles the sub-layers' shaders and pipelines and
// the driver its draw-time code while the expression data is still being fetched: the real draw
// then finds them compiled. The sub-layers are drawn at once, each on a strand of its own, and
// each is submitted as soon as it is recorded. It holds the device in shared ownership and owns
// everything else it uses, so a request that is dropped meanwhile cannot close the device under
// it; it stops between steps once `stop` is set (the data could not be had, or the plot's
// preparation has ended). Nothing is memoised, and a failure here is left for the real draw to
// meet.
Task<void> compile_ahead(std::shared_ptr<const orvel_core::gpu::GpuContext> context,
                         ViewParams view, Params params,
                         std::shared_ptr<const std::atomic<bool>> stop) {
  const std::shared_ptr<const orvel_core::gpu::GpuContext> gpu = std::move(context);
  const std::shared_ptr<const std::atomic<bool>> stopped = std::move(stop);
  try {
    view.cache_enabled = false;
    Dots stand_in;
    stand_in.xs = {0.0f};
    stand_in.ys = {0.0f};
    stand_in.radii = {1.0f};
    stand_in.colours = {0.0f};
    auto layers = make_sublayers(view, params, std::move(stand_in), 1.0, {"0"});
    if (*stopped) co_return;
    co_await orvel_core::composite_layer::base_prepare_composite_layer(layers, gpu.get());
    if (*stopped) co_return;
    auto target = std::make_shared<const orvel_core::gpu::RasterTarget>(
        orvel_core::gpu::RasterTarget::create(*gpu, view.width, view.height));
    std::vector<Task<void>> each;
    for (auto& layer : layers) {
      auto one = compile_one(gpu, target, std::move(layer), stopped);
      each.push_back(beside(std::move(one)));
    }
    co_await orvel_core::runtime::join_all(std::move(each));
    if (*stopped) co_return;
    // The read-back makes the last pipeline (the un-premultiply pass) and waits for the driver.
    auto encoder = std::make_shared<orvel_core::gpu::CommandEncoder>(
        gpu->create_command_encoder("Compile-ahead Encoder"));
    co_await orvel_core::runtime::run_blocking(
        [gpu, target, encoder] { (void)target->finish(*gpu, std::move(*encoder), 0); });
  } catch (...) {
  }
}

// Sets a flag when it goes, however its owner ended.
struct RaiseOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~RaiseOnExit() { *flag = true; }
};

// The summaries, into `out`. A failure raises `failed` before it is rethrown, so that the join
// around it does not wait for compiling ahead to end before the error is reported.
Task<void> summarise(dotplot_data::SummaryRequest request,
                     std::shared_ptr<std::optional<dotplot_data::SummaryPhase>> out,
                     std::shared_ptr<std::atomic<bool>> failed) {
  dotplot_data::SummaryRequest own = std::move(request);
  const std::shared_ptr<std::atomic<bool>> flag = std::move(failed);
  try {
    out->emplace(co_await dotplot_data::compute_gene_summaries(std::move(own)));
  } catch (...) {
    *flag = true;
    throw;
  }
}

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
  auto summarised = std::make_shared<std::optional<dotplot_data::SummaryPhase>>();
  auto stop_compiling = std::make_shared<std::atomic<bool>>(false);
  const RaiseOnExit stop_on_exit{stop_compiling};
  auto summary = summarise(std::move(request), summarised, stop_compiling);
  // Compiling ahead draws into a scratch target as large as the raster: not for huge ones. It
  // needs the context in shared ownership (a request's always is).
  std::shared_ptr<const orvel_core::gpu::GpuContext> shared_gpu;
  if (gpu != nullptr && view_.raster_output &&
      uint64_t{view_.width} * view_.height <= kLargestScratchPixels) {
    shared_gpu = gpu->weak_from_this().lock();
  }
  if (shared_gpu) {
    std::vector<Task<void>> both;
    both.push_back(std::move(summary));
    auto compiling = compile_ahead(std::move(shared_gpu), view_, params_, stop_compiling);
    both.push_back(beside(std::move(compiling)));
    co_await orvel_core::runtime::join_all(std::move(both));
  } else {
    co_await std::move(summary);
  }
  dotplot_data::SummaryPhase phase = std::move(**summarised);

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

  const std::size_t n = phase.summaries.size();
  Dots dots;
  dots.xs.reserve(n);
  dots.ys.reserve(n);
  dots.radii.reserve(n);
  dots.colours.reserve(n);
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    const auto [gene_index, group_index] = phase.bands[k];
    const float gene_centre = band_start(genes, gene_index) + gene_bandwidth * 0.5f;
    const float group_centre = band_start(groups, group_index) + group_bandwidth * 0.5f;
    const auto [mean, fraction] = mean_and_fraction(phase.summaries[k]);
    dots.xs.push_back(swap ? group_centre : gene_centre);
    dots.ys.push_back(swap ? gene_centre : group_centre);
    dots.radii.push_back(static_cast<float>(size_scale.scale(static_cast<double>(fraction))));
    dots.colours.push_back(mean);
    if (!std::isnan(mean)) {
      lo = std::min(lo, mean);
      hi = std::max(hi, mean);
    }
  }
  if (std::isfinite(lo) && std::isfinite(hi)) dots.colour_domain = {lo, hi};
  summaries_ = std::move(phase.summaries);

  auto built = make_sublayers(view_, params_, std::move(dots), max_radius, std::move(phase.groups));
  // The sub-layers are prepared one after another; any incomplete one makes the plot so.
  const PrepareResult drawn =
      co_await orvel_core::composite_layer::base_prepare_composite_layer(built, gpu);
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
