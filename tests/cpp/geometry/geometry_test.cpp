#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "fault.hpp"
#include "multiscale_utils.hpp"
#include "picking_geometry.hpp"
#include "positioning.hpp"
#include "viewport.hpp"

namespace rt = orvel_core::render_traits;
namespace pos = orvel_core::positioning;
namespace vp = orvel_core::viewport;
namespace pg = orvel_core::picking_geometry;
namespace ms = orvel_core::multiscale_utils;
using rt::AspectRatioAlignmentMode;
using rt::AspectRatioMode;
using rt::UnitsMode;

namespace {

rt::ViewParams view(uint32_t w, uint32_t h, AspectRatioMode mode = AspectRatioMode::Contain,
                    AspectRatioAlignmentMode align = AspectRatioAlignmentMode::Center) {
  rt::ViewParams v;
  v.width = w;
  v.height = h;
  v.aspect_ratio_mode = mode;
  v.aspect_ratio_alignment_mode = align;
  return v;
}

// The camera of a view without one, in the precision the positions are composed in.
pos::Mat4d no_camera() { return pos::widen(pos::identity()); }

pos::Mat4 scale_translate(float sx, float sy, float tx, float ty) {
  pos::Mat4 m = pos::identity();
  m[0] = sx;
  m[5] = sy;
  m[12] = tx;
  m[13] = ty;
  return m;
}

TEST(Positioning, ContainCenterWidePlot) {
  const auto a =
      pos::get_aspect_ratio_mat(AspectRatioMode::Contain, AspectRatioAlignmentMode::Center, 2.0f);
  EXPECT_FLOAT_EQ(a[0], 0.5f);
  EXPECT_FLOAT_EQ(a[5], 1.0f);
  EXPECT_EQ(vp::get_bounds(view(200, 100)), (vp::Bounds{-0.5f, 1.5f, 0.0f, 1.0f}));
  auto [x, y] = pos::get_point_position(no_camera(), UnitsMode::Data, UnitsMode::Data,
                                        AspectRatioMode::Contain, AspectRatioAlignmentMode::Center,
                                        std::nullopt, 0.5f, 0.5f, 200, 100);
  EXPECT_FLOAT_EQ(x, 100.0f);
  EXPECT_FLOAT_EQ(y, 50.0f);
}

TEST(Positioning, ContainStartWidePlot) {
  const auto a =
      pos::get_aspect_ratio_mat(AspectRatioMode::Contain, AspectRatioAlignmentMode::Start, 2.0f);
  EXPECT_FLOAT_EQ(a[12], -0.5f);
  EXPECT_FLOAT_EQ(a[13], 0.0f);
  EXPECT_EQ(
      vp::get_bounds(view(200, 100, AspectRatioMode::Contain, AspectRatioAlignmentMode::Start)),
      (vp::Bounds{0.0f, 2.0f, 0.0f, 1.0f}));
  auto [x, y] = pos::get_point_position(no_camera(), UnitsMode::Data, UnitsMode::Data,
                                        AspectRatioMode::Contain, AspectRatioAlignmentMode::Start,
                                        std::nullopt, 0.0f, 0.0f, 200, 100);
  EXPECT_FLOAT_EQ(x, 0.0f);
  EXPECT_FLOAT_EQ(y, 0.0f);
}

TEST(Positioning, CoverTallPlotAndIgnore) {
  const auto a =
      pos::get_aspect_ratio_mat(AspectRatioMode::Cover, AspectRatioAlignmentMode::Center, 0.5f);
  EXPECT_FLOAT_EQ(a[0], 2.0f);
  EXPECT_FLOAT_EQ(a[5], 1.0f);
  EXPECT_EQ(vp::get_bounds(view(100, 100, AspectRatioMode::Ignore)), (vp::Bounds{0, 1, 0, 1}));
}

TEST(Positioning, MixedUnitsAndSizes) {
  // x in pixels is the model-transformed value itself; y in data goes through the view.
  const auto model = scale_translate(2.0f, 1.0f, 3.0f, 0.0f);
  auto [x, y] = pos::get_point_position(no_camera(), UnitsMode::Pixels, UnitsMode::Data,
                                        AspectRatioMode::Contain, AspectRatioAlignmentMode::Center,
                                        model, 10.0f, 0.25f, 200, 100);
  EXPECT_FLOAT_EQ(x, 23.0f);
  EXPECT_FLOAT_EQ(y, 25.0f);
  auto [nx, ny] = pos::get_point_position(
      no_camera(), UnitsMode::Normalized, UnitsMode::Normalized, AspectRatioMode::Contain,
      AspectRatioAlignmentMode::Center, std::nullopt, 0.5f, 0.25f, 200, 100);
  EXPECT_FLOAT_EQ(nx, 100.0f);
  EXPECT_FLOAT_EQ(ny, 25.0f);
  // Sizes ignore translations.
  auto [sx, sy] = pos::get_point_size(pos::widen(scale_translate(1, 1, 0.7f, 0.3f)),
                                      UnitsMode::Data, UnitsMode::Data, AspectRatioMode::Ignore,
                                      AspectRatioAlignmentMode::Center, model, 0.1f, 0.1f, 100,
                                      100);
  EXPECT_FLOAT_EQ(sx, 20.0f);
  EXPECT_FLOAT_EQ(sy, 10.0f);
}

TEST(Viewport, UnprojectInsideAndOnEdges) {
  auto v = view(100, 100, AspectRatioMode::Ignore);
  auto c = vp::unproject(v, std::nullopt, 25, 75);
  ASSERT_TRUE(c.has_value());
  EXPECT_FLOAT_EQ(c->x, 0.25f);
  EXPECT_FLOAT_EQ(c->y, 0.75f);
  EXPECT_TRUE(vp::unproject(v, std::nullopt, 100, 50).has_value());
  EXPECT_FALSE(vp::unproject(v, std::nullopt, 101, 50).has_value());
  EXPECT_FALSE(vp::unproject(v, std::nullopt, 50, std::nanf("")).has_value());
}

TEST(Viewport, UnprojectOnMargins) {
  auto v = view(120, 110, AspectRatioMode::Ignore);
  v.margins = rt::MarginParams{10.0f, 10.0f, 5.0f, 5.0f};             // plot 100 x 100
  EXPECT_FALSE(vp::unproject(v, std::nullopt, 5, 50).has_value());    // left margin
  EXPECT_FALSE(vp::unproject(v, std::nullopt, 50, 4).has_value());    // bottom margin
  EXPECT_FALSE(vp::unproject(v, std::nullopt, 50, 106).has_value());  // top margin
  auto edge = vp::unproject(v, std::nullopt, 10, 5);
  ASSERT_TRUE(edge.has_value());
  EXPECT_FLOAT_EQ(edge->x, 0.0f);
  EXPECT_FLOAT_EQ(edge->y, 0.0f);
  // Explicit margins replace the view's.
  auto own = vp::unproject(v, rt::MarginParams{}, 60, 55);
  ASSERT_TRUE(own.has_value());
  EXPECT_FLOAT_EQ(own->x, 0.5f);
  EXPECT_FLOAT_EQ(own->y, 0.5f);
}

TEST(Viewport, SingularCameraEndsTheRequest) {
  auto v = view(100, 100);
  v.camera_view = scale_translate(0.0f, 1.0f, 0.0f, 0.0f);
  EXPECT_THROW(vp::unproject(v, std::nullopt, 50, 50), orvel_core::RequestFault);
}

TEST(PickingGeometry, SegmentsPolygonsAndModelMatrices) {
  EXPECT_FLOAT_EQ(pg::dist_sq_to_segment(1, 1, 0, 0, 2, 0), 1.0f);
  EXPECT_FLOAT_EQ(pg::dist_sq_to_segment(1, 1, 0, 0, 0, 0), 2.0f);
  EXPECT_FALSE(pg::point_in_polygon({{0, 0}, {1, 1}}, 0.5f, 0.5f));
  const std::vector<std::pair<float, float>> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_TRUE(pg::point_in_polygon(square, 0.5f, 0.5f));
  EXPECT_FALSE(pg::point_in_polygon(square, 1.5f, 0.5f));
  auto p = pg::unapply_model_matrix(scale_translate(2, 2, 0, 0), 4, 6);
  ASSERT_TRUE(p.has_value());
  EXPECT_FLOAT_EQ(p->first, 2.0f);
  EXPECT_FLOAT_EQ(p->second, 3.0f);
  EXPECT_FALSE(pg::unapply_model_matrix(scale_translate(0, 0, 0, 0), 4, 6).has_value());
  // A picked point 2.5 cm from the origin undone through a 4 nm scale: the caller's digits of
  // the translation and the double coordinate give the pixel, where their f32 roundings would
  // miss it by up to a quarter of a pixel.
  std::array<double, 16> digits = pos::widen(pos::identity());
  digits[0] = digits[5] = 4e-9;
  digits[12] = 0.025;
  const auto model = pos::ModelMatrix::from_digits(digits);
  const double x = 0.025 + 1000.5 * 4e-9;
  const auto pixel = pg::unapply_model_matrix_f64(model, x, 0.0);
  ASSERT_TRUE(pixel.has_value());
  EXPECT_NEAR(pixel->first, 1000.5, 1e-6);
}

TEST(Multiscale, TileBounds) {
  ms::ResolutionLevel level{1.0, 1.0, 1000, 1000, 256, 256};
  auto row3 = ms::make_tile(level, 0, 3);
  EXPECT_EQ(row3.y_start, 0u);
  EXPECT_EQ(row3.y_end, 232u);
  auto col3 = ms::make_tile(level, 3, 0);
  EXPECT_EQ(col3.x_end, 1000u);
  EXPECT_EQ(col3.y_start, 744u);
  EXPECT_EQ(col3.y_end, 1000u);
}

// A view (Ignore mode, square plot) showing model x in [x0, x0 + w] and y in [y0, y0 + w].
rt::ViewParams window(float x0, float y0, float w) {
  auto v = view(100, 100, AspectRatioMode::Ignore);
  // bounds: x_min = ((-1 - tx) / s + 1) / 2
  const float s = 1.0f / w;
  v.camera_view =
      scale_translate(s, s, -1.0f - (2.0f * x0 - 1.0f) * s, -1.0f - (2.0f * y0 - 1.0f) * s);
  return v;
}

TEST(Multiscale, ColumnsOfAView) {
  ms::ResolutionLevel level{1.0, 1.0, 1000, 1000, 256, 256};
  const auto model = scale_translate(1.0f / 1024, 1.0f / 1024, 0, 0);  // pixels -> model
  // x from 300 to 700 pixels (model 300/1024 .. 700/1024).
  auto tiles = ms::get_visible_tiles(window(300.0f / 1024, 0.0f, 400.0f / 1024), level, model);
  std::set<uint32_t> cols;
  for (const auto& t : tiles) cols.insert(t.col);
  EXPECT_EQ(cols, (std::set<uint32_t>{1, 2}));
  auto wide = ms::get_visible_tiles(window(600.0f / 1024, 0.0f, 400.0f / 1024), level, model);
  cols.clear();
  for (const auto& t : wide) cols.insert(t.col);
  EXPECT_TRUE(cols.count(3));
  EXPECT_FALSE(cols.count(4));
}

TEST(Multiscale, RowsFromTheTopAtTheTopAndBottomOfATallImage) {
  // 128 x 1024 pixels, chunks of 128: eight tile rows, row 0 at the top.
  ms::ResolutionLevel level{1.0 / 1024, 1.0 / 1024, 1024, 128, 128, 128};
  const auto model = scale_translate(1.0f / 1024, 1.0f / 1024, 0, 0);
  // The view covers the top eighth of the image (model y 0.875 .. 1).
  auto top = ms::get_visible_tiles(window(0.0f, 0.875f, 0.125f), level, model);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].row, 0u);
  EXPECT_EQ(top[0].y_start, 896u);
  EXPECT_EQ(top[0].y_end, 1024u);
  EXPECT_DOUBLE_EQ(top[0].y_min, 0.875);
  // And the bottom eighth.
  auto bottom = ms::get_visible_tiles(window(0.0f, 0.0f, 0.125f), level, model);
  ASSERT_EQ(bottom.size(), 1u);
  EXPECT_EQ(bottom[0].row, 7u);
  EXPECT_EQ(bottom[0].y_start, 0u);
  // A pick in the top part of the image finds the top tile, not its mirror.
  std::vector<ms::VisibleTile> all;
  for (uint32_t r = 0; r < 8; ++r) all.push_back(ms::make_tile(level, 0, r));
  auto picked = ms::pick_visible_tile(1024, all, model, 0.05, 0.95);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(all[*picked].row, 0u);
  auto low = ms::pick_visible_tile(1024, all, model, 0.05, 0.05);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(all[*low].row, 7u);
  EXPECT_FALSE(ms::pick_visible_tile(1024, all, model, 0.5, 0.5).has_value());  // x beyond 128
}

TEST(Multiscale, SingularModelMatrices) {
  ms::ResolutionLevel level{1, 1, 10, 10, 5, 5};
  const auto zero = scale_translate(0, 0, 0, 0);
  EXPECT_THROW(ms::get_visible_tiles(view(10, 10), level, zero), orvel_core::RequestFault);
  EXPECT_THROW(ms::pick_visible_tile(10, {}, zero, 0, 0), orvel_core::RequestFault);
}

TEST(Multiscale, LevelChoice) {
  auto v = view(100, 100, AspectRatioMode::Ignore);  // model 0..1 over 100 device pixels
  // Pixel sizes relative to one device pixel (0.01): 0.5, 2 and 4 -> level 0 is the coarsest fit.
  std::vector<ms::ResolutionLevel> levels = {
      {0.005, 0.005, 200, 200, 64, 64}, {0.02, 0.02, 50, 50, 64, 64}, {0.04, 0.04, 25, 25, 64, 64}};
  EXPECT_EQ(ms::select_resolution_level(v, levels), 0u);
  levels[1] = {0.01, 0.01, 100, 100, 64, 64};  // exactly one device pixel
  EXPECT_EQ(ms::select_resolution_level(v, levels), 1u);
  // All ratios above 1 select level 0.
  std::vector<ms::ResolutionLevel> coarse = {
      {0.02, 0.02, 1, 1, 1, 1}, {0.04, 0.04, 1, 1, 1, 1}, {0.08, 0.08, 1, 1, 1, 1}};
  EXPECT_EQ(ms::select_resolution_level(v, coarse), 0u);
  EXPECT_EQ(ms::select_resolution_level(v, {coarse[2]}), 0u);
}

// A camera (as the host gives it, in double) showing model x in [x0, x0 + w] and y in
// [y0, y0 + w] of a square plot.
std::array<double, 16> camera_f64(double x0, double y0, double w) {
  const double s = 1.0 / w;
  return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, -1.0 - (2 * x0 - 1) * s, -1.0 - (2 * y0 - 1) * s,
          0, 1};
}

rt::ViewParams with_camera(rt::ViewParams v, const std::array<double, 16>& c) {
  v.camera_view = pos::narrow(c);
  v.camera_view_f64 = c;
  return v;
}

TEST(Precision, SmallNumbersLandWhereTheViewPutsThem) {
  // Model x in [1.95e-6, 2.25e-6] over 300 pixels: 2.1e-6 is at pixel 150 (f32 composition
  // of the camera's f32 digits puts it pixels away).
  const auto v = with_camera(view(300, 300), camera_f64(1.95e-6, 3.0e-6, 3.0e-7));
  const auto camera = pos::camera_f64(v);
  for (const float x : {2.0e-6f, 2.1e-6f, 2.2e-6f}) {
    const auto [px, py] = pos::get_point_position(
        camera, UnitsMode::Data, UnitsMode::Data, AspectRatioMode::Contain,
        AspectRatioAlignmentMode::Center, std::nullopt, x, 3.15e-6f, 300, 300);
    EXPECT_NEAR(px, (double(x) - 1.95e-6) / 3.0e-7 * 300, 0.01) << x;
    EXPECT_NEAR(py, (double(3.15e-6f) - 3.0e-6) / 3.0e-7 * 300, 0.01);
    // Unproject is its inverse, and the bounds are the view's.
    const auto back = vp::unproject(v, std::nullopt, px, py);
    ASSERT_TRUE(back.has_value());
    EXPECT_NEAR(back->x, x, 3e-13);
  }
  const auto b = vp::get_bounds_f64(v);
  EXPECT_NEAR(b.x_min, 1.95e-6, 1e-15);  // 3e-9 of the view
  EXPECT_NEAR(b.x_max, 2.25e-6, 1e-15);
  EXPECT_NEAR(b.width, 3.0e-7, 1e-20);
  // Texel space through a model matrix of 4 nm pixels: texel 512.5 sits 512.5 * 4 nm in.
  const auto texel =
      pos::data_to_norm(camera, AspectRatioMode::Contain, AspectRatioAlignmentMode::Center, 1.0f,
                        scale_translate(4e-9f, 4e-9f, 0, 0));
  const auto n = pos::transform(texel, {512.5f, 0.0f, 0.0f, 1.0f});
  EXPECT_NEAR(n[0] * 300.0, (512.5 * double(4e-9f) - 1.95e-6) / 3.0e-7 * 300, 0.01);
}

TEST(Precision, CameraDigitsAreUsedOnlyForTheCameraTheViewHolds) {
  auto v = with_camera(view(100, 100), camera_f64(0.1, 0.1, 0.3));
  EXPECT_EQ(pos::camera_f64(v), *v.camera_view_f64);
  // A camera set later without digits is taken as given.
  v.camera_view = scale_translate(2, 2, 0, 0);
  EXPECT_EQ(pos::camera_f64(v), pos::widen(*v.camera_view));
  v.camera_view.reset();
  EXPECT_EQ(pos::camera_f64(v), no_camera());
}

TEST(Precision, IdentityViewsComposeExactly) {
  // No camera and no model: the matrix the shaders get is the f32 chain's, entry for entry.
  for (const auto mode :
       {AspectRatioMode::Ignore, AspectRatioMode::Contain, AspectRatioMode::Cover}) {
    for (const float r : {1.0f, 4.0f / 3.0f, 0.75f, 2.0f}) {
      const auto a = pos::get_aspect_ratio_mat(mode, AspectRatioAlignmentMode::Center, r);
      const auto norm_to_ndc = scale_translate(2, 2, -1, -1);
      const auto ndc_to_norm = scale_translate(0.5f, 0.5f, 0.5f, 0.5f);
      const auto chain = pos::multiply(ndc_to_norm, pos::multiply(a, norm_to_ndc));
      EXPECT_EQ(pos::data_to_norm(no_camera(), mode,
                                  AspectRatioAlignmentMode::Center, r, std::nullopt),
                chain);
    }
  }
}

TEST(Multiscale, ALevelWhosePixelIsADevicePixelQualifiesDespiteRounding) {
  // 256 um over 64 pixels: 4 um a device pixel, neither 1 / 3906.25 nor 4e-6 exact in binary.
  auto v = with_camera(view(64, 64), camera_f64(0.0, 0.0, 1 / 3906.25));
  std::vector<ms::ResolutionLevel> levels = {{1e-6, 1e-6, 256, 256, 32, 32},
                                             {2e-6, 2e-6, 128, 128, 32, 32},
                                             {4 * 1e-6, 4 * 1e-6, 64, 64, 32, 32}};
  EXPECT_EQ(ms::select_resolution_level(v, levels), 2u);
  // 9e-5 m over 90 and 45 pixels: one and two micrometres a device pixel.
  const double w = 1 / 11111.111111111111;
  v = with_camera(view(90, 90), camera_f64(7e-5, 7e-5, w));
  EXPECT_EQ(ms::select_resolution_level(v, levels), 0u);
  v = with_camera(view(45, 45), camera_f64(7e-5, 7e-5, w));
  EXPECT_EQ(ms::select_resolution_level(v, levels), 1u);
}

}  // namespace
