// Geometry of the shape layers: path commands turned into cubic subpaths and flattened into
// polylines, flat polygon coordinates cut into rings, and the margins a shape layer draws with.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "reader.hpp"

namespace orvel_core::render_traits {
struct MarginParams;
}  // namespace orvel_core::render_traits

namespace orvel_core::curve_and_polygon_utils {

// One drawing command in the manner of SVG path data; (x, y) is always the end point.
struct PathCommand {
  struct MoveTo {
    float x = 0.0f;
    float y = 0.0f;
  };
  struct LineTo {
    float x = 0.0f;
    float y = 0.0f;
  };
  struct CubicTo {
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 0.0f;
    float y2 = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
  };
  struct QuadraticTo {
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
  };
  struct ArcTo {
    float rx = 0.0f;
    float ry = 0.0f;
    float x_axis_rotation = 0.0f;  // degrees
    bool large_arc = false;
    bool sweep = false;
    float x = 0.0f;
    float y = 0.0f;
  };
  struct Close {};

  using Variant = std::variant<MoveTo, LineTo, CubicTo, QuadraticTo, ArcTo, Close>;
  Variant value;

  PathCommand(MoveTo v) : value(v) {}
  PathCommand(LineTo v) : value(v) {}
  PathCommand(CubicTo v) : value(v) {}
  PathCommand(QuadraticTo v) : value(v) {}
  PathCommand(ArcTo v) : value(v) {}
  PathCommand(Close v) : value(v) {}
};

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct PointF32 {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const PointF32&, const PointF32&) = default;
};

// A cubic Bézier segment; a straight line from a to b is (a, a, b, b).
struct CubicSegment {
  Point p0;
  Point p1;
  Point p2;
  Point p3;
};

using Subpath = std::vector<CubicSegment>;
using Polyline = std::vector<PointF32>;
using Ring = Polyline;  // closing edge implicit

// Left, top, right, bottom.
struct ResolvedMargins {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  friend bool operator==(const ResolvedMargins&, const ResolvedMargins&) = default;
};

// Each subpath holds at least one segment. Quadratics are degree-elevated; arcs become one
// cubic per quarter turn (or part of one).
std::vector<Subpath> commands_to_subpaths(const std::vector<PathCommand>& commands);

// Samples every segment at t = j / samples_per_segment (j = 1 .. n) after the first point,
// dropping points that coincide with the previous one.
Polyline flatten_subpath(const Subpath& subpath, uint32_t samples_per_segment);
// The same samples with none dropped (the points of a vector path).
Polyline sample_subpath(const Subpath& subpath, uint32_t samples_per_segment);
// Ends the request when flattening all of `subpaths` could make more points than one layer
// may hold.
void check_flattened_points(const std::vector<Subpath>& subpaths, uint32_t samples_per_segment);

// The points [start, end) of every ring. Offsets are checked: a negative, non-finite or
// decreasing offset, or one past the number of points, ends the request with a clear message.
// `Column` is a typed column with `len`, `get_f32` and `get_f64`.
template <typename Column>
std::vector<Ring> polygon_rings_from_flat(const Column& coordinates, const Column& offsets);

// The ring boundaries as point indices, checked as `polygon_rings_from_flat` checks them; empty
// when there are fewer than two offsets (no ring).
template <typename Column>
std::vector<uint64_t> ring_offsets(const Column& coordinates, const Column& offsets);

// The layer's margins when it has its own record, else the view's; absent sides are 0. The
// chosen record is used whole: the view does not fill sides the layer's record leaves out.
ResolvedMargins resolve_margins(const std::optional<render_traits::MarginParams>& layer_margins,
                                const std::optional<render_traits::MarginParams>& view_margins);

namespace detail {
// The point index an offset names; faults unless it is finite, not negative and at most
// `point_count`.
uint64_t checked_ring_offset(double offset, std::size_t index, uint64_t point_count);
[[noreturn]] void decreasing_ring_offsets(std::size_t index, uint64_t start, uint64_t end);
}  // namespace detail

template <typename Column>
std::vector<Ring> polygon_rings_from_flat(const Column& coordinates, const Column& offsets) {
  std::vector<Ring> rings;
  const uint64_t offset_count = offsets.len();
  if (offset_count < 2) return rings;
  const uint64_t point_count = coordinates.len() / 2;
  const float* floats = nullptr;
  if constexpr (requires { coordinates.template get_if<float>(); }) {
    if (const auto* values = coordinates.template get_if<float>()) floats = values->data();
  }
  rings.reserve(offset_count - 1);
  uint64_t start = detail::checked_ring_offset(offsets.get_f64(0), 0, point_count);
  for (uint64_t r = 0; r + 1 < offset_count; ++r) {
    const uint64_t end = detail::checked_ring_offset(offsets.get_f64(r + 1), r + 1, point_count);
    if (end < start) detail::decreasing_ring_offsets(r + 1, start, end);
    Ring ring;
    ring.reserve(end - start);
    if (floats != nullptr) {
      // Float32 coordinates are read in place (`end` is at most the point count).
      for (uint64_t k = start; k < end; ++k) ring.push_back({floats[2 * k], floats[2 * k + 1]});
    } else {
      for (uint64_t k = start; k < end; ++k) {
        ring.push_back({coordinates.get_f32(2 * k), coordinates.get_f32(2 * k + 1)});
      }
    }
    rings.push_back(std::move(ring));
    start = end;
  }
  return rings;
}

template <typename Column>
std::vector<uint64_t> ring_offsets(const Column& coordinates, const Column& offsets) {
  std::vector<uint64_t> bounds;
  const uint64_t offset_count = offsets.len();
  if (offset_count < 2) return bounds;
  const uint64_t point_count = coordinates.len() / 2;
  bounds.reserve(offset_count);
  bounds.push_back(detail::checked_ring_offset(offsets.get_f64(0), 0, point_count));
  for (uint64_t r = 1; r < offset_count; ++r) {
    const uint64_t end = detail::checked_ring_offset(offsets.get_f64(r), r, point_count);
    if (end < bounds.back()) detail::decreasing_ring_offsets(r, bounds.back(), end);
    bounds.push_back(end);
  }
  return bounds;
}

}  // namespace orvel_core::curve_and_polygon_utils

// Path commands are read from an object whose "type" names the command ("move_to", "line_to",
// "cubic_to", "quadratic_to", "arc_to", "close") and whose other keys are its fields, or from
// an array holding the type and then the fields in declaration order.
namespace orvel_core::reader {
template <>
struct Reader<curve_and_polygon_utils::PathCommand> {
  static curve_and_polygon_utils::PathCommand read(const json::Value& value);
  static json::Value write(const curve_and_polygon_utils::PathCommand& command);
};

// A list of commands; a packed list of records is read straight from its tables, with the same
// commands and the same failures as reading each record.
template <>
struct Reader<std::vector<curve_and_polygon_utils::PathCommand>> {
  static std::vector<curve_and_polygon_utils::PathCommand> read(const json::Value& value);
  static json::Value write(const std::vector<curve_and_polygon_utils::PathCommand>& commands);
};
}  // namespace orvel_core::reader
