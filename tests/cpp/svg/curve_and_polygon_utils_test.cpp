/*
 * Tests the path geometry helpers and how path commands are read and written. commands_to_subpaths
 * turns move, line, quadratic, cubic, arc and close commands into subpaths of cubic segments, and
 * flatten_subpath samples those cubics into polylines. polygon_rings_from_flat cuts a flat
 * coordinate column at ring offsets, and resolve_margins merges a layer's margins with the view's.
 * The remaining tests read and write PathCommand through the reader and json layers: they compare
 * object and array forms, compare packed records with plain nodes, and check exact error messages.
 * Straight lines are expected as cubics whose inner control points sit on their ends.
 */
#include "curve_and_polygon_utils.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fault.hpp"
#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::curve_and_polygon_utils {
namespace {

using C = PathCommand;

// The tolerance is absolute and applies to each coordinate; a tolerance of 0 demands exact
// equality.
void expect_point(const Point& actual, double x, double y, double tolerance = 1e-12) {
  EXPECT_NEAR(actual.x, x, tolerance);
  EXPECT_NEAR(actual.y, y, tolerance);
}

void expect_segment(const CubicSegment& s, Point p0, Point p1, Point p2, Point p3,
                    double tolerance = 1e-12) {
  expect_point(s.p0, p0.x, p0.y, tolerance);
  expect_point(s.p1, p1.x, p1.y, tolerance);
  expect_point(s.p2, p2.x, p2.y, tolerance);
  expect_point(s.p3, p3.x, p3.y, tolerance);
}

TEST(CommandsToSubpaths, EmitsNoEmptySubpaths) {
  const std::vector<std::vector<PathCommand>> empty_paths = {
      {},
      {C::MoveTo{0, 0}, C::Close{}},
      {C::MoveTo{2, 3}, C::MoveTo{4, 5}, C::Close{}},
  };
  // A path with no commands, a lone MoveTo, and consecutive MoveTos all yield no subpath when a
  // Close follows them with nothing drawn.
  for (const auto& commands : empty_paths) EXPECT_TRUE(commands_to_subpaths(commands).empty());

  // The second MoveTo supersedes the first, and a MoveTo that follows drawing starts a new
  // subpath, which gives two subpaths of one segment each.
  const auto path = commands_to_subpaths(
      {C::MoveTo{0, 0}, C::MoveTo{1, 1}, C::LineTo{2, 2}, C::MoveTo{5, 5}, C::LineTo{6, 6}});
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0].size(), 1u);
  // A straight line is a cubic with its inner control points on its ends: (1,1), (1,1), (2,2),
  // (2,2).
  expect_segment(path[0][0], {1, 1}, {1, 1}, {2, 2}, {2, 2});
  expect_segment(path[1][0], {5, 5}, {5, 5}, {6, 6}, {6, 6});
}

TEST(CommandsToSubpaths, DrawingBeforeMoveStartsAtOrigin) {
  // With no preceding MoveTo, the first segment starts at (0,0).
  const auto path = commands_to_subpaths({C::LineTo{3, 4}});
  ASSERT_EQ(path.size(), 1u);
  expect_segment(path[0][0], {0, 0}, {0, 0}, {3, 4}, {3, 4});
}

TEST(CommandsToSubpaths, CloseReturnsToStartAndKeepsTheSubpathOpen) {
  // Close adds a segment back to (0,0), and the LineTo after it continues the same subpath from
  // the start point, giving 4 segments.
  const auto path = commands_to_subpaths(
      {C::MoveTo{0, 0}, C::LineTo{1, 0}, C::LineTo{1, 1}, C::Close{}, C::LineTo{0, 1}});
  ASSERT_EQ(path.size(), 1u);
  ASSERT_EQ(path[0].size(), 4u);
  expect_segment(path[0][2], {1, 1}, {1, 1}, {0, 0}, {0, 0});
  expect_segment(path[0][3], {0, 0}, {0, 0}, {0, 1}, {0, 1});

  // Closing at the start point adds nothing.
  const auto closed =
      commands_to_subpaths({C::MoveTo{0, 0}, C::LineTo{1, 0}, C::LineTo{0, 0}, C::Close{}});
  EXPECT_EQ(closed[0].size(), 2u);
}

TEST(CommandsToSubpaths, CubicAndDegreeElevatedQuadratic) {
  const auto path =
      commands_to_subpaths({C::QuadraticTo{1, 1, 2, 0}, C::CubicTo{3, 1, 4, -1, 5, 0}});
  ASSERT_EQ(path[0].size(), 2u);
  // For degree elevation, the inner points are p0 + 2/3(q - p0) and p3 + 2/3(q - p3); with q =
  // (1,1), p0 = (0,0) and p3 = (2,0), that gives (2/3, 2/3) and (4/3, 2/3).
  expect_segment(path[0][0], {0, 0}, {2.0 / 3, 2.0 / 3}, {4.0 / 3, 2.0 / 3}, {2, 0});
  // The cubic continues from the quadratic's end point (2,0).
  expect_segment(path[0][1], {2, 0}, {3, 1}, {4, -1}, {5, 0});
}

TEST(CommandsToSubpaths, DegenerateArcsAreStraight) {
  // A zero radius, a tiny radius (1e-6) and a tiny negative radius are each expected to give one
  // straight segment to (3,4).
  const std::vector<PathCommand> arcs = {
      C::ArcTo{0, 5, 0, false, true, 3, 4},
      C::ArcTo{5, 1e-6f, 0, false, true, 3, 4},
      C::ArcTo{-0.000001f, 5, 0, true, false, 3, 4},
  };
  for (const PathCommand& arc : arcs) {
    const auto path = commands_to_subpaths({arc});
    ASSERT_EQ(path[0].size(), 1u);
    expect_segment(path[0][0], {0, 0}, {0, 0}, {3, 4}, {3, 4});
  }
  // An arc that ends where it starts gives one zero-length segment rather than no segment at all.
  const auto same_point =
      commands_to_subpaths({C::MoveTo{2, 2}, C::ArcTo{5, 5, 0, true, true, 2, 2}});
  ASSERT_EQ(same_point[0].size(), 1u);
  expect_segment(same_point[0][0], {2, 2}, {2, 2}, {2, 2}, {2, 2});
}

TEST(CommandsToSubpaths, QuarterArcIsOneCubic) {
  // This is the control arm of a quarter arc on the unit circle: 4/3 · tan(π/8) ≈ 0.5523.
  const double arm = 4.0 / 3.0 * std::tan(std::numbers::pi / 8);
  // From (1,0) to (0,1) with sweep true, the small arc runs round the origin, so the control
  // points lie along the tangents at both ends.
  const auto sweep = commands_to_subpaths({C::MoveTo{1, 0}, C::ArcTo{1, 1, 0, false, true, 0, 1}});
  ASSERT_EQ(sweep[0].size(), 1u);
  expect_segment(sweep[0][0], {1, 0}, {1, arm}, {arm, 1}, {0, 1});

  // Negative radii count by magnitude; the other sweep goes round the other centre.
  const auto other =
      commands_to_subpaths({C::MoveTo{1, 0}, C::ArcTo{-1, -1, 0, false, false, 0, 1}});
  ASSERT_EQ(other[0].size(), 1u);
  // The centre is now (1,1): the arm runs along -x from (1,0) and along -y into (0,1).
  expect_segment(other[0][0], {1, 0}, {1 - arm, 0}, {0, 1 - arm}, {0, 1});
}

TEST(CommandsToSubpaths, LargeArcUsesOneCubicPerQuarterTurn) {
  // A large arc with sweep false goes the long way round the origin, through (0,-1) and (-1,0), as
  // three quarter-turn cubics.
  const auto path = commands_to_subpaths({C::MoveTo{1, 0}, C::ArcTo{1, 1, 0, true, false, 0, 1}});
  ASSERT_EQ(path[0].size(), 3u);
  expect_point(path[0][0].p3, 0, -1);
  expect_point(path[0][1].p3, -1, 0);
  expect_point(path[0][2].p3, 0, 1);
  // Consecutive cubics must share their end points exactly, which is why the tolerance is 0.
  for (std::size_t i = 1; i < 3; ++i)
    expect_point(path[0][i].p0, path[0][i - 1].p3.x, path[0][i - 1].p3.y, 0);
}

TEST(CommandsToSubpaths, TooSmallRadiiAreEnlargedToReachTheEnd) {
  // A radius of 1 cannot span the 10-unit chord, so the radii are expected to grow to 5 around
  // centre (5,0); the half turn with sweep true passes (5,-5).
  const auto path = commands_to_subpaths(
      {C::MoveTo{0, 0}, C::ArcTo{1, 1, 0, false, true, 10, 0}, C::LineTo{10, 5}});
  ASSERT_EQ(path[0].size(), 3u);  // a half turn in two quarters, then the line
  expect_point(path[0][0].p3, 5, -5, 1e-9);
  expect_point(path[0][1].p3, 10, 0, 1e-9);
  // The following command starts exactly at the arc's end point.
  expect_segment(path[0][2], {10, 0}, {10, 0}, {10, 5}, {10, 5}, 0);
}

TEST(CommandsToSubpaths, RotatedEllipseArc) {
  // An ellipse 4 long and 2 across, turned by 90 degrees: from (0, 0) to (0, 4) is half of it,
  // and the positive sweep passes its right-hand side.
  const auto path = commands_to_subpaths({C::ArcTo{2, 1, 90, false, true, 0, 4}});
  // Half of the ellipse becomes two quarter-turn cubics; the middle point (1,2) lies one
  // semi-minor unit to the right of the centre (0,2).
  ASSERT_EQ(path[0].size(), 2u);
  expect_point(path[0][0].p3, 1, 2, 1e-9);
  expect_point(path[0][1].p3, 0, 4, 1e-9);
}

TEST(CommandsToSubpaths, HostileArcInputStaysBounded) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN end point must still give one subpath of one segment, without failing or looping.
  const auto with_nan = commands_to_subpaths({C::ArcTo{5, 5, 0, false, true, nan, 1}});
  ASSERT_EQ(with_nan.size(), 1u);
  EXPECT_EQ(with_nan[0].size(), 1u);

  // Radii enlarged by dozens of orders of magnitude would ask for millions of cubics.
  const auto huge = commands_to_subpaths({C::ArcTo{2e-5f, 2e-5f, 0, true, true, 3e38f, 0}});
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_GE(huge[0].size(), 1u);
  EXPECT_LE(huge[0].size(), 4096u);
}

// The commands read from a list, or the reading's failure.
std::string read_outcome(const json::Value& list) {
  try {
    std::string out;
    for (const auto& c : reader::read<std::vector<PathCommand>>(list)) {
      out += reader::write<PathCommand>(c).dump();
    }
    return out;
  } catch (const reader::ReadError& e) {
    return "failed: " + e.message();
  }
}

TEST(PathCommandLists, PackedRecordsWithRepeatedKeysReadLikeObjects) {
  // Only lists built here can repeat a key; the host's dicts cannot.
  using K = json::PackedRecords::Kind;
  const auto number = [](uint32_t key, double v) {
    // Float members carry the double's bit pattern in their 64-bit slot.
    return json::PackedRecords::Member{key, K::Float, std::bit_cast<uint64_t>(v)};
  };
  // Key index 0 is "type" and string index 0 is "line_to", following the keys and strings set
  // below.
  const json::PackedRecords::Member line_to{0, K::String, 0};
  // The cases are a plain record, x repeated, type repeated, and type placed last.
  const std::vector<std::vector<json::PackedRecords::Member>> cases = {
      {line_to, number(1, 1), number(2, 2)},
      {line_to, number(1, 1), number(2, 2), number(1, 3)},
      {line_to, number(1, 1), line_to, number(2, 2)},
      {number(1, 1), number(2, 2), line_to},
  };
  for (const auto& members : cases) {
    json::PackedRecords r;
    r.keys = {"type", "x", "y"};
    r.strings = {"line_to"};
    r.members = members;
    // starts bounds the single record: members 0 up to members.size().
    r.starts = {0, static_cast<uint32_t>(members.size())};
    const json::Value packed(r);
    // The same record as an ordinary node, so both read paths see identical content.
    const json::Value nodes(json::Array{r.element(0)});
    EXPECT_EQ(read_outcome(packed), read_outcome(nodes)) << nodes.dump();
  }
  // The repeated x must fail and name the field, rather than quietly keeping either value.
  EXPECT_EQ(read_outcome(json::Value(json::PackedRecords{.keys = {"type", "x", "y"},
                                                         .strings = {"line_to"},
                                                         .members = cases[1],
                                                         .starts = {0, 4}})),
            "failed: duplicate field `x`");
}

TEST(FlattenSubpath, SamplesUniformlyInTheParameter) {
  const Subpath straight = {{{0, 0}, {0, 0}, {4, 0}, {4, 0}}};
  // Sampling t = 0, 1/4, 1/2, 3/4, 1 of a cubic with control x values 0, 0, 4, 4 gives x(t) =
  // 4(3t² - 2t³); for t = 1/4 that is 4(3/16 - 2/64) = 0.625, so the points are not evenly spaced
  // along the line.
  EXPECT_EQ(flatten_subpath(straight, 4),
            (Polyline{{0, 0}, {0.625f, 0}, {2, 0}, {3.375f, 0}, {4, 0}}));
  // Zero samples still yield the start point, a segment collapsed to one point yields that point
  // once, and no segments yield nothing.
  EXPECT_EQ(flatten_subpath(straight, 0), (Polyline{{0, 0}}));
  EXPECT_EQ(flatten_subpath({{{1, 2}, {1, 2}, {1, 2}, {1, 2}}}, 8), (Polyline{{1, 2}}));
  EXPECT_TRUE(flatten_subpath({}, 4).empty());
}

TEST(FlattenSubpath, SharedEndPointsOccurOnce) {
  const Subpath square = commands_to_subpaths(
      {C::MoveTo{0, 0}, C::LineTo{1, 0}, C::LineTo{1, 1}, C::LineTo{0, 1}, C::Close{}})[0];
  // Each segment's start is dropped when it repeats the previous end: 4 segments at 1 sample give
  // 5 points, and at 2 samples give 1 + 4·2 = 9.
  EXPECT_EQ(flatten_subpath(square, 1), (Polyline{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}));
  EXPECT_EQ(flatten_subpath(square, 2).size(), 9u);
}

TEST(FlattenSubpath, RefusesAnUnboundedNumberOfPoints) {
  const Subpath two = {{{0, 0}, {0, 0}, {1, 0}, {1, 0}}, {{1, 0}, {1, 0}, {2, 0}, {2, 0}}};
  // Two segments at 2^24 samples each would ask for over 33 million points, and this must end the
  // request with a fault.
  EXPECT_THROW(flatten_subpath(two, 1u << 24), RequestFault);
}

// A typed column as the ring reader sees it.
struct TestColumn {
  std::vector<double> values;
  uint64_t len() const { return values.size(); }
  double get_f64(uint64_t i) const {
    // An out-of-range index goes to index_out_of_bounds with the length and the index.
    if (i >= values.size()) index_out_of_bounds(values.size(), i);
    return values[i];
  }
  float get_f32(uint64_t i) const { return static_cast<float>(get_f64(i)); }
};

// Answers the RequestFault message, or "no fault" when the rings are built.
std::string fault_message(const TestColumn& coordinates, const TestColumn& offsets) {
  try {
    polygon_rings_from_flat(coordinates, offsets);
  } catch (const RequestFault& f) {
    return f.what();
  }
  return "no fault";
}

TEST(PolygonRings, CutsRingsAtOffsets) {
  // Coordinates are x,y pairs, so ten values make five points; offsets 0, 3, 5 cut rings from
  // points 0..2 and 3..4.
  const TestColumn five_points{{0, 0, 1, 0, 1, 1, 5, 5, 6, 6}};
  const auto rings = polygon_rings_from_flat(five_points, TestColumn{{0, 3, 5}});
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_EQ(rings[0], (Ring{{0, 0}, {1, 0}, {1, 1}}));
  EXPECT_EQ(rings[1], (Ring{{5, 5}, {6, 6}}));

  // One offset, or none, bounds no ring; two equal offsets give one empty ring.
  EXPECT_TRUE(polygon_rings_from_flat(five_points, TestColumn{{3}}).empty());
  EXPECT_TRUE(polygon_rings_from_flat(five_points, TestColumn{{}}).empty());
  const auto empty_ring = polygon_rings_from_flat(five_points, TestColumn{{2, 2}});
  ASSERT_EQ(empty_ring.size(), 1u);
  EXPECT_TRUE(empty_ring[0].empty());
  // Fractional offsets are truncated.
  EXPECT_EQ(polygon_rings_from_flat(five_points, TestColumn{{1.9, 3.2}})[0],
            (Ring{{1, 0}, {1, 1}}));
}

TEST(PolygonRings, BadOffsetsEndTheRequestWithAClearMessage) {
  // Seven values make three whole points; the odd value is not counted.
  const TestColumn points{{0, 0, 1, 0, 1, 1, 9}};  // three points and a stray value
  struct Case {
    std::vector<double> offsets;
    std::string message;
  };
  // Each message names the offending value and its index: a decreasing pair, an offset past the
  // point count, a negative offset, NaN, and a huge value.
  const std::vector<Case> cases = {
      {{2, 1}, "Polygon ring offsets must not decrease: offset 1 at index 1 follows 2"},
      {{0, 4}, "Polygon ring offset 4 at index 1 is outside the 3 points of the coordinates"},
      {{-1, 2}, "Polygon ring offset -1 at index 0 is outside the 3 points of the coordinates"},
      {{0, std::nan("")},
       "Polygon ring offset NaN at index 1 is outside the 3 points of the coordinates"},
      {{0, 1e300},
       "Polygon ring offset 1e+300 at index 1 is outside the 3 points of the coordinates"},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_message(points, TestColumn{c.offsets}), c.message);
}

TEST(ResolveMargins, LayerRecordIsUsedWhole) {
  using render_traits::MarginParams;
  const MarginParams view{10, 20, 30, 40};
  const MarginParams left_only{5, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(resolve_margins(left_only, view), (ResolvedMargins{5, 0, 0, 0}));
  EXPECT_EQ(resolve_margins(std::nullopt, view), (ResolvedMargins{10, 30, 20, 40}));
  EXPECT_EQ(resolve_margins(std::nullopt, std::nullopt), (ResolvedMargins{}));
  EXPECT_EQ(resolve_margins(MarginParams{}, view), (ResolvedMargins{}));
}

std::vector<PathCommand> read_commands(std::string_view text) {
  return reader::read<std::vector<PathCommand>>(json::Value::parse(text));
}

// Answers the ReadError message for one command, or "no error" when it reads.
std::string read_error(std::string_view text) {
  try {
    reader::read<PathCommand>(json::Value::parse(text));
  } catch (const reader::ReadError& e) {
    return e.message();
  }
  return "no error";
}

TEST(PathCommandJson, ReadsObjectsAndArrays) {
  // Objects accept fields in any order and skip unknown keys such as "note"; arrays list the
  // fields by position after the tag.
  const auto commands = read_commands(R"([
      {"type": "move_to", "x": 1, "y": 2.5},
      {"y": 4, "note": "ignored", "x": 3, "type": "line_to"},
      {"type": "cubic_to", "x1": 1, "y1": 2, "x2": 3, "y2": 4, "x": 5, "y": 6},
      ["quadratic_to", 1, 2, 3, 4],
      {"type": "arc_to", "rx": 1, "ry": 2, "x_axis_rotation": 30, "large_arc": true,
       "sweep": false, "x": 3, "y": 4},
      ["arc_to", 5, 6, 7, false, true, 8, 9],
      {"type": "close"},
      ["close"]])");
  ASSERT_EQ(commands.size(), 8u);
  const auto& move = std::get<C::MoveTo>(commands[0].value);
  EXPECT_EQ(move.x, 1.0f);
  EXPECT_EQ(move.y, 2.5f);
  EXPECT_EQ(std::get<C::LineTo>(commands[1].value).x, 3.0f);
  EXPECT_EQ(std::get<C::CubicTo>(commands[2].value).y2, 4.0f);
  EXPECT_EQ(std::get<C::QuadraticTo>(commands[3].value).x, 3.0f);
  const auto& arc = std::get<C::ArcTo>(commands[4].value);
  EXPECT_EQ(arc.x_axis_rotation, 30.0f);
  EXPECT_TRUE(arc.large_arc);
  EXPECT_FALSE(arc.sweep);
  const auto& arc2 = std::get<C::ArcTo>(commands[5].value);
  EXPECT_FALSE(arc2.large_arc);
  EXPECT_TRUE(arc2.sweep);
  EXPECT_EQ(arc2.y, 9.0f);
  EXPECT_TRUE(std::holds_alternative<C::Close>(commands[6].value));
  EXPECT_TRUE(std::holds_alternative<C::Close>(commands[7].value));
}

TEST(PathCommandJson, ReadFailuresNameTheProblem) {
  struct Case {
    const char* json;
    std::string message;
  };
  // An array must hold exactly the variant's field count: too few names the expected count, and
  // too many asks for fewer; an integer where a boolean is wanted is refused rather than
  // converted.
  const std::vector<Case> cases = {
      {R"({"x": 1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type": "move_to", "x": 1})", "missing field `y`"},
      {R"({"type": "move_to", "x": 1, "y": 2, "x": 3})", "duplicate field `x`"},
      {R"({"type": "close", "type": "close"})", "duplicate field `type`"},
      {R"({"type": "jump"})",
       "unknown variant `jump`, expected one of `move_to`, `line_to`, `cubic_to`, "
       "`quadratic_to`, `arc_to`, `close`"},
      {R"({"type": 3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum PathCommand"},
      {R"("move_to")",
       "invalid type: string \"move_to\", expected internally tagged enum PathCommand"},
      {R"(["move_to", 1])",
       "invalid length 1, expected struct variant PathCommand::MoveTo with 2 elements"},
      {R"(["line_to"])",
       "invalid length 0, expected struct variant PathCommand::LineTo with 2 elements"},
      {R"(["cubic_to", 1, 2, 3])",
       "invalid length 3, expected struct variant PathCommand::CubicTo with 6 elements"},
      {R"(["quadratic_to", 1])",
       "invalid length 1, expected struct variant PathCommand::QuadraticTo with 4 elements"},
      {R"(["arc_to", 1, 2, 3, true])",
       "invalid length 4, expected struct variant PathCommand::ArcTo with 7 elements"},
      {R"(["move_to", 1, 2, 3])", "invalid length 3, expected fewer elements in array"},
      {R"(["close", 1])", "invalid length 1, expected fewer elements in array"},
      {R"({"type": "move_to", "x": "1", "y": 2})", "invalid type: string \"1\", expected f32"},
      {R"(["arc_to", 1, 2, 3, 1, true, 4, 5])", "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
}

TEST(PathCommandJson, WritesObjectsWithTheTypeFirst) {
  const std::vector<PathCommand> commands = {C::MoveTo{1, 2.5f},
                                             C::ArcTo{1, 2, 0.1f, true, false, 3, 4}, C::Close{}};
  const std::string text = reader::write_text(commands);
  // The type key comes first, whole floats print with a fraction (1.0), and 0.1f prints as 0.1
  // rather than its widened double value.
  EXPECT_EQ(text, R"s([{"type":"move_to","x":1.0,"y":2.5},{"type":"arc_to","rx":1.0,"ry":2.0,)s"
                  R"s("x_axis_rotation":0.1,"large_arc":true,"sweep":false,"x":3.0,"y":4.0},)s"
                  R"s({"type":"close"}])s");
  // Reading the written text and writing it again reproduces it exactly.
  EXPECT_EQ(reader::write_text(read_commands(text)), text);
}

}  // namespace
}  // namespace orvel_core::curve_and_polygon_utils
