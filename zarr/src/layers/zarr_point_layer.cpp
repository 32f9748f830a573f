/*
 * Builds a 2D scatter layer by loading its columns from a store and handing them to a core point
 * layer. prepare starts five coroutine loads: x, y, colour codes, filtering criteria and selection
 * criteria. Each load writes into one shared Loaded record, and prepare waits for all of them
 * under the view's store timeout. It stops with Incomplete or a failure result before reading any
 * value. When the radius or opacity is not given, it reduces x and y to a memoized extent and
 * derives the missing value from that extent. The loaded columns, the derived scalars and the
 * passed-through parameters then fill a PointLayerParams, whose core layer is adopted for drawing.
 */
#include "layers/zarr_point_layer.hpp"

#include <cmath>

#include "cache.hpp"
#include "compute/reduce.hpp"
#include "fault.hpp"
#include "layers/zarr_layer.hpp"
#include "reader/array.hpp"
#include "viewport.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::layers::zarr_point_layer {

namespace {

using orvel_core::emphasis_mode::EmphasisCriteria;
using orvel_core::numeric_data::NumericData;
using orvel_core::render_traits::DataCoord;
using orvel_core::render_traits::PrepareResult;
using orvel_core::render_traits::UnitsMode;
using orvel_core::render_traits::ViewParams;
using orvel_core::runtime::Task;
namespace point_layer = orvel_core::layers::point_layer;

template <typename T>
using LoadResult = zarr_numeric_data::LoadResult<T>;

constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23

// NaN counts as missing, so the other operand wins: nan_aware_max(NaN, 1) is 1. Only two NaNs give
// NaN.
float nan_aware_max(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }
float nan_aware_min(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }

// vw and vh are the spans of the view's bounds in data units. w and h are the viewport's width and
// height less the margins, never below 1.
struct PlotArea {
  float vw, vh, w, h;
};

// An absent margin set, or an absent single side, counts as 0. Example: width 800 with left 50 and
// right 30 gives w = 720, while a width of 60 with the same margins gives -20, which is raised to
// 1.
PlotArea plot_area(const ViewParams& view) {
  const auto bounds = orvel_core::viewport::get_bounds(view);
  const auto& m = view.margins;
  const float left = m && m->margin_left ? *m->margin_left : 0.0f;
  const float right = m && m->margin_right ? *m->margin_right : 0.0f;
  const float top = m && m->margin_top ? *m->margin_top : 0.0f;
  const float bottom = m && m->margin_bottom ? *m->margin_bottom : 0.0f;
  return PlotArea{std::fabs(bounds.x_max - bounds.x_min), std::fabs(bounds.y_max - bounds.y_min),
                  nan_aware_max(static_cast<float>(view.width) - (left + right), 1.0f),
                  nan_aware_max(static_cast<float>(view.height) - (top + bottom), 1.0f)};
}

// The loads' results, shared with the load tasks (which may outlive a dropped prepare).
struct Loaded {
  // Each slot stays empty until its load finishes, and value() is read only after every load has
  // joined and no error was found.
  std::optional<LoadResult<NumericData>> x, y;
  std::optional<LoadResult<std::shared_ptr<const std::vector<int32_t>>>> codes;
  std::optional<LoadResult<std::vector<EmphasisCriteria>>> filtering, selection;
};

using Store = orvel_core::render_traits::SharedStore;

// Writes through the member pointer `slot`, so one coroutine serves both the x and the y column.
// The arguments are taken by value, so they live in the coroutine frame after make_loads returns.
Task<void> load_column(Store store, std::string store_name, std::string path, bool use_cache,
                       std::shared_ptr<Loaded> out,
                       std::optional<LoadResult<NumericData>> Loaded::*slot) {
  (*out).*slot = co_await zarr_numeric_data::load_arr_as_numeric_data_memoized(
      std::move(store), std::move(store_name), std::move(path), use_cache);
}

Task<void> load_codes(Store store, std::string store_name, std::optional<std::string> color_key,
                      bool use_cache, std::shared_ptr<Loaded> out) {
  // Refused before the memo is asked: the key of an absent path would be that of the path "".
  if (!color_key) orvel_core::fault("Color key");
  // The memo key names the codes load, the store and the colour path, so a repeated request for
  // the same store and column can be answered from the memo when use_cache is set.
  auto key = zarr_layer::memo_key("l_bytes", store_name, {*color_key});
  // Passed as a callable rather than run here, which leaves it to memo_read whether the store is
  // read at all.
  auto read = [store, path = *color_key]() { return zarr_layer::read_codes(store, path); };
  out->codes = co_await zarr_layer::memo_read<orvel_core::cache::VecI32Memo>(
      std::move(key), use_cache, std::move(read));
}

// Turns the zarr criteria into core EmphasisCriteria through resolve_zarr_emphasis_criteria. It
// writes the slot chosen by the member pointer, so one coroutine serves both filtering and
// selection.
Task<void> load_criteria(Store store, std::string store_name,
                         std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> criteria,
                         bool use_cache, std::shared_ptr<Loaded> out,
                         std::optional<LoadResult<std::vector<EmphasisCriteria>>> Loaded::*slot) {
  (*out).*slot = co_await zarr_emphasis_criteria::resolve_zarr_emphasis_criteria(
      std::move(store), std::move(store_name), std::move(criteria), use_cache);
}

// The five loads, in result order.
std::vector<Task<void>> make_loads(const Store& store, const std::string& store_name,
                                   const ZarrPointLayerParams& params, bool use_cache,
                                   const std::shared_ptr<Loaded>& loaded) {
  // Each task holds its own copy of `loaded`, so the record stays alive as long as any load is
  // still running.
  std::vector<Task<void>> loads;
  loads.push_back(load_column(store, store_name, params.x_key, use_cache, loaded, &Loaded::x));
  loads.push_back(load_column(store, store_name, params.y_key, use_cache, loaded, &Loaded::y));
  loads.push_back(load_codes(store, store_name, params.color_key, use_cache, loaded));
  loads.push_back(load_criteria(store, store_name, params.filtering_criteria, use_cache, loaded,
                                &Loaded::filtering));
  loads.push_back(load_criteria(store, store_name, params.selection_criteria, use_cache, loaded,
                                &Loaded::selection));
  return loads;
}

class ZarrPointLayer final
    : public zarr_layer::WrappedCoreLayer<ZarrPointLayerParams, DataCoord::Kind::TwoD> {
 public:
  using Params = ZarrPointLayerParams;
  using WrappedCoreLayer::WrappedCoreLayer;

  // Rejects, per axis, a radius measured in data units when the data itself is placed in pixels.
  // The defaults (data in Data, radius in Pixels) pass.
  static void check(const Params& params) {
    const auto check_units = [](UnitsMode radius, UnitsMode data) {
      if (radius == UnitsMode::Data && data == UnitsMode::Pixels) {
        orvel_core::fault(
            "point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'");
      }
    };
    check_units(params.point_radius_unit_mode_x, params.data_unit_mode_x);
    check_units(params.point_radius_unit_mode_y, params.data_unit_mode_y);
  }

  Task<PrepareResult> prepare(const orvel_core::gpu::GpuContext* gpu) override;

 private:
  Task<std::array<float, 4>> data_extent(const NumericData& x, const NumericData& y,
                                         const orvel_core::gpu::GpuContext* gpu);
};

// Order matters here: the slots of failed loads hold errors rather than values, so nothing is read
// until every load has joined and no error was found.
Task<PrepareResult> ZarrPointLayer::prepare(const orvel_core::gpu::GpuContext* gpu) {
  auto loaded = std::make_shared<Loaded>();
  auto loads = make_loads(store_, store_name_, params_, view_.cache_enabled, loaded);
  // Captures `loaded` by value, so the error list can be rebuilt from the slots at any point,
  // during the join or after it.
  auto errors = [loaded] {
    return zarr_layer::LoadErrors{zarr_layer::error_of(loaded->x), zarr_layer::error_of(loaded->y),
                                  zarr_layer::error_of(loaded->codes),
                                  zarr_layer::error_of(loaded->filtering),
                                  zarr_layer::error_of(loaded->selection)};
  };
  // A false result ends prepare with Incomplete. The loads keep their shared record and may still
  // finish afterwards.
  if (!co_await zarr_layer::join_under_timeout(std::move(loads), errors, view_.store_timeout())) {
    co_return PrepareResult::Incomplete;
  }
  // When first_failure yields a result from the five errors, prepare returns it before any value()
  // is read.
  if (const auto failed = zarr_layer::first_failure("ZarrPointLayer", errors())) {
    co_return *failed;
  }

  NumericData x = loaded->x->value();
  NumericData y = loaded->y->value();
  float radius = params_.point_radius.value_or(0.0f);
  float opacity = params_.point_opacity.value_or(0.0f);
  // The extent is reduced only when at least one of radius and opacity must be derived; when both
  // are given, no reduction runs.
  if (!params_.point_radius || !params_.point_opacity) {
    const auto extent = co_await data_extent(x, y, gpu);
    // x.len() serves as the point count for both the radius and the opacity.
    if (!params_.point_radius) radius = auto_point_radius(view_, extent, x.len());
    if (!params_.point_opacity) opacity = auto_point_opacity(view_, extent, x.len());
  }

  point_layer::PointLayerParams core;
  core.position_x = x;
  core.position_y = y;
  core.point_radius = orvel_core::scalar_mode::SizeMode{radius};
  core.fill_opacity = orvel_core::scalar_mode::OpacityMode{opacity};
  // Colour comes from the loaded integer codes mapped through the Category10 colormap. The
  // NumericData shares the codes vector through the shared_ptr instead of copying it.
  core.fill_color = orvel_core::color_mode::ColorMode{orvel_core::color_mode::CategoricalParams{
      NumericData(std::shared_ptr<const std::vector<int32_t>>(loaded->codes->value())),
      orvel_core::colormaps_categorical::CategoricalColormap::Category10}};
  core.layer_id = params_.layer_id;
  core.selection_criteria = std::move(loaded->selection->value());
  core.filtering_criteria = std::move(loaded->filtering->value());
  core.bounds = params_.bounds;
  core.model_matrix = params_.model_matrix;
  core.background_fill_color = params_.background_fill_color;
  core.background_stroke_color = params_.background_stroke_color;
  core.point_shape_mode = params_.point_shape_mode;
  core.data_unit_mode_x = params_.data_unit_mode_x;
  core.data_unit_mode_y = params_.data_unit_mode_y;
  core.point_radius_unit_mode_x = params_.point_radius_unit_mode_x;
  core.point_radius_unit_mode_y = params_.point_radius_unit_mode_y;
  auto layer = std::make_unique<point_layer::PointLayer>(view_, std::move(core));
  co_return co_await adopt_core(std::move(layer), gpu);
}

// Memoized on the store name, layer id and the x and y keys, not on the column data. Later
// prepares with these same names therefore reuse the first extent while caching is on.
Task<std::array<float, 4>> ZarrPointLayer::data_extent(const NumericData& x, const NumericData& y,
                                                       const orvel_core::gpu::GpuContext* gpu) {
  orvel_core::cache::MemoKey key;
  key.push_back("point_extent");
  key.push_back(store_name_);
  key.push_back(params_.layer_id);
  key.push_back(params_.x_key);
  key.push_back(params_.y_key);
  auto extent = co_await orvel_core::cache::use_memo_vec_f32(
      std::move(key), view_.cache_enabled, [&]() -> Task<std::optional<std::vector<float>>> {
        namespace reduce = orvel_core::compute::reduce;
        const reduce::Criteria none;  // named: no temporaries as coroutine arguments
        // Only the background pair of each result is used. The pairs are packed as [x0, x1, y0,
        // y1], the order auto_point_radius and auto_point_opacity read.
        const auto ex = co_await reduce::reduce_extent(x, none, none, gpu);
        const auto ey = co_await reduce::reduce_extent(y, none, none, gpu);
        co_return std::vector<float>{ex.background.first, ex.background.second,
                                     ey.background.first, ey.background.second};
      });
  co_return std::array<float, 4>{(*extent)[0], (*extent)[1], (*extent)[2], (*extent)[3]};
}

}  // namespace

// The radius grows with the plot diagonal, shrinks with the clamped point count and with the
// extent-to-view ratio, and is clamped to [lo, 10]. Example: an 800x600 plot with no margins, view
// bounds and extent both 10 by 10, dpr 1 and n = 1000. Then sx = sy = 2, their norm is 2.83, and r
// = (5/1000)/2.83 * 1000 = 1.77, which is raised to lo = 2. With n = 100, r = 17.7, which is cut
// to 10.
float auto_point_radius(const ViewParams& view, const std::array<float, 4>& extent, uint64_t n) {
  const PlotArea area = plot_area(view);
  // The lower bound 2/dpr cannot exceed the upper bound 10; the request's device pixel ratio is
  // checked positive and finite, and a very small one keeps the bound at 10.
  const float lo = std::min(2.0f / view.device_pixel_ratio, 10.0f);
  // Counts below 100 act as 100 and counts above 10000 act as 10000, so the count alone moves r by
  // at most a factor of 100.
  const float nc = std::clamp(static_cast<float>(n), 100.0f, 10000.0f);
  const float ew = std::fabs(extent[1] - extent[0]);
  const float eh = std::fabs(extent[3] - extent[2]);
  // A zero-width extent makes sx infinite and r zero, so the result is lo. kEpsilon keeps a zero
  // or NaN view span out of the divisor.
  const float sx = 2.0f / (ew / nan_aware_max(area.vw, kEpsilon));
  const float sy = 2.0f / (eh / nan_aware_max(area.vh, kEpsilon));
  const float r = ((5.0f / nc) / nan_aware_max(std::sqrt(sx * sx + sy * sy), kEpsilon)) *
                  std::sqrt(area.w * area.w + area.h * area.h);
  if (r < lo) return lo;
  if (r > 10.0f) return 10.0f;
  return r;
}

// Opacity is the extent-to-view ratios times the plot area per point, damped by f once n passes
// 1000, then clamped to [kMinOpacity, 1]. Example: an 800x600 plot, view bounds 1000 by 1000,
// extent 10 by 10 and n = 1000. Then p = 1, f = 1 and o = 0.01 * 0.01 * 480000 / 1000 = 0.048. At
// n = 10000, f = 0.1 and o = 0.00048, which is raised to kMinOpacity.
float auto_point_opacity(const ViewParams& view, const std::array<float, 4>& extent, uint64_t n) {
  const PlotArea area = plot_area(view);
  const float count = static_cast<float>(n);
  // p is n / 1000, computed through logarithms. Since f = 1/p is capped at 1, fewer than 1000
  // points get no damping.
  const float p = std::pow(10.0f, std::log10(count) - 3.0f);
  const float f = nan_aware_min(1.0f / p, 1.0f);
  const float ew = std::fabs(extent[1] - extent[0]);
  const float eh = std::fabs(extent[3] - extent[2]);
  const float o = (ew / nan_aware_max(area.vh, kEpsilon)) *
                  ((eh / nan_aware_max(area.vw, kEpsilon)) * ((area.h * (f * area.w)) / count));
  constexpr float kMinOpacity = 0.015725492f;
  if (o < kMinOpacity) return kMinOpacity;
  if (o > 1.0f) return 1.0f;
  return o;
}

// Delegates to the shared zarr_layer factory, with ZarrPointLayer as the layer type.
orvel_core::render_traits::LayerPtr make_zarr_point_layer(orvel_core::json::Value layer_params,
                                                          const ViewParams& view) {
  return zarr_layer::make_zarr_layer<ZarrPointLayer>(std::move(layer_params), view);
}

}  // namespace orvel_zarr::layers::zarr_point_layer
