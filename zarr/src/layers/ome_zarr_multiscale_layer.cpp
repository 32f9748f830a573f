/*
 * Implements the frame shared by the pyramid layers. prepare loads the multiscale metadata, using
 * the per-thread memo when the view enables caching. It takes the level select_resolution_level
 * chooses for the tiles' plot area and builds one OmeZarrArrayLayer per visible chunk of that
 * level and of every coarser one. All tiles are then prepared together under the store time-out,
 * and a level keeps its per-tile flags only if all of its tiles finished. levels_ runs from coarse
 * to fine. Drawing follows that order and skips tiles that completed finer levels cover; picking
 * asks the finest level whose hit tile completed.
 */
#include "layers/ome_zarr_multiscale_layer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "fault.hpp"
#include "layers/mark_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_multiscale_layer {

namespace {

using orvel_core::render_traits::PrepareResult;
using orvel_core::runtime::Task;
using ome_zarr_array_layer::OmeZarrArrayLayer;
using ome_zarr_multiscale_metadata::MetadataPtr;
using ome_zarr_multiscale_metadata::OmeZarrMultiscaleMetadata;
namespace multiscale_utils = orvel_core::multiscale_utils;

// NaN gives way to the other operand.
double nan_min(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
// When both operands are NaN the result is NaN. For example, nan_max(NaN, 3) is 3.
double nan_max(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

// The result is held as a shared pointer to const, so the memo and every layer that loads it share
// one copy.
Task<MetadataPtr> load_shared(orvel_core::render_traits::SharedStore store, std::string group_path,
                              uint64_t multiscale_index) {
  auto loaded = co_await ome_zarr_multiscale_metadata::load_metadata(
      std::move(store), std::move(group_path), multiscale_index);
  co_return std::make_shared<const OmeZarrMultiscaleMetadata>(std::move(loaded));
}

// The tile is taken by value, so the coroutine keeps the tile alive while it is suspended. No GPU
// context is passed.
Task<PrepareResult> prepare_tile(std::shared_ptr<OmeZarrArrayLayer> tile) {
  co_return co_await tile->prepare(nullptr);
}

// The outcomes of one level's tiles, written only while the layer still waits for them.
struct LevelOutcome {
  // Stays nullopt until every tile of the level has prepared. prepare reads this to tell which
  // levels the time-out cut short.
  std::optional<std::vector<bool>> tile_incomplete;
};

// Prepares all of a level's tiles together. The outcome holds one flag per tile, in tile order,
// and is written only after the join returns.
Task<void> prepare_level(std::vector<std::shared_ptr<OmeZarrArrayLayer>> tiles,
                         std::shared_ptr<LevelOutcome> outcome) {
  std::vector<Task<PrepareResult>> tasks;
  tasks.reserve(tiles.size());
  for (auto& tile : tiles) tasks.push_back(prepare_tile(tile));
  auto results = co_await orvel_core::runtime::join_all(std::move(tasks));
  std::vector<bool> incomplete;
  incomplete.reserve(results.size());
  // Any result other than Complete marks the tile as incomplete.
  for (const auto r : results) incomplete.push_back(r != PrepareResult::Complete);
  outcome->tile_incomplete = std::move(incomplete);
}

// The view whose plot area the tiles draw into: the layer's `bounds` replace the margins.
orvel_core::render_traits::ViewParams tiles_view(const orvel_core::render_traits::ViewParams& view,
                                                 const OmeZarrMultiscaleSelection& selection) {
  auto out = view;
  if (selection.bounds) out.margins = selection.bounds;
  return out;
}

// The plane asked of level 0 along `dim`, moved to level `l`; absent stays absent, and an image
// without that axis ignores it anyway.
std::optional<uint64_t> plane_at_level(std::optional<uint32_t> target,
                                       const OmeZarrMultiscaleMetadata& m, std::size_t l,
                                       ome_zarr_utils::OmeDim dim,
                                       const std::vector<double>& scales) {
  // Level 0 is the reference, so its plane is the target itself.
  if (!target || l == 0) return target;
  const auto position = m.dimension_order.position(dim);
  // Without the axis, or with short scale or shape lists, there is nothing to map by, so the
  // target stays as asked.
  if (!position || l >= scales.size() || l >= m.shapes.size() || *position >= m.shapes[0].size() ||
      *position >= m.shapes[l].size()) {
    return target;
  }
  // For example, target 9 with level-0 scale 1.0 and level scale 2.0 gives plane 4, capped at the
  // level's extent minus one.
  return level_plane_index(*target, m.shapes[0][*position], scales[0], m.shapes[l][*position],
                           scales[l]);
}

// A plane asked beyond level 0 lies beyond every level: refused here, naming the key, rather than
// by whichever level's read fails first. An image without that axis ignores the key.
void check_level0_plane(std::optional<uint32_t> target, const OmeZarrMultiscaleMetadata& m,
                        ome_zarr_utils::OmeDim dim) {
  const auto position = m.dimension_order.position(dim);
  // Nothing is checked when no plane is asked, the image lacks the axis, or there are no shapes.
  if (!target || !position || m.shapes.empty() || *position >= m.shapes[0].size()) return;
  const uint64_t extent = m.shapes[0][*position];
  // For example, target 40 against 30 planes faults, and so does 30, because planes count from 0.
  // The key in the message is "target_" followed by the lower-cased axis letter.
  if (*target >= extent) {
    const char axis = ome_zarr_utils::letter(dim);
    orvel_core::fault("target_" + std::string(1, static_cast<char>(std::tolower(axis))) + " " +
                      std::to_string(*target) + " is out of range: level 0 has " +
                      std::to_string(extent) + " planes along " + axis);
  }
}

}  // namespace

uint64_t level_plane_index(uint64_t target, uint64_t level0_extent, double level0_scale,
                           uint64_t extent, double scale) {
  // Returning early here also keeps extent - 1 from wrapping around when extent is 0.
  if (target >= level0_extent || extent == 0) return target;
  // Plane 0 maps to plane 0 whatever the scales are.
  if (target == 0) return 0;
  // Zero, non-finite or opposite-signed scales give no usable ratio, so the index stays as asked.
  // NaN scales from factor_at end here as well.
  if (!std::isfinite(level0_scale) || !std::isfinite(scale) || level0_scale == 0.0 ||
      scale == 0.0 || (level0_scale < 0.0) != (scale < 0.0)) {
    return target;
  }
  // Level-0 planes per plane of this level: positive, though it may over- or underflow.
  const double factor = scale / level0_scale;
  uint64_t index = 0;
  const double whole = std::round(factor);
  // Scales are single-precision decimals (0.3 um over 0.1 um is 3.0000001): a factor that is
  // whole but for that rounding divides exactly, so plane 3 of 0.1 um is plane 1 of 0.3 um.
  if (whole >= 1.0 && whole <= 4294967296.0 && std::abs(factor - whole) <= 1e-6 * whole) {
    index = target / static_cast<uint64_t>(whole);
  } else {
    // Positive or zero, possibly infinite (never NaN, the target being positive); compared
    // before it is turned into an integer.
    const double q = static_cast<double>(target) * (level0_scale / scale);
    // When q reaches the extent, the result is clamped to the last plane instead of being cast.
    // For example, extent 3 and q 5.2 give plane 2.
    index = q < static_cast<double>(extent) ? static_cast<uint64_t>(std::floor(q)) : extent - 1;
  }
  // This also clamps the whole-factor branch. For example, target 9 with factor 2 and extent 4
  // gives 4, clamped to 3.
  return std::min(index, extent - 1);
}

// Levels from start onward are the finer ones, because levels_ runs from coarse to fine.
bool is_tile_occluded(const std::vector<LevelSublayers>& levels, std::size_t start,
                      const std::array<double, 4>& b) {
  for (std::size_t i = start; i < levels.size(); ++i) {
    const auto& level = levels[i];
    // A level counts only if its flags cover every tile and none is set. A level the time-out cut
    // short has an empty vector, so it is never counted.
    const bool complete =
        level.tile_incomplete.size() == level.tiles.size() &&
        std::none_of(level.tile_incomplete.begin(), level.tile_incomplete.end(),
                     [](bool v) { return v; });
    if (!complete) continue;
    bool any = false;
    std::array<double, 4> u{};
    for (const auto& t : level.tile_bounds) {
      // The overlap test is strict, so tiles that only touch an edge of b are left out.
      if (!(t[0] < b[2] && t[2] > b[0] && t[1] < b[3] && t[3] > b[1])) continue;
      if (!any) {
        u = t;
        any = true;
      } else {
        // Grows u to the bounding box of every finer tile that overlaps b.
        u = {nan_min(u[0], t[0]), nan_min(u[1], t[1]), nan_max(u[2], t[2]), nan_max(u[3], t[3])};
      }
    }
    // The tile counts as occluded when that bounding box encloses b. For example, b = [0,0,10,10]
    // with finer tiles [0,0,5,10] and [5,0,10,10] gives u = [0,0,10,10], so b is occluded.
    if (any && u[0] <= b[0] && u[2] >= b[2] && u[1] <= b[1] && u[3] >= b[3]) return true;
  }
  return false;
}

OmeZarrMultiscaleLayer::OmeZarrMultiscaleLayer(orvel_core::render_traits::ViewParams view,
                                               const std::optional<std::string>& store_name)
    : view_(std::move(view)) {
  // The store is resolved once here. Every metadata load copies this handle.
  store_name_ = orvel_core::render_traits::resolve_store_name(store_name, view_);
  store_ = view_.get_store(store_name_);
}

// The memo key is built from the resolved store name, the group path (default "/") and the
// multiscale index (default 0).
Task<MetadataPtr> OmeZarrMultiscaleLayer::load_metadata() {
  const auto& s = multiscale();
  std::string group_path = s.group_path.value_or("/");
  const uint64_t index = s.multiscale_index.value_or(0);
  auto key = ome_zarr_multiscale_metadata::metadata_memo_key(store_name_, group_path, index);
  // The view's cache flag controls both the lookup and the insert. With caching off, every prepare
  // reads the metadata from the store again.
  const bool use_cache = view_.cache_enabled;
  if (use_cache) {
    if (auto hit = find_metadata(key)) co_return hit;
  }
  // load_shared takes the store by value and moves it, so a copy is passed and store_ keeps its
  // handle.
  auto store = store_;
  auto loaded = co_await load_shared(std::move(store), std::move(group_path), index);
  if (use_cache) insert_metadata(std::move(key), loaded);
  co_return loaded;
}

Task<PrepareResult> OmeZarrMultiscaleLayer::prepare(const orvel_core::gpu::GpuContext* gpu) {
  (void)gpu;  // tiles prepare without a device
  // The same limit applies separately to the metadata load and to tile preparation.
  const auto limit = view_.store_timeout();
  auto load = load_metadata();
  auto metadata = co_await orvel_core::runtime::with_timeout(std::move(load), limit);
  // On a time-out, metadata_ and levels_ keep whatever they held before.
  if (!metadata) co_return PrepareResult::Incomplete;
  metadata_ = std::move(*metadata);
  const auto& levels = metadata_->levels;
  const auto& s = multiscale();
  // Out-of-range planes fault before any tile is built.
  check_level0_plane(s.target_z, *metadata_, ome_zarr_utils::OmeDim::Z);
  check_level0_plane(s.target_t, *metadata_, ome_zarr_utils::OmeDim::T);

  // Level choice and tiles use the plot area the tiles draw into.
  const auto view = tiles_view(view_, s);
  const std::size_t chosen = multiscale_utils::select_resolution_level(view, levels);
  std::vector<LevelSublayers> built;
  // The unsigned countdown visits levels from the coarsest down to chosen, inclusive. For example,
  // with 4 levels and chosen 1 it visits 3, 2, 1. So built[0] is the coarsest level and the last
  // entry is the chosen one.
  for (std::size_t l = levels.size(); l-- > chosen;) {
    const auto& level = levels[l];
    // The first two diagonal entries carry the level's physical pixel size in X and Y.
    std::array<float, 16> matrix = ome_zarr_array_layer::kIdentity;
    matrix[0] = static_cast<float>(level.scale_x);
    matrix[5] = static_cast<float>(level.scale_y);
    auto tiles = multiscale_utils::get_visible_tiles(view, level, matrix);
    // Levels without visible tiles are dropped, so an index into levels_ is not a pyramid level;
    // entry.level keeps the pyramid level.
    if (tiles.empty()) continue;
    // The physical plane asked for: coarser levels may have fewer planes along Z and T.
    const auto target_z =
        plane_at_level(s.target_z, *metadata_, l, ome_zarr_utils::OmeDim::Z, metadata_->z_scales);
    const auto target_t =
        plane_at_level(s.target_t, *metadata_, l, ome_zarr_utils::OmeDim::T, metadata_->t_scales);
    LevelSublayers entry;
    entry.level = l;
    entry.model_matrix = matrix;
    for (const auto& tile : tiles) {
      ome_zarr_array_layer::OmeZarrArraySelection t;
      t.store_name = store_name_;
      t.array_path = metadata_->paths[l];
      t.opened_metadata = metadata_->array_metadata[l];
      t.array_shape = metadata_->shapes[l];
      t.array_chunk_shape = metadata_->chunk_shapes[l];
      t.array_dimension_order = metadata_->dimension_order;
      t.target_z = target_z;
      t.target_t = target_t;
      t.model_matrix = matrix;
      t.slice_x = std::pair<uint64_t, uint64_t>{tile.x_start, tile.x_end};
      // Tiles measure y upwards from the image's bottom edge; the array counts rows from the top.
      const uint64_t shape_y = level.shape_y;
      // For example, shape_y 1000 and tile y 0..256 give array rows 744..1000.
      t.slice_y = std::pair<uint64_t, uint64_t>{shape_y - tile.y_end, shape_y - tile.y_start};
      // For example, layer_id "cells", level 2, row 0 and column 1 give "cells_level2_tile_0_1".
      std::string id = s.layer_id + "_level" + std::to_string(l) + "_tile_" +
                       std::to_string(tile.row) + "_" + std::to_string(tile.col);
      // tile_layers, tile_bounds and tiles are parallel vectors indexed by tile position.
      entry.tile_layers.push_back(make_tile(std::move(t), std::move(id)));
      entry.tile_bounds.push_back({tile.x_min, tile.y_min, tile.x_max, tile.y_max});
    }
    entry.tiles = std::move(tiles);
    built.push_back(std::move(entry));
  }
  // This replaces the previous levels wholesale, so every level starts with empty tile_incomplete
  // until the loop below fills it.
  levels_ = std::move(built);

  // Each outcome is shared with its level task, so a level that finishes before the time-out still
  // leaves its flags here.
  std::vector<std::shared_ptr<LevelOutcome>> outcomes;
  std::vector<Task<void>> level_tasks;
  for (auto& level : levels_) {
    outcomes.push_back(std::make_shared<LevelOutcome>());
    level_tasks.push_back(prepare_level(level.tile_layers, outcomes.back()));
  }
  auto joined = orvel_core::runtime::join_all(std::move(level_tasks));
  const bool finished = co_await orvel_core::runtime::with_timeout(std::move(joined), limit);
  // Levels that finished keep their outcomes, also when the time-out cut the others short.
  bool incomplete = !finished;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    // A level that did not finish keeps empty flags. It then never occludes, and pick skips its
    // tiles.
    if (!outcomes[i]->tile_incomplete) continue;
    levels_[i].tile_incomplete = *outcomes[i]->tile_incomplete;
    for (const bool v : levels_[i].tile_incomplete) incomplete = incomplete || v;
  }
  co_return incomplete ? PrepareResult::Incomplete : PrepareResult::Complete;
}

std::vector<OmeZarrArrayLayer*> OmeZarrMultiscaleLayer::tiles_to_draw() const {
  std::vector<OmeZarrArrayLayer*> out;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    const auto& level = levels_[i];
    // The finest level is never tested, because no level lies beyond it.
    const bool last = i + 1 == levels_.size();
    for (std::size_t p = 0; p < level.tile_layers.size(); ++p) {
      if (!last && is_tile_occluded(levels_, i + 1, level.tile_bounds[p])) continue;
      out.push_back(level.tile_layers[p].get());
    }
  }
  return out;
}

Task<void> OmeZarrMultiscaleLayer::draw_svg(orvel_core::two::SvgContext& svg) {
  // Tiles are drawn one after another in coarse-to-fine order, so finer tiles paint over coarser
  // ones.
  for (auto* tile : tiles_to_draw()) co_await tile->draw_svg(svg);
}

Task<void> OmeZarrMultiscaleLayer::draw_gpu(const orvel_core::gpu::GpuContext& gpu,
                                            orvel_core::gpu::RenderPass& pass) {
  // Same order as draw_svg, so the pass receives the coarse tiles first.
  for (auto* tile : tiles_to_draw()) co_await tile->draw_gpu(gpu, pass);
}

std::optional<orvel_core::render_traits::LayerPickingResult> OmeZarrMultiscaleLayer::pick(
    const std::optional<orvel_core::render_traits::DataCoord>& coord, float screen_x,
    float screen_y) {
  // Only 2D data coordinates can be picked.
  if (!coord || coord->kind != orvel_core::render_traits::DataCoord::Kind::TwoD) return std::nullopt;
  const auto area = orvel_core::layers::mark_layer::plot_area(multiscale().bounds, view_);
  // plot_area measures top from the top edge, while screen y counts from the bottom. For example,
  // view height 600 with area top 50 and height 500 gives bottom 50, so screen_y 300 becomes sy
  // 250.
  const float bottom = static_cast<float>(view_.height) - (area.top + area.height);
  const float sx = screen_x - area.left;
  const float sy = screen_y - bottom;
  // Written as a negation, so NaN coordinates also fall outside.
  if (!(sx >= 0.0f && sx <= area.width && sy >= 0.0f && sy <= area.height)) return std::nullopt;
  // Nothing can be picked before a prepare has loaded metadata.
  if (!metadata_) return std::nullopt;
  // The search runs finest level first.
  for (std::size_t i = levels_.size(); i-- > 0;) {
    const auto& level = levels_[i];
    const auto hit = multiscale_utils::pick_visible_tile(
        metadata_->levels[level.level].shape_y, level.tiles, level.model_matrix, coord->x,
        coord->y);
    // The first completed hit decides the result, even when that tile's pick returns nothing;
    // coarser levels are not asked.
    if (hit && *hit < level.tile_incomplete.size() && !level.tile_incomplete[*hit]) {
      return level.tile_layers[*hit]->pick(coord, screen_x, screen_y);
    }
  }
  return std::nullopt;
}

}  // namespace orvel_zarr::layers::ome_zarr_multiscale_layer
