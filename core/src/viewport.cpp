/*
 * Turns a view's canvas size, margins, camera and aspect-ratio settings into plot-area pixels, the
 * visible data rectangle and a screen-to-data mapping. `plot_size` feeds both paths:
 * `get_bounds_f64` combines the plot's aspect ratio with the double-precision camera, and
 * `unproject` inverts a forward projection built from the same inputs.
 */
#include "viewport.hpp"

#include "fault.hpp"
#include "positioning.hpp"

namespace orvel_core::viewport {
namespace {

using positioning::Mat4;

// Reads one side of the margins through a member pointer; having no margins and having no value
// for that side both give 0.
float side(const std::optional<render_traits::MarginParams>& m,
           std::optional<float> render_traits::MarginParams::* field) {
  return m ? ((*m).*field).value_or(0.0f) : 0.0f;
}

}  // namespace

PlotSize plot_size(const render_traits::ViewParams& view,
                   const std::optional<render_traits::MarginParams>& margins) {
  using M = render_traits::MarginParams;
  // Nothing is clamped: a 100-pixel canvas with left 10 and right 5 gives width 85, and margins
  // wider than the canvas give a negative size.
  return {static_cast<float>(view.width) - side(margins, &M::margin_left) -
              side(margins, &M::margin_right),
          static_cast<float>(view.height) - side(margins, &M::margin_top) -
              side(margins, &M::margin_bottom)};
}

BoundsF64 get_bounds_f64(const render_traits::ViewParams& view) {
  const PlotSize plot = plot_size(view, view.margins);
  const float r = plot.width / plot.height;
  const Mat4 a = positioning::get_aspect_ratio_mat(view.aspect_ratio_mode,
                                                   view.aspect_ratio_alignment_mode, r);
  // The aspect-ratio factors keep their f32 values, as in the view transform.
  const double gx = 1.0f / a[0];
  const double gy = 1.0f / a[5];
  double ox = 0.0;
  double oy = 0.0;
  // Alignment decides where the extra span goes: with an identity camera and gx 2, Center shows x
  // from -0.5 to 1.5, Start shows 0 to 2, and End shows -1 to 1.
  if (view.aspect_ratio_alignment_mode == render_traits::AspectRatioAlignmentMode::Start) {
    ox = gx - 1.0;
    oy = gy - 1.0;
  } else if (view.aspect_ratio_alignment_mode == render_traits::AspectRatioAlignmentMode::End) {
    ox = 1.0 - gx;
    oy = 1.0 - gy;
  }
  const positioning::Mat4d c = positioning::camera_f64(view);
  const double sxc = c[0], syc = c[5], txc = c[12], tyc = c[13];
  BoundsF64 b;
  // Undoes the camera's scale and translation on each clip edge, then maps clip [-1, 1] onto [0,
  // 1].
  b.x_min = ((-1.0 - txc - (gx - 1.0) + ox) / sxc + 1.0) * 0.5;
  b.x_max = ((1.0 - txc + (gx - 1.0) + ox) / sxc + 1.0) * 0.5;
  b.y_min = ((-1.0 - tyc - (gy - 1.0) + oy) / syc + 1.0) * 0.5;
  b.y_max = ((1.0 - tyc + (gy - 1.0) + oy) / syc + 1.0) * 0.5;
  b.width = gx / sxc;
  b.height = gy / syc;
  return b;
}

Bounds get_bounds(const render_traits::ViewParams& view) {
  const BoundsF64 b = get_bounds_f64(view);
  return {static_cast<float>(b.x_min), static_cast<float>(b.x_max), static_cast<float>(b.y_min),
          static_cast<float>(b.y_max)};
}

std::optional<render_traits::DataCoord> unproject(
    const render_traits::ViewParams& view,
    const std::optional<render_traits::MarginParams>& margins, float screen_x, float screen_y) {
  using M = render_traits::MarginParams;
  // Margins that are passed in replace the view's as a whole; the two sets are not merged side by
  // side.
  const auto& m = margins ? margins : view.margins;
  const PlotSize plot = plot_size(view, m);
  const float x = screen_x - side(m, &M::margin_left);
  const float y = screen_y - side(m, &M::margin_bottom);
  // Written so that a NaN coordinate is outside too.
  if (!(x >= 0.0f && x <= plot.width && y >= 0.0f && y <= plot.height)) return std::nullopt;
  const positioning::Mat4d f =
      positioning::forward_projection(positioning::camera_f64(view), view.aspect_ratio_mode,
                                      view.aspect_ratio_alignment_mode, plot.width / plot.height);
  const auto inverse = positioning::invert(f);
  if (!inverse) fault("Forward projection matrix is not invertible");
  const auto& i = *inverse;
  // The point (nx, ny, 0, 1) goes through only the first two rows of the inverse.
  const double nx = static_cast<double>(x) / plot.width;
  const double ny = static_cast<double>(y) / plot.height;
  const double dx = i[0] * nx + i[4] * ny + i[12];
  const double dy = i[1] * nx + i[5] * ny + i[13];
  return render_traits::DataCoord::two_d(dx, dy);
}

}  // namespace orvel_core::viewport
