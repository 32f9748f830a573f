/*
 * Counts raw values into equal bins and draws them through one precomputed histogram sub-layer,
 * rebuilt on each preparation. The range comes from `data_min` and `data_max` when both are set,
 * else from an extent reduction. The counts are then reduced over that range, and the sub-layer
 * gets the range, the counts and a quantity scale from 0 to the highest count. Both reductions go
 * through the memo, keyed by layer id, data length and content hash; the counts key also holds the
 * bin count and range.
 */
#include "composite_layers/histogram_layer.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "cache.hpp"
#include "composite_layers/precomputed_histogram_layer.hpp"
#include "compute/reduce.hpp"
#include "content_hash.hpp"

namespace orvel_core::composite_layers::histogram_layer {
namespace {

namespace reduce = compute::reduce;

using Floats = std::optional<std::vector<float>>;

runtime::Task<Floats> compute_extent(SharedList<float> data, const gpu::GpuContext* gpu) {
  const reduce::Criteria none;  // named: no temporaries as coroutine arguments
  const reduce::ExtentResult extent = co_await reduce::reduce_extent(std::move(data), none, none,
                                                                     gpu);
  // Only the background pair is kept, as the two-entry list {min, max} read back in `prepare`.
  co_return std::vector<float>{extent.background.first, extent.background.second};
}

runtime::Task<Floats> compute_counts(SharedList<float> data, const gpu::GpuContext* gpu,
                                     uint32_t num_bins, float min, float max) {
  const reduce::Criteria none;
  const reduce::HistogramResult counts = co_await reduce::reduce_histogram_with_known_extent(
      std::move(data), none, none, gpu, num_bins, min, max);
  // The counts become floats so the memo can hold them as a float list.
  co_return std::vector<float>(counts.background.begin(), counts.background.end());
}

}  // namespace

HistogramLayer::HistogramLayer(render_traits::ViewParams view, HistogramLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  // A record without data gets an empty list, so `prepare` can dereference `data` without a check.
  if (!params_.data) params_.data = make_shared_list<float>();
}

runtime::Task<render_traits::PrepareResult> HistogramLayer::prepare(const gpu::GpuContext* gpu) {
  const HistogramLayerParams& p = params_;
  // Before any work or allocation sized by it.
  reduce::check_bin_count(p.num_bins);
  const bool use_cache = view_.cache_enabled;

  // Keys name the data by length and content, so new values under the same id are recounted.
  std::string length;
  std::string content;
  // Hashing costs a pass over all the data, so it is done only when caching is on.
  if (use_cache) {
    length = std::to_string(p.data->size());
    content = content_hash::hash_128(std::as_bytes(std::span<const float>(*p.data)));
  }

  float min = 0.0f;
  float max = 0.0f;
  // A lone `data_min` or `data_max` is ignored and the extent is computed.
  if (p.data_min && p.data_max) {
    min = *p.data_min;
    max = *p.data_max;
  } else {
    cache::MemoKey key{"extent", p.layer_id, length, content};
    auto compute = [data = p.data, gpu]() { return compute_extent(data, gpu); };
    const auto extent = co_await cache::use_memo_vec_f32(std::move(key), use_cache,
                                                         std::move(compute));
    min = (*extent)[0];
    max = (*extent)[1];
  }

  // Because the bin count and range are in the key, moving from 10 to 20 bins or to a new
  // `data_max` misses the old counts.
  cache::MemoKey key{"histogram", p.layer_id, std::to_string(p.num_bins), json::format_plain(min),
                     json::format_plain(max), length, content};
  const uint32_t num_bins = p.num_bins;
  // The lambda holds copies of its inputs, including a share of the data list, so it never refers
  // to this frame's locals.
  auto compute = [data = p.data, gpu, num_bins, min, max]() {
    return compute_counts(data, gpu, num_bins, min, max);
  };
  const auto counts = co_await cache::use_memo_vec_f32(std::move(key), use_cache,
                                                       std::move(compute));
  float highest = 0.0f;
  // Starting at 0 means zero bins give a 0..0 scale, while counts {3, 7, 2} give `quantity_max` 7.
  for (const float c : *counts) highest = std::max(highest, c);

  precomputed_histogram_layer::PrecomputedHistogramLayerParams bars;
  bars.layer_id = composite_layer::sub_layer_id(p.layer_id, "_precomputed_histogram_sublayer");
  bars.bounds = p.bounds;
  bars.orientation = p.orientation;
  bars.num_bins = p.num_bins;
  bars.fill_color = p.fill_color;
  bars.bin_min = min;
  bars.bin_max = max;
  bars.quantity = counts;  // shares the memo's list
  bars.quantity_min = 0.0f;
  bars.quantity_max = highest;
  composite_layer::SubLayers layers;
  layers.push_back(std::make_unique<precomputed_histogram_layer::PrecomputedHistogramLayer>(
      view_, std::move(bars)));
  sub_layers_ = std::move(layers);
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, gpu);
}

runtime::Task<void> HistogramLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> HistogramLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, gpu, pass);
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<HistogramLayerParams>(layer_params);
  return std::make_unique<HistogramLayer>(view, std::move(params));
}

}  // namespace orvel_core::composite_layers::histogram_layer
