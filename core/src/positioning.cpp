/*
 * Builds the view transform on the CPU so SVG output and hit tests match what the vertex shaders
 * draw. Small float helpers (scale, translate, multiply, transform) build the aspect-ratio matrix;
 * forward_projection composes it with the camera and the two fixed NDC conversions in double,
 * data_to_norm adds the model matrix and narrows once, and PointProjector applies that single
 * float matrix per point. camera_f64 picks which camera digits enter that chain, and invert serves
 * both precisions.
 */
#include "positioning.hpp"

#include <cmath>

// Declared outside the namespace, so the wgsl_* accessors below call this global function to look
// their sources up by file name.
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::positioning {
namespace {

using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;
using render_traits::UnitsMode;

// Starts from all zeros, so only the diagonal is set and w stays 1.
Mat4 scale(float x, float y, float z) {
  Mat4 m{};
  m[0] = x;
  m[5] = y;
  m[10] = z;
  m[15] = 1.0f;
  return m;
}

// The translation sits in column 3 (elements 12 to 14) of the column-major layout.
Mat4 translate(float x, float y, float z) {
  Mat4 m = identity();
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// NORM_TO_NDC = translate(-1, -1, 0) * scale(2, 2, 1), NDC_TO_NORM = translate(0.5, 0.5, 0) *
// scale(0.5, 0.5, 1): exact in either precision.
const Mat4d& norm_to_ndc() {
  // Maps 0..1 to -1..1 as x -> 2x - 1 (0.5 -> 0); built once on first call, the factors are powers
  // of two, so nothing rounds.
  static const Mat4d m = widen(multiply(translate(-1.0f, -1.0f, 0.0f), scale(2.0f, 2.0f, 1.0f)));
  return m;
}

const Mat4d& ndc_to_norm() {
  // The inverse mapping, x -> 0.5x + 0.5: -1 -> 0, 1 -> 1.
  static const Mat4d m = widen(multiply(translate(0.5f, 0.5f, 0.0f), scale(0.5f, 0.5f, 1.0f)));
  return m;
}

// Made while the module loads, before any engine thread exists (see colormaps_quantitative.cpp).
[[maybe_unused]] const bool kMadeAtLoad = (norm_to_ndc(), ndc_to_norm(), true);

bool has_data_axis(UnitsMode x_unit, UnitsMode y_unit) {
  return x_unit == UnitsMode::Data || y_unit == UnitsMode::Data;
}

}  // namespace

// identity is scale(1, 1, 1): diagonal ones on a zero matrix.
Mat4 identity() { return scale(1.0f, 1.0f, 1.0f); }

namespace {
// out = a * b for column vectors, so multiply(a, b) applied to v equals a applied to (b applied to
// v): the right-hand matrix acts first.
template <typename T>
std::array<T, 16> product(const std::array<T, 16>& a, const std::array<T, 16>& b) {
  std::array<T, 16> out{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      T sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = sum;
    }
  }
  return out;
}
}  // namespace

Mat4 multiply(const Mat4& a, const Mat4& b) { return product(a, b); }

Mat4d multiply(const Mat4d& a, const Mat4d& b) { return product(a, b); }

// Every float is exactly representable as a double, so widening loses nothing.
Mat4d widen(const Mat4& m) {
  Mat4d out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = m[i];
  return out;
}

// Each element rounds to the nearest float; this is the only narrowing of the composed chain.
Mat4 narrow(const Mat4d& m) {
  Mat4 out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

// Computes m * v with v as a column vector, matching the column-major layout.
std::array<float, 4> transform(const Mat4& m, const std::array<float, 4>& v) {
  std::array<float, 4> out{};
  for (int row = 0; row < 4; ++row) {
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) sum += m[k * 4 + row] * v[k];
    out[row] = sum;
  }
  return out;
}

// Contain shrinks the longer side and Cover enlarges the shorter: with r = 2, Contain gives sx =
// 0.5 and Cover gives sy = 2; r = 1 or any other mode leaves both at 1.
Mat4 get_aspect_ratio_mat(AspectRatioMode mode, AspectRatioAlignmentMode alignment, float r) {
  float sx = 1.0f;
  float sy = 1.0f;
  if (mode == AspectRatioMode::Contain) {
    if (r > 1.0f) sx = 1.0f / r;
    if (r < 1.0f) sy = r;
  } else if (mode == AspectRatioMode::Cover) {
    if (r > 1.0f) sy = r;
    if (r < 1.0f) sx = 1.0f / r;
  }
  float tx = 0.0f;
  float ty = 0.0f;
  // Start moves the scaled range flush to the low edge: with sx = 0.5, tx = -0.5 sends [-1, 1] to
  // [-1, 0]; End gives [0, 1], Center leaves the range centred.
  if (alignment == AspectRatioAlignmentMode::Start) {
    tx = sx - 1.0f;
    ty = sy - 1.0f;
  } else if (alignment == AspectRatioAlignmentMode::End) {
    tx = 1.0f - sx;
    ty = 1.0f - sy;
  }
  // Scales first, then translates.
  return multiply(translate(tx, ty, 0.0f), scale(sx, sy, 1.0f));
}

Mat4d forward_projection(const Mat4d& camera, AspectRatioMode mode,
                         AspectRatioAlignmentMode alignment, float r) {
  // The aspect-ratio factors are of order one, where f32 loses nothing visible; they keep the
  // f32 values the shaders always had, so plots without a camera keep their pixels exactly.
  const Mat4d a = widen(get_aspect_ratio_mat(mode, alignment, r));
  // Applied right to left: norm to NDC, camera, aspect ratio, back to norm.
  return multiply(ndc_to_norm(), multiply(multiply(a, camera), norm_to_ndc()));
}

Mat4 data_to_norm(const Mat4d& camera, AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                  float r, const std::optional<ModelMatrix>& model) {
  Mat4d m = forward_projection(camera, mode, alignment, r);
  // The model matrix acts first on data, still in double.
  if (model) m = multiply(m, model->f64);
  return narrow(m);
}

PointProjector::PointProjector(const Mat4d& camera, UnitsMode x_unit, UnitsMode y_unit,
                               AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                               const std::optional<ModelMatrix>& model, float plot_width,
                               float plot_height)
    : model_(model ? model->f32 : identity()),
      data_to_norm_(identity()),
      x_unit_(x_unit),
      y_unit_(y_unit),
      plot_width_(plot_width),
      plot_height_(plot_height) {
  // The composed matrix is built only when at least one axis is in data units; otherwise
  // data_to_norm_ stays identity.
  if (has_data_axis(x_unit, y_unit)) {
    data_to_norm_ =
        positioning::data_to_norm(camera, mode, alignment, plot_width / plot_height, model);
  }
}

std::pair<float, float> PointProjector::operator()(float x, float y, float w) const {
  float out_x = 0.0f;
  float out_y = 0.0f;
  // Non-data axes go through the model matrix alone; Normalized scales by the plot size (x = 0.25
  // of width 400 gives 100), any other unit is taken as is.
  if (x_unit_ != UnitsMode::Data || y_unit_ != UnitsMode::Data) {
    const auto p = transform(model_, {x, y, 0.0f, w});
    auto axis = [](UnitsMode unit, float v, float size) {
      return unit == UnitsMode::Normalized ? v * size : v;
    };
    out_x = axis(x_unit_, p[0], plot_width_);
    out_y = axis(y_unit_, p[1], plot_height_);
  }
  if (!has_data_axis(x_unit_, y_unit_)) return {out_x, out_y};
  // The same f32 matrix and arithmetic as the vertex stages: SVG, picks and pixels agree.
  const auto n = transform(data_to_norm_, {x, y, 0.0f, w});
  if (x_unit_ == UnitsMode::Data) out_x = n[0] * plot_width_;
  if (y_unit_ == UnitsMode::Data) out_y = n[1] * plot_height_;
  return {out_x, out_y};
}

std::pair<float, float> get_point_position(const Mat4d& camera, UnitsMode x_unit, UnitsMode y_unit,
                                           AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                                           const std::optional<ModelMatrix>& model, float x,
                                           float y, float plot_width, float plot_height) {
  // Builds a projector per call; for many points of one view, reuse a PointProjector.
  return PointProjector(camera, x_unit, y_unit, mode, alignment, model, plot_width, plot_height)(
      x, y, 1.0f);
}

std::pair<float, float> get_point_size(const Mat4d& camera, UnitsMode x_unit, UnitsMode y_unit,
                                       AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                                       const std::optional<ModelMatrix>& model, float sx, float sy,
                                       float plot_width, float plot_height) {
  return PointProjector(camera, x_unit, y_unit, mode, alignment, model, plot_width, plot_height)(
      sx, sy, 0.0f);
}

Mat4 camera_of(const render_traits::ViewParams& view) {
  return view.camera_view.value_or(identity());
}

Mat4d camera_f64(const render_traits::ViewParams& view) {
  if (!view.camera_view) return widen(identity());
  // The double copy counts only while it is the camera the view holds (a camera set later
  // without one is taken as given).
  if (view.camera_view_f64 && narrow(*view.camera_view_f64) == *view.camera_view) {
    return *view.camera_view_f64;
  }
  return widen(*view.camera_view);
}

// Inverse by cofactors; none when the determinant is exactly 0.
template <typename T>
std::optional<std::array<T, 16>> invert(const std::array<T, 16>& m) {
  // inv receives the adjugate: the cofactors of m, transposed.
  std::array<T, 16> inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
           m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
            m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
           m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // Expands the determinant along m's first column, reusing the cofactors already in inv.
  const T det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  // Only exactly zero is rejected; a nearly singular matrix still returns very large entries.
  if (det == T(0)) return std::nullopt;
  for (T& v : inv) v /= det;
  return inv;
}

// Explicit instantiations let the header declare the template without its body for both
// precisions.
template std::optional<std::array<float, 16>> invert(const std::array<float, 16>&);
template std::optional<std::array<double, 16>> invert(const std::array<double, 16>&);

// Each returns the WGSL source embedded under that file name.
std::string_view wgsl_scale() { return embedded_shader("view_scale.wgsl"); }
std::string_view wgsl_translate() { return embedded_shader("view_translate.wgsl"); }
std::string_view wgsl_get_aspect_ratio_mat() {
  return embedded_shader("view_get_aspect_ratio_mat.wgsl");
}

}  // namespace orvel_core::positioning
