#include "viewport.hpp"

#include "fault.hpp"
#include "positioning.hpp"

namespace orvel_core::viewport {
namespace {

using positioning::Mat4;

float side(const std::optional<render_traits::MarginParams>& m,
           std::optional<float> render_traits::MarginParams::* field) {
  return m ? ((*m).*field).value_or(0.0f) : 0.0f;
}

}  // namespace

PlotSize plot_size(const render_traits::ViewParams& view,
                   const std::optional<render_traits::MarginParams>& margins) {
  using M = render_traits::MarginParams;
  return {static_cast<float>(view.width) - side(margins, &M::margin_left) -
              side(margins, &M::margin_right),
          static_cast<float>(view.height) - side(margins, &M::margin_top) -
              side(margins, &M::margin_bottom)};
}

Bounds get_bounds(const render_traits::ViewParams& view) {
  const PlotSize plot = plot_size(view, view.margins);
  const float r = plot.width / plot.height;
  const Mat4 a = positioning::get_aspect_ratio_mat(view.aspect_ratio_mode,
                                                   view.aspect_ratio_alignment_mode, r);
  const float gx = 1.0f / a[0];
  const float gy = 1.0f / a[5];
  float ox = 0.0f;
  float oy = 0.0f;
  if (view.aspect_ratio_alignment_mode == render_traits::AspectRatioAlignmentMode::Start) {
    ox = gx - 1.0f;
    oy = gy - 1.0f;
  } else if (view.aspect_ratio_alignment_mode == render_traits::AspectRatioAlignmentMode::End) {
    ox = 1.0f - gx;
    oy = 1.0f - gy;
  }
  const Mat4 c = positioning::camera_of(view);
  const float sxc = c[0], syc = c[5], txc = c[12], tyc = c[13];
  Bounds b;
  b.x_min = ((-1.0f - txc - (gx - 1.0f) + ox) / sxc + 1.0f) * 0.5f;
  b.x_max = ((1.0f - txc + (gx - 1.0f) + ox) / sxc + 1.0f) * 0.5f;
  b.y_min = ((-1.0f - tyc - (gy - 1.0f) + oy) / syc + 1.0f) * 0.5f;
  b.y_max = ((1.0f - tyc + (gy - 1.0f) + oy) / syc + 1.0f) * 0.5f;
  return b;
}

std::optional<render_traits::DataCoord> unproject(
    const render_traits::ViewParams& view,
    const std::optional<render_traits::MarginParams>& margins, float screen_x, float screen_y) {
  using M = render_traits::MarginParams;
  const auto& m = margins ? margins : view.margins;
  const PlotSize plot = plot_size(view, m);
  const float x = screen_x - side(m, &M::margin_left);
  const float y = screen_y - side(m, &M::margin_bottom);
  // Written so that a NaN coordinate is outside too.
  if (!(x >= 0.0f && x <= plot.width && y >= 0.0f && y <= plot.height)) return std::nullopt;
  const Mat4 f =
      positioning::forward_projection(positioning::camera_of(view), view.aspect_ratio_mode,
                                      view.aspect_ratio_alignment_mode, plot.width / plot.height);
  const auto inverse = positioning::invert(f);
  if (!inverse) fault("Forward projection matrix is not invertible");
  const auto d = positioning::transform(*inverse, {x / plot.width, y / plot.height, 0.0f, 1.0f});
  return render_traits::DataCoord::two_d(d[0], d[1]);
}

}  // namespace orvel_core::viewport
