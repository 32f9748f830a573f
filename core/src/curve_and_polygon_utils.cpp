/*
 * Turns path commands into one list of cubic Bézier segments per subpath, samples those segments
 * into f32 polylines under a point limit, picks layer or view margins, checks polygon ring
 * offsets, and reads and writes path commands as JSON. commands_to_subpaths walks the commands
 * with a current point and a subpath start point, turning lines, quadratics and elliptical arcs
 * into cubics so later stages see only one segment kind. The reader accepts a command either as an
 * object tagged by "type" or as an array whose first element is the type. For packed record lists
 * it first tries a per-list table of key meanings, and falls back to record-by-record reading when
 * that table cannot decide.
 */
#include "curve_and_polygon_utils.hpp"

#include <algorithm>
#include <bit>
#include <numbers>
#include <string>
#include <type_traits>
#include <utility>

#include "fault.hpp"
#include "json.hpp"
#include "render_traits.hpp"

namespace orvel_core::curve_and_polygon_utils {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Radii below this draw the arc as a straight line, as SVG renderers do.
constexpr double kStraightArcRadius = 1e-5;

// Only radii enlarged by many orders of magnitude reach this many segments per arc; the bound
// keeps absurd input from allocating without limit.
constexpr double kMaxArcSegments = 4096.0;

// A flattened subpath larger than this is refused rather than allocated.
constexpr uint64_t kMaxFlattenedPoints = uint64_t{1} << 24;

// Componentwise f64 arithmetic on points, used by the arc and quadratic conversions.
Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point operator*(Point a, double s) { return {a.x * s, a.y * s}; }

// Input coordinates are f32; all geometry works in f64 and only sample narrows back.
Point widen(float x, float y) { return {static_cast<double>(x), static_cast<double>(y)}; }

// A line as a cubic whose control points sit on its end points, so it still evaluates as a
// straight line.
CubicSegment line_segment(Point a, Point b) { return {a, a, b, b}; }

// An elliptical arc in centre form.
struct CentreArc {
  // The centre, the radii after any enlargement, the x-axis rotation as cosine and sine, and the
  // start angle and signed sweep in radians; a negative sweep runs toward decreasing angles.
  Point centre;
  double rx;
  double ry;
  double cos_phi;
  double sin_phi;
  double start_angle;
  double sweep_angle;

  // The point at parameter theta: the axis-aligned ellipse point (rx cos, ry sin), rotated by phi
  // and moved to the centre.
  Point at(double theta) const {
    const double ex = rx * std::cos(theta);
    const double ey = ry * std::sin(theta);
    return {centre.x + cos_phi * ex - sin_phi * ey, centre.y + sin_phi * ex + cos_phi * ey};
  }
  // Tangent of at() with respect to theta; it is rotated but not translated, and gives the
  // directions of the cubic control arms.
  Point derivative(double theta) const {
    const double dx = -rx * std::sin(theta);
    const double dy = ry * std::cos(theta);
    return {cos_phi * dx - sin_phi * dy, sin_phi * dx + cos_phi * dy};
  }
};

// Endpoint to centre conversion of the SVG elliptical-arc implementation notes.
CentreArc to_centre_form(Point from, Point to, const PathCommand::ArcTo& arc) {
  // The signs of the radii are dropped.
  double rx = std::abs(static_cast<double>(arc.rx));
  double ry = std::abs(static_cast<double>(arc.ry));
  // Degrees are converted to radians and reduced modulo one turn; fmod keeps the sign of the
  // input.
  const double phi = std::fmod(static_cast<double>(arc.x_axis_rotation) * kPi / 180.0, kTwoPi);
  const double cos_phi = std::cos(phi);
  const double sin_phi = std::sin(phi);

  // Half the chord, rotated by -phi into the ellipse's own axes.
  const double hx = (from.x - to.x) * 0.5;
  const double hy = (from.y - to.y) * 0.5;
  const double x1 = cos_phi * hx + sin_phi * hy;
  const double y1 = -sin_phi * hx + cos_phi * hy;

  // Radii too small to reach the end point are scaled up until they just do.
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  // Example: rx = ry = 1 from (0, 0) to (4, 0) gives x1 = -2, y1 = 0 and lambda = 4. The radii
  // grow by 2 to 2, so the end points become opposite ends of a diameter.
  if (lambda > 1.0) {
    const double grow = std::sqrt(lambda);
    rx *= grow;
    ry *= grow;
  }

  const double rx2 = rx * rx;
  const double ry2 = ry * ry;
  // After enlargement num is zero in exact arithmetic; the max with 0 absorbs a small negative
  // rounding result. den is positive because append_arc already sent equal end points to a
  // straight line.
  const double num = rx2 * ry2 - rx2 * y1 * y1 - ry2 * x1 * x1;
  const double den = rx2 * y1 * y1 + ry2 * x1 * x1;
  double coef = std::sqrt(std::max(0.0, num / den));
  // There are two candidate centres; equal large-arc and sweep flags take the opposite root.
  if (arc.large_arc == arc.sweep) coef = -coef;
  const double cx1 = coef * rx * y1 / ry;
  const double cy1 = -coef * ry * x1 / rx;

  const Point centre{cos_phi * cx1 - sin_phi * cy1 + (from.x + to.x) * 0.5,
                     sin_phi * cx1 + cos_phi * cy1 + (from.y + to.y) * 0.5};

  // The start and end points as seen from the centre, scaled to the unit circle; their angles give
  // the start angle and the sweep.
  const double ux = (x1 - cx1) / rx;
  const double uy = (y1 - cy1) / ry;
  const double vx = (-x1 - cx1) / rx;
  const double vy = (-y1 - cy1) / ry;
  const double start_angle = std::atan2(uy, ux);
  // The fmod keeps the difference inside (-2π, 2π), and the sweep flag then forces its sign.
  // Example: a difference of -π/2 with sweep set becomes 3π/2.
  double sweep_angle = std::fmod(std::atan2(vy, vx) - start_angle, kTwoPi);
  if (arc.sweep && sweep_angle < 0.0) {
    sweep_angle += kTwoPi;
  } else if (!arc.sweep && sweep_angle > 0.0) {
    sweep_angle -= kTwoPi;
  }
  return {centre, rx, ry, cos_phi, sin_phi, start_angle, sweep_angle};
}

void append_arc(Subpath& subpath, Point current, const PathCommand::ArcTo& arc) {
  const Point end = widen(arc.x, arc.y);
  // Tiny radii are tested on the given f32 values, before any enlargement. An arc that ends where
  // it starts becomes a zero-length line segment rather than nothing.
  if (std::abs(arc.rx) <= kStraightArcRadius || std::abs(arc.ry) <= kStraightArcRadius ||
      (current.x == end.x && current.y == end.y)) {
    subpath.push_back(line_segment(current, end));
    return;
  }
  const CentreArc centre_arc = to_centre_form(current, end, arc);

  const double rx = static_cast<double>(arc.rx);
  const double ry = static_cast<double>(arc.ry);
  // The tolerance comes from the given radii, not the enlarged ones, with a floor of 1e-9.
  const double tolerance = std::max(std::sqrt(rx * rx + ry * ry) * 0.001, 1e-9);
  const double scaled = std::max(centre_arc.rx, centre_arc.ry) / tolerance;
  // With equal, unenlarged radii, scaled ≈ 707 and (1.1163·707)^(1/6) ≈ 3.04, so the floor
  // applies; a half turn then takes ceil(2.0) = 2 segments. Only radii enlarged about five times
  // or more raise the count. The floor sits just under 4, so a quarter turn whose computed sweep
  // rounds slightly above π/2 still gives one segment.
  const double per_turn = std::max(std::pow(1.1163 * scaled, 1.0 / 6.0), 3.999999);
  const double count = std::ceil(per_turn * std::abs(centre_arc.sweep_angle) / kTwoPi);
  // NaN coordinates or a vanishing sweep leave nothing to subdivide.
  if (!(count >= 1.0)) {
    subpath.push_back(line_segment(current, end));
    return;
  }
  // count is at least 1 here, so n lies between 1 and kMaxArcSegments.
  const auto n = static_cast<uint32_t>(std::min(count, kMaxArcSegments));

  const double step = centre_arc.sweep_angle / n;
  // Each arc piece becomes a cubic with control arms of 4/3·tan(step/4) along the tangents. The
  // arm is negated for a negative sweep, because derivative points toward increasing theta.
  double arm = 4.0 / 3.0 * std::tan(std::abs(step) / 4.0);
  if (centre_arc.sweep_angle < 0.0) arm = -arm;
  // The first piece starts at `current` itself and each later one at the previous computed end, so
  // consecutive segments share end points exactly. The last end is at(start + sweep), which can
  // differ from the requested end by rounding.
  Point p = current;
  for (uint32_t i = 0; i < n; ++i) {
    const double a = centre_arc.start_angle + i * step;
    const double b = a + step;
    const Point eb = centre_arc.at(b);
    subpath.push_back(
        {p, p + centre_arc.derivative(a) * arm, eb - centre_arc.derivative(b) * arm, eb});
    p = eb;
  }
}

}  // namespace

// Subpaths are split at each MoveTo. A subpath with no segments, such as a MoveTo followed by
// another MoveTo, is not emitted.
std::vector<Subpath> commands_to_subpaths(const std::vector<PathCommand>& commands) {
  std::vector<Subpath> path;
  Subpath subpath;
  Point current;
  Point start;

  // Room for the segments that the drawing commands up to the next move add at the least, so
  // that a long subpath is not regrown (and copied) as it fills; never more than it will hold.
  const auto reserve_to_next_move = [&](std::size_t from) {
    // Example: for Line, Close, Line, Move after `from`, drawn is 2. Arcs may add more segments
    // than this reserves.
    std::size_t drawn = 0;
    for (std::size_t i = from; i < commands.size(); ++i) {
      const auto& value = commands[i].value;
      if (std::holds_alternative<PathCommand::MoveTo>(value)) break;
      if (!std::holds_alternative<PathCommand::Close>(value)) ++drawn;
    }
    subpath.reserve(subpath.size() + drawn);
  };
  // Commands before the first MoveTo draw into the first subpath.
  reserve_to_next_move(0);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const PathCommand& command = commands[i];
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, PathCommand::MoveTo>) {
            // The exchange moves the finished subpath into `path` and leaves `subpath` empty for
            // the new one.
            if (!subpath.empty()) path.push_back(std::exchange(subpath, {}));
            reserve_to_next_move(i + 1);
            // A MoveTo sets both the current point and the point Close returns to.
            current = start = widen(c.x, c.y);
          } else if constexpr (std::is_same_v<C, PathCommand::LineTo>) {
            const Point end = widen(c.x, c.y);
            subpath.push_back(line_segment(current, end));
            current = end;
          } else if constexpr (std::is_same_v<C, PathCommand::CubicTo>) {
            const Point end = widen(c.x, c.y);
            subpath.push_back({current, widen(c.x1, c.y1), widen(c.x2, c.y2), end});
            current = end;
          } else if constexpr (std::is_same_v<C, PathCommand::QuadraticTo>) {
            const Point end = widen(c.x, c.y);
            const Point q = widen(c.x1, c.y1);
            // Degree elevation: each cubic control point lies two thirds of the way from an end
            // point to the quadratic control point, which traces the same curve.
            subpath.push_back({current, current + (q - current) * (2.0 / 3.0),
                               end + (q - end) * (2.0 / 3.0), end});
            current = end;
          } else if constexpr (std::is_same_v<C, PathCommand::ArcTo>) {
            append_arc(subpath, current, c);
            // The current point becomes the requested end, not the last computed arc point.
            current = widen(c.x, c.y);
          } else {
            // Close keeps the subpath open for later commands, which continue from its start.
            if (current.x != start.x || current.y != start.y) {
              subpath.push_back(line_segment(current, start));
            }
            current = start;
          }
        },
        command.value);
  }
  // The trailing subpath is kept only if it has segments.
  if (!subpath.empty()) path.push_back(std::move(subpath));
  return path;
}

namespace {

void check_subpath_points(const Subpath& subpath, uint32_t samples_per_segment) {
  // This is the point count sample produces before dropping repeats: one per sample per segment
  // plus the start. Example: 1000 segments at 16 samples give 16001.
  const uint64_t most = uint64_t{samples_per_segment} * subpath.size() + 1;
  if (most > kMaxFlattenedPoints) {
    fault("Cannot flatten a curve of " + std::to_string(subpath.size()) + " segments with " +
          std::to_string(samples_per_segment) + " samples per segment: more than " +
          std::to_string(kMaxFlattenedPoints) + " points");
  }
}

// The start point, then every segment at t = j / n, j = 1 .. n, in f64 narrowed to f32;
// `drop_repeats` leaves out a point within 1e-9 of the last one kept on both axes.
Polyline sample(const Subpath& subpath, uint32_t samples_per_segment, bool drop_repeats) {
  Polyline points;
  // An empty subpath gives no points and is not checked. A sample count of 0 gives only the start
  // point.
  if (subpath.empty()) return points;
  check_subpath_points(subpath, samples_per_segment);
  points.reserve(uint64_t{samples_per_segment} * subpath.size() + 1);
  const Point first = subpath.front().p0;
  points.push_back({static_cast<float>(first.x), static_cast<float>(first.y)});
  const double n = samples_per_segment;
  // The sample at t = 1 is a segment's end, which is the next segment's start, so no point is
  // taken at t = 0 after the first.
  for (const CubicSegment& s : subpath) {
    for (uint32_t j = 1; j <= samples_per_segment; ++j) {
      const double t = j / n;
      const double mt = 1.0 - t;
      const auto bezier = [&](double p0, double p1, double p2, double p3) {
        // Bernstein form of the cubic, evaluated in nested order.
        return mt * mt * mt * p0 + t * (3.0 * mt * mt * p1 + t * (3.0 * mt * p2 + t * p3));
      };
      const PointF32 p{static_cast<float>(bezier(s.p0.x, s.p1.x, s.p2.x, s.p3.x)),
                       static_cast<float>(bezier(s.p0.y, s.p1.y, s.p2.y, s.p3.y))};
      const PointF32& last = points.back();
      // The comparison runs on the narrowed f32 values. From a magnitude of about 0.02 the f32
      // spacing exceeds 1e-9, so there only exactly equal values are dropped. NaN points always
      // compare unequal and are kept.
      if (drop_repeats && std::abs(p.x - last.x) < 1e-9f && std::abs(p.y - last.y) < 1e-9f) {
        continue;
      }
      points.push_back(p);
    }
  }
  return points;
}

}  // namespace

// Drops repeated points, so the result can be shorter than samples·segments + 1.
Polyline flatten_subpath(const Subpath& subpath, uint32_t samples_per_segment) {
  return sample(subpath, samples_per_segment, true);
}

// Keeps every sample, so a non-empty subpath always gives exactly samples·segments + 1 points.
Polyline sample_subpath(const Subpath& subpath, uint32_t samples_per_segment) {
  return sample(subpath, samples_per_segment, false);
}

// Each subpath is checked alone, then the sum over all of them. Example: 3 subpaths of 10 segments
// at 8 samples give a total of 3·81 = 243.
void check_flattened_points(const std::vector<Subpath>& subpaths, uint32_t samples_per_segment) {
  uint64_t total = 0;
  uint64_t segments = 0;
  for (const Subpath& subpath : subpaths) {
    check_subpath_points(subpath, samples_per_segment);
    segments += subpath.size();
    total += uint64_t{samples_per_segment} * subpath.size() + 1;
  }
  if (total > kMaxFlattenedPoints) {
    fault("Cannot flatten a path of " + std::to_string(subpaths.size()) + " subpaths and " +
          std::to_string(segments) + " segments with " + std::to_string(samples_per_segment) +
          " samples per segment: more than " + std::to_string(kMaxFlattenedPoints) + " points");
  }
}

ResolvedMargins resolve_margins(const std::optional<render_traits::MarginParams>& layer_margins,
                                const std::optional<render_traits::MarginParams>& view_margins) {
  // Layer margins, when present, replace the view's as a whole: a side the layer leaves unset
  // becomes 0, not the view's value. With neither, a default ResolvedMargins is returned.
  const std::optional<render_traits::MarginParams>& chosen =
      layer_margins ? layer_margins : view_margins;
  if (!chosen) return {};
  const auto side = [](const std::optional<float>& value) {
    return value ? static_cast<double>(*value) : 0.0;
  };
  // The sides are returned in the order left, top, right, bottom.
  return {side(chosen->margin_left), side(chosen->margin_top), side(chosen->margin_right),
          side(chosen->margin_bottom)};
}

namespace detail {

// The offset may equal point_count, which makes it an end offset. Because of the trunc, 10.7 with
// 10 points passes and converts to 10, and -0.0 gives 0. NaN, infinity and negative offsets fail.
uint64_t checked_ring_offset(double offset, std::size_t index, uint64_t point_count) {
  // Compared as doubles before converting, so no offset can wrap or overflow the count.
  if (!(offset >= 0.0) || !(std::trunc(offset) <= static_cast<double>(point_count))) {
    const std::string text = std::isnan(offset) ? "NaN" : json::format_shortest(offset);
    fault("Polygon ring offset " + text + " at index " + std::to_string(index) +
          " is outside the " + std::to_string(point_count) + " points of the coordinates");
  }
  return static_cast<uint64_t>(offset);
}

// Reports an offset that is smaller than the one before it.
void decreasing_ring_offsets(std::size_t index, uint64_t start, uint64_t end) {
  fault("Polygon ring offsets must not decrease: offset " + std::to_string(end) + " at index " +
        std::to_string(index) + " follows " + std::to_string(start));
}

}  // namespace detail
}  // namespace orvel_core::curve_and_polygon_utils

namespace orvel_core::reader {

namespace {

using curve_and_polygon_utils::PathCommand;

// Field tables of the command variants, in declaration order.
template <typename V>
struct CommandFields;
// Each table pairs a JSON key with a member pointer. Its order sets both the element order of the
// array form and the key order of written objects.
template <>
struct CommandFields<PathCommand::MoveTo> {
  using T = PathCommand::MoveTo;
  static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y));
};
template <>
struct CommandFields<PathCommand::LineTo> {
  using T = PathCommand::LineTo;
  static constexpr auto fields = std::make_tuple(field("x", &T::x), field("y", &T::y));
};
template <>
struct CommandFields<PathCommand::CubicTo> {
  using T = PathCommand::CubicTo;
  static constexpr auto fields =
      std::make_tuple(field("x1", &T::x1), field("y1", &T::y1), field("x2", &T::x2),
                      field("y2", &T::y2), field("x", &T::x), field("y", &T::y));
};
template <>
struct CommandFields<PathCommand::QuadraticTo> {
  using T = PathCommand::QuadraticTo;
  static constexpr auto fields = std::make_tuple(field("x1", &T::x1), field("y1", &T::y1),
                                                 field("x", &T::x), field("y", &T::y));
};
template <>
struct CommandFields<PathCommand::ArcTo> {
  using T = PathCommand::ArcTo;
  static constexpr auto fields = std::make_tuple(
      field("rx", &T::rx), field("ry", &T::ry), field("x_axis_rotation", &T::x_axis_rotation),
      field("large_arc", &T::large_arc), field("sweep", &T::sweep), field("x", &T::x),
      field("y", &T::y));
};

// write indexes these names by variant index, and the readers index the packed tables by the same
// number, so the order follows the variant's alternatives.
constexpr std::array<std::string_view, 6> kTypeNames = {"move_to",      "line_to", "cubic_to",
                                                        "quadratic_to", "arc_to",  "close"};
// Variant names, used only in the length message of the array form.
constexpr std::array<std::string_view, 6> kVariantNames = {"MoveTo",      "LineTo", "CubicTo",
                                                           "QuadraticTo", "ArcTo",  "Close"};

// Returns the index of the type name; a non-string or an unknown name ends the read.
std::size_t command_index(const json::Value& type) {
  if (!type.is_string()) invalid_type(type, "variant identifier");
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == type.as_string()) return i;
  }
  unknown_variant(type.as_string(), kTypeNames.data(), kTypeNames.size());
}

// `fields` is the object (its "type" member is skipped as an unknown key) or the array of the
// fields that follow the type.
template <std::size_t I = 0>
PathCommand read_variant(std::size_t index, const json::Value& fields) {
  using V = std::variant_alternative_t<I, PathCommand::Variant>;
  // The recursion over alternatives turns the run-time index into the compile-time type V.
  if (index != I) {
    if constexpr (I + 1 < std::variant_size_v<PathCommand::Variant>) {
      return read_variant<I + 1>(index, fields);
    } else {
      fault("path command index out of range");
    }
  } else if constexpr (std::is_same_v<V, PathCommand::Close>) {
    // Close takes no fields: an empty array is accepted, and an object's other keys are not
    // checked.
    if (fields.is_array() && fields.array_size() > 0) {
      invalid_length(fields.array_size(), "fewer elements in array");
    }
    return PathCommand::Close{};
  } else {
    V out{};
    constexpr std::size_t n = std::tuple_size_v<decltype(CommandFields<V>::fields)>;
    if (fields.is_object()) {
      // `seen` catches duplicate keys during the loop and missing ones after it; keys that match
      // no field, "type" among them, are ignored.
      std::array<bool, n> seen{};
      for (const auto& [key, item] : fields.as_object()) {
        detail::for_each_field(CommandFields<V>::fields, [&](const auto& f, std::size_t i) {
          if (f.name != key) return;
          if (seen[i]) duplicate_field(f.name);
          seen[i] = true;
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          out.*(f.member) = Reader<M>::read(item);
        });
      }
      detail::for_each_field(CommandFields<V>::fields, [&](const auto& f, std::size_t i) {
        if (!seen[i]) missing_field(f.name);
      });
      return out;
    }
    const std::size_t len = fields.array_size();
    // In the array form fields are taken by position. Example: ["line_to", 1] leaves one element
    // for two fields and fails at index 1. Extra elements fail only after all fields are read.
    detail::for_each_field(CommandFields<V>::fields, [&](const auto& f, std::size_t i) {
      if (i >= len) {
        invalid_length(i, "struct variant PathCommand::" + std::string(kVariantNames[I]) +
                              " with " + std::to_string(n) + " elements");
      }
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      out.*(f.member) = Reader<M>::read(fields.at(i));
    });
    if (len > n) invalid_length(len, "fewer elements in array");
    return out;
  }
}

// ---- Packed lists of records ----

using Packed = json::PackedRecords;

// What the keys and string values of a packed list mean to the commands, worked out once per
// list rather than once per record.
struct PackedMeanings {
  // Per key index, whether that key is "type".
  std::vector<bool> is_type_key;
  std::vector<int8_t> command_of_string;  // index into kTypeNames, or -1
  // Per command: the field (in declaration order) a key sets, or -1 for a key it ignores.
  std::array<std::vector<int8_t>, kTypeNames.size()> field_of_key;
};

template <std::size_t I>
void find_fields(const Packed& r, PackedMeanings& meanings) {
  using V = std::variant_alternative_t<I, PathCommand::Variant>;
  // Every key starts out ignored, so the table for Close stays all -1.
  auto& fields = meanings.field_of_key[I];
  fields.assign(r.keys.size(), -1);
  if constexpr (!std::is_same_v<V, PathCommand::Close>) {
    for (std::size_t k = 0; k < r.keys.size(); ++k) {
      detail::for_each_field(CommandFields<V>::fields, [&](const auto& f, std::size_t i) {
        // int8_t is enough, since the widest command, ArcTo, has 7 fields.
        if (f.name == r.keys[k]) fields[k] = static_cast<int8_t>(i);
      });
    }
  }
}

template <std::size_t... I>
PackedMeanings meanings_of(const Packed& r, std::index_sequence<I...>) {
  PackedMeanings meanings;
  meanings.is_type_key.resize(r.keys.size());
  for (std::size_t k = 0; k < r.keys.size(); ++k) meanings.is_type_key[k] = r.keys[k] == "type";
  meanings.command_of_string.assign(r.strings.size(), -1);
  // Strings that name no command stay -1; the names are distinct, so at most one matches.
  for (std::size_t s = 0; s < r.strings.size(); ++s) {
    for (std::size_t c = 0; c < kTypeNames.size(); ++c) {
      if (kTypeNames[c] == r.strings[s]) meanings.command_of_string[s] = static_cast<int8_t>(c);
    }
  }
  (find_fields<I>(r, meanings), ...);
  return meanings;
}

// A float field from a number member, as Reader<float> reads its value; none otherwise.
std::optional<float> packed_float(const Packed::Member& m) {
  switch (m.kind) {
    case Packed::Kind::Int:
      // Integers go through double before float, so they are rounded twice, as a number read as
      // f64 and then narrowed would be.
      return static_cast<float>(static_cast<double>(std::bit_cast<int64_t>(m.bits)));
    case Packed::Kind::UInt:
      return static_cast<float>(static_cast<double>(m.bits));
    case Packed::Kind::Float:
      return static_cast<float>(std::bit_cast<double>(m.bits));
    // Strings, booleans and other kinds give none; the record then falls back to the object
    // reader, which reports the error.
    default:
      return std::nullopt;
  }
}

// The fields of command I from the members [begin, end) of one record; none for anything the
// record-by-record reading would fail on (or when unsure), which then reads it.
template <std::size_t I>
std::optional<PathCommand> packed_fields(const Packed& r, uint32_t begin, uint32_t end,
                                         const std::vector<int8_t>& field_of_key) {
  using V = std::variant_alternative_t<I, PathCommand::Variant>;
  if constexpr (std::is_same_v<V, PathCommand::Close>) {
    // Close from a packed record ignores any other members, as the object form does.
    return PathCommand::Close{};
  } else {
    constexpr std::size_t n = std::tuple_size_v<decltype(CommandFields<V>::fields)>;
    std::array<const Packed::Member*, n> found{};
    // `found` holds one member per field; a second member for the same field gives up so the
    // object reader reports the duplicate.
    for (uint32_t m = begin; m < end; ++m) {
      const int8_t field = field_of_key[r.members[m].key];
      if (field < 0) continue;
      if (found[field] != nullptr) return std::nullopt;  // a duplicate
      found[field] = &r.members[m];
    }
    V out{};
    bool read = true;
    detail::for_each_field(CommandFields<V>::fields, [&](const auto& f, std::size_t i) {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      const Packed::Member* m = found[i];
      if (m == nullptr) {
        read = false;
      } else if constexpr (std::is_same_v<M, bool>) {
        if (m->kind == Packed::Kind::Bool) {
          out.*(f.member) = m->bits != 0;
        } else {
          read = false;
        }
      } else if (const auto v = packed_float(*m)) {
        out.*(f.member) = *v;
      } else {
        read = false;
      }
    });
    // A missing or mismatched field returns none here instead of ending the read.
    if (!read) return std::nullopt;
    return PathCommand(out);
  }
}

using PackedFieldsReader = std::optional<PathCommand> (*)(const Packed&, uint32_t, uint32_t,
                                                          const std::vector<int8_t>&);

template <std::size_t... I>
constexpr std::array<PackedFieldsReader, sizeof...(I)> packed_fields_readers(
    std::index_sequence<I...>) {
  // One packed_fields instantiation per command, in variant order, so a run-time command index
  // selects the matching compile-time reader.
  return {&packed_fields<I>...};
}

constexpr auto kPackedFieldsReaders =
    packed_fields_readers(std::make_index_sequence<kTypeNames.size()>());

// Record `index` of a packed list as a command; none when it must be read as an object.
std::optional<PathCommand> packed_command(const Packed& r, std::size_t index,
                                          const PackedMeanings& meanings) {
  // `starts` has one more entry than there are records; members [starts[i], starts[i + 1]) belong
  // to record i.
  const uint32_t begin = r.starts[index];
  const uint32_t end = r.starts[index + 1];
  int command = -1;
  bool typed = false;
  for (uint32_t m = begin; m < end; ++m) {
    const Packed::Member& member = r.members[m];
    if (!meanings.is_type_key[member.key]) continue;
    // A repeated "type" or a non-string type goes to the object reader, which reports it.
    if (typed || member.kind != Packed::Kind::String) return std::nullopt;
    typed = true;
    // For a String member, bits is an index into r.strings.
    command = meanings.command_of_string[member.bits];
  }
  // With no "type" member, or one naming no command, the record falls back to the object reader.
  if (command < 0) return std::nullopt;
  return kPackedFieldsReaders[command](r, begin, end, meanings.field_of_key[command]);
}

}  // namespace

// Handles three input shapes. Packed records take the table path, falling back record by record;
// other packed arrays are read element by element through at(); plain arrays are iterated.
std::vector<PathCommand> Reader<std::vector<PathCommand>>::read(const json::Value& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  const std::size_t n = value.array_size();
  std::vector<PathCommand> out;
  out.reserve(n);
  if (value.is_packed_records()) {
    const Packed& r = value.as_packed_records();
    // The key and string meanings are worked out once for the whole list.
    const PackedMeanings meanings = meanings_of(r, std::make_index_sequence<kTypeNames.size()>());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto command = packed_command(r, i, meanings)) {
        out.push_back(*command);
      } else {
        // The fallback reads the record as a json::Value, so its errors match those of the
        // unpacked path.
        out.push_back(Reader<PathCommand>::read(r.element(i)));
      }
    }
  } else if (value.is_packed()) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(Reader<PathCommand>::read(value.at(i)));
  } else {
    for (const auto& item : value.as_array()) out.push_back(Reader<PathCommand>::read(item));
  }
  return out;
}

json::Value Reader<std::vector<PathCommand>>::write(const std::vector<PathCommand>& commands) {
  json::Array out;
  out.reserve(commands.size());
  for (const auto& command : commands) out.push_back(Reader<PathCommand>::write(command));
  return json::Value(std::move(out));
}

// In the object form, "type" may appear once, anywhere among the keys. The whole object is then
// handed on, where "type" matches no field and is ignored.
PathCommand Reader<PathCommand>::read(const json::Value& value) {
  if (value.is_object()) {
    const json::Value* type = nullptr;
    for (const auto& [key, item] : value.as_object()) {
      if (key != "type") continue;
      if (type) duplicate_field("type");
      type = &item;
    }
    if (!type) missing_field("type");
    return read_variant(command_index(*type), value);
  }
  if (value.is_array()) {
    const std::size_t len = value.array_size();
    // An empty array has no type to read.
    if (len == 0) missing_field("type");
    const std::size_t index = command_index(value.at(0));
    // The elements after the type are copied into a new array, so read_variant sees only the
    // fields, starting at index 0.
    json::Array rest;
    rest.reserve(len - 1);
    for (std::size_t i = 1; i < len; ++i) rest.push_back(value.at(i));
    return read_variant(index, json::Value(std::move(rest)));
  }
  invalid_type(value, "internally tagged enum PathCommand");
}

json::Value Reader<PathCommand>::write(const PathCommand& command) {
  json::Object out;
  // The object form is always written, with "type" first and then the fields in table order; Close
  // writes only its type.
  out.emplace_back("type", json::Value(std::string(kTypeNames[command.value.index()])));
  std::visit(
      [&](const auto& c) {
        using V = std::decay_t<decltype(c)>;
        if constexpr (!std::is_same_v<V, PathCommand::Close>) {
          detail::for_each_field(CommandFields<V>::fields, [&](const auto& f, std::size_t) {
            using M = std::remove_cvref_t<decltype(c.*(f.member))>;
            out.emplace_back(std::string(f.name), Reader<M>::write(c.*(f.member)));
          });
        }
      },
      command.value);
  return json::Value(std::move(out));
}

}  // namespace orvel_core::reader
