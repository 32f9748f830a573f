// Pyramid images: which resolution level fits the view, which chunk-aligned tiles of it the
// view covers, and which tile lies under a picked point.
//
// Level pixels are addressed with y measured upwards from the image's bottom edge (that is what
// the level's model matrix maps to model space), while image row 0 and tile row 0 are at the
// top. Choosing, placing and picking tiles all convert between the two the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "positioning.hpp"
#include "render_traits.hpp"

namespace orvel_core::multiscale_utils {

// One pyramid level; levels run from the finest (index 0) to the coarsest.
struct ResolutionLevel {
  double scale_y = 1.0;  // model-space size of one pixel
  double scale_x = 1.0;
  uint32_t shape_y = 0;  // size in pixels
  uint32_t shape_x = 0;
  uint32_t chunk_y = 1;  // chunk size; tiles are chunks
  uint32_t chunk_x = 1;
};
using MultiscaleLevel = ResolutionLevel;

struct VisibleTile {
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;        // model space
  uint64_t x_start = 0, x_end = 0, y_start = 0, y_end = 0;  // level pixels, y upwards
  uint32_t col = 0, row = 0;                                // chunk indices, row 0 at the top
  bool operator==(const VisibleTile&) const = default;
};

std::size_t select_resolution_level(const render_traits::ViewParams& view,
                                    const std::vector<ResolutionLevel>& levels);

// Tiles the view covers, row by row from the top. A singular model matrix ends the request.
std::vector<VisibleTile> get_visible_tiles(const render_traits::ViewParams& view,
                                           const ResolutionLevel& level,
                                           const positioning::Mat4& model_matrix);

// The first tile containing the model-space point (x, y), bounds inclusive.
std::optional<std::size_t> pick_visible_tile(uint32_t shape_y,
                                             const std::vector<VisibleTile>& tiles,
                                             const positioning::Mat4& model_matrix, double x,
                                             double y);

// The tile of chunk (col, row) of a level.
VisibleTile make_tile(const ResolutionLevel& level, uint32_t col, uint32_t row);

}  // namespace orvel_core::multiscale_utils
