// Geometry the curve and polygon parts build once, at construction: fill triangles with their
// element indices, and the edge list of the polygon outlines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "curve_and_polygon_utils.hpp"
#include "layers/filled_curve_layer.hpp"
#include "layers/filled_polygon_layer.hpp"
#include "layers/stroked_polygon_layer.hpp"
#include "runtime.hpp"

namespace orvel_core::layers {
namespace {

using curve_and_polygon_utils::PathCommand;
using Point = std::pair<float, float>;

// Flattens the rings into one interleaved x, y column, so ring k's points follow those of ring k -
// 1.
NumericData coords(const std::vector<std::vector<Point>>& rings) {
  std::vector<float> out;
  for (const auto& ring : rings) {
    for (const auto& [x, y] : ring) {
      out.push_back(x);
      out.push_back(y);
    }
  }
  return NumericData(std::move(out));
}

// Running totals of ring sizes in points, starting at 0: rings of 3, 0 and 3 points give 0, 3, 3,
// 6, and ring k spans entries k to k + 1.
NumericData offsets(const std::vector<std::vector<Point>>& rings) {
  std::vector<uint32_t> out{0};
  for (const auto& ring : rings) out.push_back(out.back() + static_cast<uint32_t>(ring.size()));
  return NumericData(std::move(out));
}

// Reads any column type through get_f64 and truncates to uint32_t, which is enough for the small
// indices compared here.
std::vector<uint32_t> values(const NumericData& column) {
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < column.len(); ++i) {
    out.push_back(static_cast<uint32_t>(column.get_f64(i)));
  }
  return out;
}

const std::vector<Point> kTriangle{{0, 0}, {1, 0}, {0, 1}};
const std::vector<Point> kSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
// An L of six corners, one of them reflex at (1, 1), which needs 4 triangles, or 12 corners.
const std::vector<Point> kL{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
const std::vector<Point> kSegment{{0, 0}, {1, 1}};

// Here a ring of n ≥ 3 points gives n - 2 triangles, and each triangle corner carries its ring's
// index. vertices() holds x and y per corner, hence twice the corner count. Rings of fewer points
// add no triangles but still take an index, so the square after a two-point ring is ring 1.
TEST(FilledPolygon, EachRingOfThreeOrMorePointsGivesItsTrianglesWithItsIndex) {
  struct Case {
    std::string name;
    std::vector<std::vector<Point>> rings;
    std::vector<uint32_t> ring_of_corner;
  };
  const std::vector<Case> cases = {
      {"triangle", {kTriangle}, {0, 0, 0}},
      {"square", {kSquare}, {0, 0, 0, 0, 0, 0}},
      {"L shape", {kL}, std::vector<uint32_t>(12, 0)},
      {"two points, then a square", {kSegment, kSquare}, std::vector<uint32_t>(6, 1)},
      {"empty ring between", {kTriangle, {}, kTriangle}, {0, 0, 0, 2, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filled_polygon_layer::FilledPolygonLayerParams p;
    p.polygons = coords(c.rings);
    p.polygon_offsets = offsets(c.rings);
    const filled_polygon_layer::FilledPolygonLayer layer({}, std::move(p));
    EXPECT_EQ(values(layer.vertex_color_index()), c.ring_of_corner);
    EXPECT_EQ(layer.vertices().len(), 2 * c.ring_of_corner.size());
  }
}

// Ring 0 is a single point and gives no edges; the segment at points 1 and 2 gives two edges, and
// the triangle at points 3 to 5 gives three. ring_start and ring_end are the first and last point
// indices of the ring, local_idx the edge within it and poly_index the ring.
TEST(StrokedPolygon, RingsOfTwoOrMorePointsGiveOneEdgePerPoint) {
  const std::vector<std::vector<Point>> rings{{{5, 5}}, kSegment, kTriangle};
  stroked_polygon_layer::StrokedPolygonLayerParams p;
  p.polygons = coords(rings);
  p.polygon_offsets = offsets(rings);
  const stroked_polygon_layer::StrokedPolygonLayer layer({}, std::move(p));
  std::vector<std::vector<uint32_t>> got;
  for (const auto& s : layer.segments()) {
    got.push_back({s.ring_start, s.ring_end, s.local_idx, s.poly_index});
  }
  const std::vector<std::vector<uint32_t>> expected{
      {1, 2, 0, 1}, {1, 2, 1, 1},                // there and back
      {3, 5, 0, 2}, {3, 5, 1, 2}, {3, 5, 2, 2},  // the closing edge included
  };
  EXPECT_EQ(got, expected);
}

// A closed subpath drops the point that repeats its start before triangulating. With one sample a
// side the square is 4 points, giving 2 triangles, 6 corners of 2 floats each, 12 values. Three
// collinear points enclose no area and give no values, but still count as one subpath.
TEST(FilledCurve, ClosedSubpathsDropTheirClosingPointAndFlatOnesGetNoTriangles) {
  const auto square = std::make_shared<const std::vector<PathCommand>>(std::vector<PathCommand>{
      PathCommand::MoveTo{0, 0}, PathCommand::LineTo{1, 0}, PathCommand::LineTo{1, 1},
      PathCommand::LineTo{0, 1}, PathCommand::Close{}});
  const auto collinear = std::make_shared<const std::vector<PathCommand>>(std::vector<PathCommand>{
      PathCommand::MoveTo{0, 0}, PathCommand::LineTo{1, 1}, PathCommand::LineTo{2, 2}});
  struct Case {
    std::string name;
    stroked_curve_layer::PathCommands commands;
    uint32_t subdivisions;
    uint64_t values;
  };
  const std::vector<Case> cases = {
      {"square, one sample a side", square, 1, 12},
      // The closing sample is dropped: a ring of 128 points, clipped into 126 triangles.
      {"square, 32 samples a side", square, 32, 6 * 126},
      {"no area", collinear, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filled_curve_layer::FilledCurveLayerParams p;
    p.commands = c.commands;
    p.subdivisions = c.subdivisions;
    const filled_curve_layer::FilledCurveLayer layer({}, std::move(p), true);
    EXPECT_EQ(layer.vertices().len(), c.values);
    EXPECT_EQ(layer.subpaths().size(), 1u);
  }
}

// Compares the text that long_polyline_svg_data builds in pieces with polyline_svg_data formatting
// the same line whole. It tries lengths of 1, 2048, 2049 and 9001 points under data, pixel and
// normalized-with-model views.
TEST(StrokedPolygon, LongPolylineTextIsFormattedInPiecesWithTheSameBytes) {
  // A walk with values of every magnitude, through views of each unit mode and a model matrix.
  curve_and_polygon_utils::Polyline walk;
  for (int i = 0; i < 9001; ++i) {
    // x swings with an amplitude that cycles through seven steps, and y falls by a thousandth each
    // step, so the values range from zero to tens.
    walk.push_back({std::sin(i * 0.37f) * static_cast<float>(i % 7) * 13.0f, i * -1.0e-3f});
  }
  mark_layer::ViewTransform data_view;
  data_view.plot_width = 640.0f;
  data_view.plot_height = 480.0f;
  mark_layer::ViewTransform pixel_view = data_view;
  pixel_view.x_unit = pixel_view.y_unit = render_traits::UnitsMode::Pixels;
  mark_layer::ViewTransform model_view = data_view;
  model_view.y_unit = render_traits::UnitsMode::Normalized;
  // Entries 0 and 12 of the model matrix are set to 3 and 0.25, so the model is not the identity.
  positioning::Mat4 model = positioning::identity();
  model[12] = 0.25f;
  model[0] = 3.0f;
  model_view.model = model;
  for (const auto* view : {&data_view, &pixel_view, &model_view}) {
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{2048}, std::size_t{2049}, walk.size()}) {
      SCOPED_TRACE(n);
      const curve_and_polygon_utils::Polyline line(walk.begin(), walk.begin() + n);
      const auto whole = stroked_polygon_layer::polyline_svg_data(line, *view);
      ASSERT_TRUE(whole);
      EXPECT_EQ(runtime::block_on(stroked_polygon_layer::long_polyline_svg_data(line, *view)),
                whole);
    }
  }
  // A point on no finite pixel in the last piece leaves the whole polyline out.
  walk.back().y = std::numeric_limits<float>::infinity();
  EXPECT_EQ(runtime::block_on(stroked_polygon_layer::long_polyline_svg_data(walk, data_view)),
            std::nullopt);
}

}  // namespace
}  // namespace orvel_core::layers
