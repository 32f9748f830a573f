// Where data lands in the plot area: the CPU side of the view transform that every layer's
// vertex shader applies, so SVG output and hit tests agree with the GPU image.
//
// The chain from a layer's data to its plot area (model matrix, NORM_TO_NDC, camera, aspect
// ratio, NDC_TO_NORM) is composed here in double precision, once per draw, and narrowed to one
// f32 matrix (`data_to_norm`) that the vertex stage and the CPU positions both apply. Composed
// in f32, as a shader would, the camera's translation (about 1/view width) cancels against
// 2x - 1 and leaves only the last bits of x: data whose numbers are small relative to the view's
// origin, such as pyramids placed in metres, then land pixels away from where they belong.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "model_matrix.hpp"
#include "render_traits.hpp"

namespace orvel_core::positioning {

// 4x4 matrices, column-major (element [col][row] at col * 4 + row), applied to column vectors.
using Mat4 = std::array<float, 16>;
using Mat4d = std::array<double, 16>;
using model_matrix::ModelMatrix;

Mat4 identity();
Mat4 multiply(const Mat4& a, const Mat4& b);
Mat4d multiply(const Mat4d& a, const Mat4d& b);
std::array<float, 4> transform(const Mat4& m, const std::array<float, 4>& v);
Mat4d widen(const Mat4& m);
Mat4 narrow(const Mat4d& m);

// Fits the data extent into a plot area of aspect ratio r (plot width / plot height).
Mat4 get_aspect_ratio_mat(render_traits::AspectRatioMode mode,
                          render_traits::AspectRatioAlignmentMode alignment, float r);

// Normalised plot coordinates -> normalised plot coordinates through camera and aspect ratio:
// NDC_TO_NORM * (A * C) * NORM_TO_NDC, in double precision.
Mat4d forward_projection(const Mat4d& camera, render_traits::AspectRatioMode mode,
                         render_traits::AspectRatioAlignmentMode alignment, float r);

// Data space -> normalised plot space (0..1 from the bottom-left corner):
// `forward_projection` * model (the caller's digits), composed in double and narrowed once. This is
// the matrix the vertex stages receive (as `data_to_norm`) for the axes in data units.
Mat4 data_to_norm(const Mat4d& camera, render_traits::AspectRatioMode mode,
                  render_traits::AspectRatioAlignmentMode alignment, float r,
                  const std::optional<ModelMatrix>& model);

// (x, y) in plot-area pixels, origin at the bottom-left corner, y upwards.
std::pair<float, float> get_point_position(const Mat4d& camera, render_traits::UnitsMode x_unit,
                                           render_traits::UnitsMode y_unit,
                                           render_traits::AspectRatioMode mode,
                                           render_traits::AspectRatioAlignmentMode alignment,
                                           const std::optional<ModelMatrix>& model, float x,
                                           float y, float plot_width, float plot_height);

// `get_point_position` for the many points of one view: the projection is built once.
class PointProjector {
 public:
  PointProjector(const Mat4d& camera, render_traits::UnitsMode x_unit,
                 render_traits::UnitsMode y_unit, render_traits::AspectRatioMode mode,
                 render_traits::AspectRatioAlignmentMode alignment,
                 const std::optional<ModelMatrix>& model, float plot_width, float plot_height);

  // w = 1 places a point, w = 0 measures a size.
  std::pair<float, float> operator()(float x, float y, float w = 1.0f) const;

  // The matrix of the axes in data units (`data_to_norm`); identity when neither is.
  const Mat4& data_to_norm() const { return data_to_norm_; }

 private:
  Mat4 model_;         // axes in pixels or normalised units
  Mat4 data_to_norm_;  // axes in data units
  render_traits::UnitsMode x_unit_;
  render_traits::UnitsMode y_unit_;
  float plot_width_;
  float plot_height_;
};

// Signed extents in pixels of a size (sx, sy); translations cancel.
std::pair<float, float> get_point_size(const Mat4d& camera, render_traits::UnitsMode x_unit,
                                       render_traits::UnitsMode y_unit,
                                       render_traits::AspectRatioMode mode,
                                       render_traits::AspectRatioAlignmentMode alignment,
                                       const std::optional<ModelMatrix>& model, float sx, float sy,
                                       float plot_width, float plot_height);

// Inverse by cofactors; none when the determinant is exactly 0 (float and double).
template <typename T>
std::optional<std::array<T, 16>> invert(const std::array<T, 16>& m);

// The view's camera, identity when absent.
Mat4 camera_of(const render_traits::ViewParams& view);
// The same camera with the caller's digits (the request's double copy, when it is the camera
// the view holds), identity when absent.
Mat4d camera_f64(const render_traits::ViewParams& view);

// WGSL counterparts: `scale`, `translate` and `get_aspect_ratio_mat(layer_aspect_ratio: f32,
// aspect_ratio_mode: u32, aspect_ratio_alignment_mode: u32) -> mat4x4<f32>`, which needs the
// other two injected as well.
std::string_view wgsl_scale();
std::string_view wgsl_translate();
std::string_view wgsl_get_aspect_ratio_mat();

}  // namespace orvel_core::positioning
