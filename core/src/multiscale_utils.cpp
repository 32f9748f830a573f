/*
 * Chooses a pyramid level for a view, lists the chunk tiles of that level the view covers, and
 * finds the tile under a point. select_resolution_level compares each level's pixel size with the
 * view's model units per device pixel. get_visible_tiles maps the four corners of the view bounds
 * through the inverse model matrix into level pixels, turns their extent into column and row chunk
 * ranges with chunk_range, and builds each tile with make_tile. pick_visible_tile inverts the
 * matrix it is given and tests the point against the tiles' pixel bounds in that space.
 */
#include "multiscale_utils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fault.hpp"
#include "picking_geometry.hpp"
#include "viewport.hpp"

namespace orvel_core::multiscale_utils {
namespace {

// Float to i32: truncating, saturating, NaN gives 0.
int32_t to_i32(double v) {
  // NaN is handled first because it fails both comparisons below, and a cast of NaN or of an
  // out-of-range value to int is undefined; e.g. 3e9 gives INT32_MAX and -2.7 gives -2.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

// Chunk indices [start, end) covering pixels [lo, hi] of an axis of `shape` pixels.
std::pair<int64_t, int64_t> chunk_range(double lo, double hi, uint32_t shape, uint32_t chunk) {
  const double c = chunk;
  // Example: lo=-5, hi=300, shape=1000, chunk=256 gives start=floor(0/256)=0,
  // count=ceil(1000/256)=4, end=min(4, ceil(300/256))=2, so chunks 0 and 1. A lo beyond the image
  // gives start >= end, an empty range.
  const int64_t start = std::max<int64_t>(0, to_i32(std::floor(std::max(0.0, std::floor(lo)) / c)));
  const int64_t count = to_i32(std::ceil(static_cast<double>(shape) / c));
  const int64_t end = std::min<int64_t>(
      count, to_i32(std::ceil(std::min(static_cast<double>(shape), std::ceil(hi)) / c)));
  return {start, end};
}

// Only the 2D affine part is used (z taken as 0, w as 1); the last two entries of the result are
// never read.
std::array<double, 4> apply(const std::array<double, 16>& m, double x, double y) {
  return {m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13], 0.0, 0.0};
}

}  // namespace

std::size_t select_resolution_level(const render_traits::ViewParams& view,
                                    const std::vector<ResolutionLevel>& levels) {
  // With zero or one level there is nothing to choose, and index 0 is returned even for an empty
  // list.
  if (levels.size() <= 1) return 0;
  const viewport::BoundsF64 b = viewport::get_bounds_f64(view);
  const viewport::PlotSize plot = viewport::plot_size(view, view.margins);
  const double dpr = view.device_pixel_ratio;
  const double w = static_cast<double>(plot.width) * dpr;
  const double h = static_cast<double>(plot.height) * dpr;
  // Model units per device pixel; e.g. a bounds width of 1000 over 500 CSS pixels at ratio 2 gives
  // 1.
  const double per_px_x = b.width / w;
  const double per_px_y = b.height / h;
  // A level whose pixel is a device pixel qualifies; the slack keeps that decision from
  // hanging on the last bits of the two quotients (a camera of 1/w rounds in double too).
  constexpr double kRoundingSlack = 1e-12;
  // Walks from the coarsest level down and returns the first whose pixel is no larger than a
  // device pixel on at least one axis (the min of the two ratios). Example: scales 1, 2, 4 and
  // per_px 2.5 give ratios 1.6 at level 2 and 0.8 at level 1, so level 1; if none qualifies the
  // finest, 0, is used.
  for (std::size_t i = levels.size(); i-- > 0;) {
    const double ratio = std::min(levels[i].scale_x / per_px_x, levels[i].scale_y / per_px_y);
    if (ratio <= 1.0 + kRoundingSlack) return i;
  }
  return 0;
}

VisibleTile make_tile(const ResolutionLevel& level, uint32_t col, uint32_t row) {
  VisibleTile t;
  const uint64_t sx = level.shape_x, sy = level.shape_y, cx = level.chunk_x, cy = level.chunk_y;
  t.col = col;
  t.row = row;
  // The products are 64-bit because cx and cy are uint64_t. Example: shape 1000x600, chunk 256:
  // col 3 spans x 768..1000 (clipped), row 0 spans upward y 344..600, and row 2 spans y 0..88.
  t.x_start = col * cx;
  t.x_end = std::min(sx, (col + 1) * cx);
  t.y_start = sy - std::min(sy, (row + 1) * cy);
  t.y_end = sy - std::min(sy, row * cy);
  t.x_min = level.scale_x * static_cast<double>(t.x_start);
  t.x_max = level.scale_x * static_cast<double>(t.x_end);
  t.y_min = level.scale_y * static_cast<double>(t.y_start);
  t.y_max = level.scale_y * static_cast<double>(t.y_end);
  return t;
}

std::vector<VisibleTile> get_visible_tiles(const render_traits::ViewParams& view,
                                           const ResolutionLevel& level,
                                           const positioning::Mat4& model_matrix) {
  std::vector<VisibleTile> tiles;
  if (level.chunk_x == 0 || level.chunk_y == 0) {
    fault("chunk shape must be non-zero to compute visible tiles");
  }
  const viewport::BoundsF64 b = viewport::get_bounds_f64(view);
  const auto inverse = positioning::invert(positioning::widen(model_matrix));
  if (!inverse) fault("model_matrix must be invertible to compute visible tiles");
  // Extremes start at plus and minus infinity so the first corner sets all four.
  double px_min = std::numeric_limits<double>::infinity(), px_max = -px_min;
  double py_min = px_min, py_max = -px_min;
  // All four corners are needed because the inverse may rotate or flip, so any corner can give an
  // extreme.
  for (const auto& [x, y] : {std::pair<double, double>{b.x_min, b.y_min},
                             {b.x_min, b.y_max},
                             {b.x_max, b.y_min},
                             {b.x_max, b.y_max}}) {
    const auto p = apply(*inverse, x, y);
    px_min = std::min(px_min, p[0]);
    px_max = std::max(px_max, p[0]);
    py_min = std::min(py_min, p[1]);
    py_max = std::max(py_max, p[1]);
  }
  const auto [col_start, col_end] = chunk_range(px_min, px_max, level.shape_x, level.chunk_x);
  // Rows count from the top: the view's upward span [py_min, py_max] is [shape_y - py_max,
  // shape_y - py_min] measured downwards.
  const double shape_y = level.shape_y;
  const auto [row_start, row_end] =
      chunk_range(shape_y - py_max, shape_y - py_min, level.shape_y, level.chunk_y);
  // Tiles are pushed row-major from the top row; an empty column or row range yields no tiles.
  for (int64_t row = row_start; row < row_end; ++row) {
    for (int64_t col = col_start; col < col_end; ++col) {
      // The casts keep the value because chunk_range returns indices between 0 and
      // ceil(shape/chunk).
      tiles.push_back(make_tile(level, static_cast<uint32_t>(col), static_cast<uint32_t>(row)));
    }
  }
  return tiles;
}

std::optional<std::size_t> pick_visible_tile(uint32_t shape_y,
                                             const std::vector<VisibleTile>& tiles,
                                             const positioning::Mat4& model_matrix, double x,
                                             double y) {
  (void)shape_y;  // tiles carry their upward pixel bounds already
  const auto inverse = positioning::invert(positioning::widen(model_matrix));
  if (!inverse) fault("model_matrix must be invertible to pick tiles");
  const auto p = apply(*inverse, x, y);
  // Bounds are inclusive and the first match wins, so a point on an edge shared by two tiles goes
  // to the one earlier in the list.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const VisibleTile& t = tiles[i];
    if (static_cast<double>(t.x_start) <= p[0] && p[0] <= static_cast<double>(t.x_end) &&
        static_cast<double>(t.y_start) <= p[1] && p[1] <= static_cast<double>(t.y_end)) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace orvel_core::multiscale_utils
