// The visible data rectangle of a view and the mapping from a screen point back to data.
#pragma once

#include <optional>

#include "render_traits.hpp"

namespace orvel_core::viewport {

struct Bounds {
  float x_min = 0.0f;
  float x_max = 1.0f;
  float y_min = 0.0f;
  float y_max = 1.0f;
  bool operator==(const Bounds&) const = default;
};

// Plot-area size in canvas pixels: the canvas minus the margins (absent sides count as 0).
struct PlotSize {
  float width = 0.0f;
  float height = 0.0f;
};
PlotSize plot_size(const render_traits::ViewParams& view,
                   const std::optional<render_traits::MarginParams>& margins);

// The model-space rectangle visible in the plot area, computed in double precision from the
// camera's digits (`get_bounds_f64`) and narrowed.
Bounds get_bounds(const render_traits::ViewParams& view);

struct BoundsF64 {
  double x_min = 0.0;
  double x_max = 1.0;
  double y_min = 0.0;
  double y_max = 1.0;
  // x_max - x_min and y_max - y_min, computed without the camera's translation (which the
  // differences would otherwise round against).
  double width = 1.0;
  double height = 1.0;
};
BoundsF64 get_bounds_f64(const render_traits::ViewParams& view);

// Screen point (canvas pixels from the left and from the bottom edge) -> model-space data
// coordinate, or none outside the plot area (its edges are inside). `margins` default to the
// view's. A singular camera ends the request.
std::optional<render_traits::DataCoord> unproject(
    const render_traits::ViewParams& view,
    const std::optional<render_traits::MarginParams>& margins, float screen_x, float screen_y);

}  // namespace orvel_core::viewport
