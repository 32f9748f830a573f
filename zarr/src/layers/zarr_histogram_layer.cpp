/*
 * Builds a histogram of one numeric column of a store in two phases and draws it through a
 * precomputed histogram sublayer. The background phase reads the column and the filtering
 * criteria, reduces the filtered value range (memoized under extent_key) and then the bin counts,
 * and yields [min, max, counts...]. The foreground phase reuses that range and counts the elements
 * that pass both the filter and the selection. Each phase tries its own memo entry first, then
 * reads under the store time limit. A Source record shared by pointer carries the store, the
 * criteria, the GPU and the column, so the column is read once for both phases. Afterwards brush
 * and extent answer from the scale, the range and the peak count kept by prepare.
 */
#include "layers/zarr_histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "bindings/python.hpp"
#include "cache.hpp"
#include "composite_layer.hpp"
#include "composite_layers/precomputed_histogram_layer.hpp"
#include "compute/reduce.hpp"
#include "curve_and_polygon_utils.hpp"
#include "d3/scale.hpp"
#include "fault.hpp"
#include "layers/zarr_layer.hpp"
#include "params.hpp"
#include "viewport.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::layers::zarr_histogram_layer {

namespace {

using orvel_core::numeric_data::NumericData;
using orvel_core::render_traits::LayerBrushingResult;
using orvel_core::render_traits::LayerExtentResult;
using orvel_core::render_traits::PrepareResult;
using orvel_core::render_traits::ViewParams;
using orvel_core::runtime::Task;
using zarr_layer::Store;
namespace reduce = orvel_core::compute::reduce;
namespace precomputed = orvel_core::composite_layers::precomputed_histogram_layer;

using Counts = std::shared_ptr<const std::vector<float>>;

// What both phases read and reduce, shared with their tasks (a phase that runs out of time is
// dropped while the layer lives on).
struct Source {
  Store store;
  std::string store_name;
  std::string data_key;
  bool use_cache = true;     // the memo entries and the criteria
  bool cache_column = true;  // the column itself: also `cache_data`
  // The number of bins of both phases, taken from the parameters; prepare copies it in.
  uint32_t num_bins = 50;
  std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> filtering;
  std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> selection;
  orvel_core::cache::MemoKey extent_key;
  const orvel_core::gpu::GpuContext* gpu = nullptr;
  // The column once read by this preparation: the second phase does not read it again, even
  // when it resumes on a worker whose memo map lacks it.
  std::shared_ptr<std::optional<NumericData>> column =
      std::make_shared<std::optional<NumericData>>();
};

// The column already read by this preparation is returned before the memo is tried. Only a
// successful read is kept, so a failed read is tried again by the second phase.
Task<reader::Result<NumericData>> load_column(std::shared_ptr<const Source> source) {
  if (*source->column) co_return **source->column;
  auto column = co_await zarr_numeric_data::load_arr_as_numeric_data_memoized(
      source->store, source->store_name, source->data_key, source->cache_column);
  if (column) *source->column = column.value();
  co_return column;
}

Task<reader::Result<std::vector<orvel_core::emphasis_mode::EmphasisCriteria>>> resolve(
    std::shared_ptr<const Source> source,
    std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> criteria) {
  // Resolves a list of criteria through the store, honouring the cache flag.
  co_return co_await zarr_emphasis_criteria::resolve_zarr_emphasis_criteria(
      source->store, source->store_name, std::move(criteria), source->use_cache);
}

Task<std::optional<std::vector<float>>> compute_extent(NumericData column,
                                                       reduce::Criteria filtering,
                                                       const orvel_core::gpu::GpuContext* gpu) {
  // An empty selection, because only the filtered range is wanted here.
  const reduce::Criteria none;
  const auto extent =
      co_await reduce::reduce_extent(std::move(column), std::move(filtering), none, gpu);
  // Keeps only the filtered min and max, as a two-entry list that fits the f32 memo.
  co_return std::vector<float>{extent.background.first, extent.background.second};
}

// What a phase reduces, once read.
struct Inputs {
  NumericData column;
  reduce::Criteria filtering;
  reduce::Criteria selection;
};

// Reads in a fixed order and stops at the first error: the column, the filtering criteria, and the
// selection only when asked for it. The background phase never resolves the selection.
Task<reader::Result<Inputs>> read_inputs(std::shared_ptr<const Source> source,
                                         bool with_selection) {
  auto column = co_await load_column(source);
  if (!column) co_return std::move(column).error();
  auto filtering = co_await resolve(source, source->filtering);
  if (!filtering) co_return std::move(filtering).error();
  Inputs inputs;
  inputs.column = column.value();
  inputs.filtering = std::move(filtering).value();
  if (with_selection) {
    auto selection = co_await resolve(source, source->selection);
    if (!selection) co_return std::move(selection).error();
    inputs.selection = std::move(selection).value();
  }
  co_return inputs;
}

// [min, max, count of each bin] of the elements passing the filter.
Task<std::vector<float>> background_histogram(std::shared_ptr<const Source> source,
                                              Inputs inputs) {
  NumericData values = std::move(inputs.column);
  reduce::Criteria filter = std::move(inputs.filtering);
  // The extent key holds the store, the data key and the filter text but no bin count, so changing
  // num_bins reuses a memoized range.
  auto compute = [values, filter, gpu = source->gpu]() {
    return compute_extent(values, filter, gpu);
  };
  const auto extent = co_await orvel_core::cache::use_memo_vec_f32(
      source->extent_key, source->use_cache, std::move(compute));
  const float min = (*extent)[0];
  const float max = (*extent)[1];
  const reduce::Criteria none;
  const auto counts = co_await reduce::reduce_histogram_with_known_extent(
      std::move(values), std::move(filter), none, source->gpu, source->num_bins, min, max);
  std::vector<float> out;
  // Layout [min, max, c0, ..., cN-1]: prepare reads the range from the first two entries and the
  // counts after them.
  out.reserve(2 + counts.background.size());
  out.push_back(min);
  out.push_back(max);
  // Counts become floats so that range and counts share one f32 list; counts above 2^24 lose their
  // exact value.
  for (const uint32_t c : counts.background) out.push_back(static_cast<float>(c));
  co_return out;
}

// The count of each bin of the elements passing the filter and the selection, over [min, max].
Task<std::vector<float>> foreground_histogram(std::shared_ptr<const Source> source,
                                              Inputs inputs, float min, float max) {
  NumericData values = std::move(inputs.column);
  reduce::Criteria filter = std::move(inputs.filtering);
  reduce::Criteria select = std::move(inputs.selection);
  // Takes the background's min and max rather than reducing its own range, so the foreground bins
  // line up with the background bins.
  const auto counts = co_await reduce::reduce_histogram_with_known_extent(
      std::move(values), std::move(filter), std::move(select), source->gpu, source->num_bins, min,
      max);
  // Only the counts are kept, with no range prefix, unlike the background list.
  co_return std::vector<float>(counts.foreground.begin(), counts.foreground.end());
}

// A phase's list, or its reader error; absent when its time limit expired.
using Outcome = std::optional<reader::Result<Counts>>;

// One phase: its memo entry, else the reads under the time limit and then the reductions. A GPU
// reduction runs on the blocking pool with the request's device and cannot be abandoned midway
// (the device must outlive it), so it is never cut short: one that ends past the limit makes
// the phase expire all the same, and nothing is stored.
template <typename Reduce>
Task<Outcome> run_phase(orvel_core::cache::MemoKey key, bool use_cache,
                        std::shared_ptr<const Source> source, bool with_selection, Reduce reduce,
                        std::chrono::milliseconds limit) {
  using Memo = orvel_core::cache::VecF32Memo;
  // The deadline is taken at the start, so the later check covers the reads and the reduction
  // together, while with_timeout bounds the reads alone.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (use_cache) {
    // A hit skips the reads and both time checks; hits and misses are counted only when the cache
    // is on.
    if (auto hit = Memo::find(key)) {
      ++Memo::stats().hits;
      co_return Outcome(reader::Result<Counts>(Counts(std::move(hit))));
    }
    ++Memo::stats().misses;
  }
  auto reads = read_inputs(std::move(source), with_selection);
  auto inputs = co_await orvel_core::runtime::with_timeout(std::move(reads), limit);
  // The reads ran out of time, so the phase expires.
  if (!inputs) co_return std::nullopt;
  // Reader errors are returned, not memoized, so a later preparation reads again.
  if (!inputs->ok()) co_return Outcome(reader::Result<Counts>(std::move(*inputs).error()));
  auto reduction = reduce(std::move(*inputs).value());
  std::vector<float> values = co_await std::move(reduction);
  // E.g. a 5 s limit with 3 s of reads and a 4 s GPU reduction: the counts are computed, but the
  // phase expires and they are not stored.
  if (std::chrono::steady_clock::now() > deadline) co_return std::nullopt;
  Counts shared = std::make_shared<const std::vector<float>>(std::move(values));
  if (use_cache) Memo::insert(std::move(key), shared);
  co_return Outcome(reader::Result<Counts>(std::move(shared)));
}

class ZarrHistogramLayer final : public orvel_core::render_traits::PreparedAndDraw {
 public:
  using Params = ZarrHistogramLayerParams;

  // Bin counts size the count lists: 0 has no meaning and a huge one no memory.
  static void check(const Params& params) {
    // Accepts 1 through reduce::kMaxBinCount; 0 or anything larger ends the request.
    if (params.num_bins == 0 || params.num_bins > reduce::kMaxBinCount) {
      orvel_core::fault("ZarrHistogramLayer num_bins must be between 1 and " +
                        std::to_string(reduce::kMaxBinCount) + " (got " +
                        std::to_string(params.num_bins) + ")");
    }
  }

  ZarrHistogramLayer(ViewParams view, Params params, Store store, std::string store_name)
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
  std::optional<LayerBrushingResult> brush(
      orvel_core::render_traits::BrushParams brush,
      std::optional<std::vector<orvel_core::render_traits::DataCoord>> data) override;
  std::optional<LayerExtentResult> extent() override;

 private:
  // The list of one phase, or nothing: an expired time limit logs, a time-out of the store is
  // silent, any other reader error ends the request.
  static std::optional<Counts> unwrap_or_bail(std::optional<reader::Result<Counts>> outcome,
                                              std::string_view label);
  // The value axis's scale over the bars' own drawing area.
  orvel_core::d3::scale::ScaleLinear value_scale() const;

  ViewParams view_;
  Params params_;
  Store store_;
  std::string store_name_;
  orvel_core::composite_layer::SubLayers sublayers_;
  // The largest background count, set by prepare; extent's count axis runs from 0 to this value.
  std::optional<float> max_count_;
  // Set only after a background phase succeeds; brush answers nothing until then.
  std::optional<orvel_core::d3::scale::ScaleLinear> value_scale_;
  // The background's min and max, reported by extent on the value axis.
  std::optional<std::pair<float, float>> data_extent_;
};

std::optional<Counts> ZarrHistogramLayer::unwrap_or_bail(
    std::optional<reader::Result<Counts>> outcome, std::string_view label) {
  // An expired phase is logged in the same wording as a timed-out future and yields no list.
  if (!outcome) {
    orvel_core::bindings::python::log_info("Other error during ZarrHistogramLayer prepare (" +
                                           std::string(label) +
                                           "): TimedOut(\"future timed out\")");
    return std::nullopt;
  }
  if (outcome->ok()) return std::move(*outcome).value();
  // A store time-out yields no list and logs nothing; any other reader error goes on to fault
  // below.
  if (zarr_numeric_data::is_timed_out_store_error(outcome->error())) return std::nullopt;
  orvel_core::fault("Zarr reader error during ZarrHistogramLayer prepare (" + std::string(label) +
                    "): " + outcome->error().debug_text());
}

orvel_core::d3::scale::ScaleLinear ZarrHistogramLayer::value_scale() const {
  const auto m =
      orvel_core::curve_and_polygon_utils::resolve_margins(params_.bounds, view_.margins);
  const auto bounds = orvel_core::viewport::get_bounds(view_);
  orvel_core::d3::scale::ScaleLinear scale;
  // Vertical bars put values along x, from the left margin to width minus the right margin; e.g.
  // width 800 with margins 40 and 20 gives the range [40, 780]. Horizontal bars put values along
  // y, from the bottom margin to height minus the top margin.
  if (params_.orientation == BarOrientation::Vertical) {
    scale.domain = {bounds.x_min, bounds.x_max};
    scale.range = {m.left, static_cast<double>(view_.width) - m.right};
  } else {
    scale.domain = {bounds.y_min, bounds.y_max};
    scale.range = {m.bottom, static_cast<double>(view_.height) - m.top};
  }
  return scale;
}

Task<PrepareResult> ZarrHistogramLayer::prepare(const orvel_core::gpu::GpuContext* gpu) {
  const bool use_cache = view_.cache_enabled;
  // The criteria's text goes into the memo keys, so any change to the criteria selects different
  // entries.
  const std::string filters = orvel_core::reader::write_text(params_.filtering_criteria);
  const std::string selects = orvel_core::reader::write_text(params_.selection_criteria);
  const std::string bins = std::to_string(params_.num_bins);
  auto source = std::make_shared<Source>();
  source->store = store_;
  source->store_name = store_name_;
  source->data_key = params_.data_key;
  source->use_cache = use_cache;
  // The column is cached only when both the view's cache and cache_data are on.
  source->cache_column = use_cache && params_.cache_data;
  source->num_bins = params_.num_bins;
  source->filtering = params_.filtering_criteria;
  source->selection = params_.selection_criteria;
  source->extent_key =
      zarr_layer::memo_key("histogram_input_extent", store_name_, {params_.data_key, filters});
  source->gpu = gpu;
  std::shared_ptr<const Source> shared = source;
  const auto limit = view_.store_timeout();

  // Keys are named before the co_await: GCC 12 cannot keep a string literal in a coroutine frame.
  auto background_key = zarr_layer::memo_key("histogram_background", store_name_,
                                             {params_.layer_id, params_.data_key, bins, filters});
  auto foreground_key = zarr_layer::memo_key(
      "histogram_foreground", store_name_,
      {params_.layer_id, params_.data_key, bins, filters, selects});
  auto reduce_background = [shared](Inputs inputs) {
    return background_histogram(shared, std::move(inputs));
  };
  // The background runs first because the foreground needs its min and max.
  auto background_outcome = co_await run_phase(std::move(background_key), use_cache, shared,
                                               false, std::move(reduce_background), limit);
  const auto background = unwrap_or_bail(std::move(background_outcome), "background histogram");
  // An expired or timed-out background leaves nothing to draw.
  if (!background) co_return PrepareResult::Incomplete;

  const auto& list = **background;
  // A list shorter than two entries cannot hold the range.
  if (list.size() < 2) {
    orvel_core::fault("ZarrHistogramLayer: a background entry without its range");
  }
  const float min = list[0];
  const float max = list[1];
  Counts background_counts = std::make_shared<const std::vector<float>>(list.begin() + 2,
                                                                        list.end());
  // Set only after a successful background phase, so brushing stays off until one succeeds.
  value_scale_ = value_scale();
  data_extent_ = std::pair<float, float>(min, max);
  float largest = 0.0f;
  for (const float c : *background_counts) {
    if (c > largest) largest = c;  // NaN never wins
  }
  // E.g. counts [3, NaN, 7] give 7; counts that are all zero give 0.
  max_count_ = largest;

  // Without selection criteria the foreground counts are the background counts.
  Outcome foreground_outcome = Outcome(reader::Result<Counts>(background_counts));
  // Only with a selection does the foreground run, under a key that also holds the selection text.
  if (!params_.selection_criteria.empty()) {
    auto reduce_foreground = [shared, min, max](Inputs inputs) {
      return foreground_histogram(shared, std::move(inputs), min, max);
    };
    foreground_outcome = co_await run_phase(std::move(foreground_key), use_cache, shared, true,
                                            std::move(reduce_foreground), limit);
  }
  // An expired or timed-out foreground leaves the foreground list empty, while the background is
  // still drawn.
  const auto foreground = unwrap_or_bail(std::move(foreground_outcome), "foreground histogram");

  precomputed::PrecomputedHistogramLayerParams core;
  core.layer_id = params_.layer_id + "_precomputed_histogram_sublayer";
  core.bounds = params_.bounds;
  core.orientation = params_.orientation;
  core.bin_min = min;
  core.bin_max = max;
  core.num_bins = params_.num_bins;
  // The count axis runs from 0 to the background's peak, so foreground bars are scaled against the
  // background.
  core.quantity_min = 0.0f;
  core.quantity_max = largest;
  core.quantity = foreground ? *foreground : std::make_shared<const std::vector<float>>();
  core.background_quantity = std::move(background_counts);
  core.fill_color = params_.fill_color;
  core.background_fill_color = params_.background_fill_color;
  orvel_core::composite_layer::SubLayers layers;
  layers.push_back(
      std::make_unique<precomputed::PrecomputedHistogramLayer>(view_, std::move(core)));
  sublayers_ = std::move(layers);
  const PrepareResult drawn =
      co_await orvel_core::composite_layer::base_prepare_composite_layer(sublayers_, gpu);
  // With no foreground the layer reports Incomplete even though the sublayer was prepared.
  co_return foreground ? drawn : PrepareResult::Incomplete;
}

std::optional<LayerBrushingResult> ZarrHistogramLayer::brush(
    orvel_core::render_traits::BrushParams brush,
    std::optional<std::vector<orvel_core::render_traits::DataCoord>>) {
  using orvel_core::params::BrushMode;
  if (!value_scale_) return std::nullopt;
  const bool vertical = params_.orientation == BarOrientation::Vertical;
  // Only a range along the value axis is accepted: X for vertical bars, Y for horizontal bars.
  if (brush.brush_mode != (vertical ? BrushMode::RangeX : BrushMode::RangeY)) return std::nullopt;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  // NaN coordinates are skipped; if every coordinate is NaN, lo stays infinite and the check below
  // returns nothing.
  for (const auto& v : brush.screen_vertices) {
    const float c = vertical ? v.x : v.y;
    if (std::isnan(c)) continue;
    lo = std::min(lo, c);
    hi = std::max(hi, c);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  // Screen pixels back to data values; e.g. range [40, 780] over domain [0, 100] maps pixel 410 to
  // 50.
  const double a = value_scale_->invert(lo);
  const double b = value_scale_->invert(hi);
  double min = a;
  double max = b;
  // Sorted so that min never exceeds max, whatever the order of the brush vertices.
  if (b < a) std::swap(min, max);
  LayerBrushingResult result;
  result.layer_id = params_.layer_id;
  result.info["min"] = orvel_core::numeric_data::format_f64(min);
  result.info["max"] = orvel_core::numeric_data::format_f64(max);
  return result;
}

std::optional<LayerExtentResult> ZarrHistogramLayer::extent() {
  // Nothing is reported until a background phase has set both the range and the peak count.
  if (!data_extent_ || !max_count_) return std::nullopt;
  LayerExtentResult result;
  result.layer_id = params_.layer_id;
  // The count axis always starts at zero; the orientation decides which screen axis carries it.
  const std::pair<float, float> counts{0.0f, *max_count_};
  if (params_.orientation == BarOrientation::Vertical) {
    result.x = *data_extent_;
    result.y = counts;
  } else {
    result.x = counts;
    result.y = *data_extent_;
  }
  return result;
}

}  // namespace

orvel_core::render_traits::LayerPtr make_zarr_histogram_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view) {
  return zarr_layer::make_zarr_layer<ZarrHistogramLayer>(std::move(layer_params), view);
}

}  // namespace orvel_zarr::layers::zarr_histogram_layer
