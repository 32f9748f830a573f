/*
 * These tests run ear_clip on simple, repeated, collinear, degenerate and non-finite rings. Each
 * ear_clip result is first checked against index bounds that hold for any input. For rings that
 * are well behaved, the result must also tile the ring exactly. Two helpers check this in double
 * precision: a shoelace area sum and an even-odd point-in-polygon test. A bounds failure stops the
 * test before the cover check indexes the ring with a bad index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "triangulation.hpp"

namespace tri = orvel_core::triangulation;
using orvel_core::curve_and_polygon_utils::PointF32;

namespace {

using Ring = std::vector<PointF32>;

// Shoelace sum over consecutive edge pairs, with j trailing i so the last point wraps to the
// first. The absolute value makes orientation irrelevant, so the 10 by 10 square gives 100 either
// way.
double ring_area(const Ring& r) {
  double s = 0.0;
  for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
    s += double{r[j].x} * r[i].y - double{r[i].x} * r[j].y;
  }
  return std::abs(s) / 2.0;
}

// Even-odd rule: each edge crossing a rightward ray from (x, y) flips inside. The straddle test
// skips horizontal edges, so the division never has a zero denominator.
bool contains(const Ring& r, double x, double y) {
  bool inside = false;
  for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
    if ((r[i].y > y) != (r[j].y > y) &&
        x < (r[j].x - r[i].x) * (y - r[i].y) / (double{r[j].y} - r[i].y) + r[i].x) {
      inside = !inside;
    }
  }
  return inside;
}

// Concave star: 2k points alternating between two radii.
Ring star(std::size_t points, bool clockwise = false) {
  Ring r;
  for (std::size_t i = 0; i < points; ++i) {
    const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(points);
    // Even indices sit on the outer radius and odd indices on the inner one, which makes every
    // inner point a reflex vertex.
    const double radius = i % 2 == 0 ? 100.0 : 60.0;
    r.push_back(
        {static_cast<float>(radius * std::cos(a)), static_cast<float>(radius * std::sin(a))});
  }
  // Reversing the point order flips the winding to clockwise without moving any point.
  if (clockwise) std::reverse(r.begin(), r.end());
  return r;
}

// Bounds every result must keep, whatever the input.
void expect_well_formed(const Ring& r, const std::vector<uint32_t>& t) {
  // Triangles come as flat index triples.
  ASSERT_EQ(t.size() % 3, 0u);
  // With fewer than three points no triangle exists, so the result must be empty.
  if (r.size() < 3) {
    EXPECT_TRUE(t.empty());
    return;
  }
  // A ring of n points has at most n - 2 triangles; a square's 4 points allow 2.
  EXPECT_LE(t.size() / 3, r.size() - 2);
  // ASSERT ends the check at the first index past the ring, before any later code uses it as an
  // index.
  for (uint32_t i : t) ASSERT_LT(i, r.size());
}

// The triangles tile the ring: their areas add up to its area and each lies inside it.
void expect_exact_cover(const Ring& r, const std::vector<uint32_t>& t) {
  double total = 0.0;
  for (std::size_t k = 0; k < t.size(); k += 3) {
    const PointF32 a = r[t[k]], b = r[t[k + 1]], c = r[t[k + 2]];
    // Half the absolute cross product of two edges gives each triangle's area.
    total += std::abs((double{b.x} - a.x) * (double{c.y} - a.y) -
                      (double{b.y} - a.y) * (double{c.x} - a.x)) /
             2.0;
    // The centroid test catches triangles laid over a notch of a concave ring.
    EXPECT_TRUE(contains(r, (double{a.x} + b.x + c.x) / 3.0, (double{a.y} + b.y + c.y) / 3.0))
        << "triangle " << k / 3 << " lies outside the ring";
  }
  // The tolerance scales with the ring's area, so large stars are held to the same relative error
  // as small squares.
  EXPECT_NEAR(total, ring_area(r), 1e-6 * ring_area(r));
}

}  // namespace

TEST(EarClip, SimpleRingsGiveNMinusTwoTrianglesCoveringThem) {
  const Ring square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring l_shape{{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}};
  Ring square_cw(square.rbegin(), square.rend());
  Ring l_cw(l_shape.rbegin(), l_shape.rend());
  const std::vector<std::pair<std::string, Ring>> cases = {
      {"triangle", {{0, 0}, {1, 0}, {0, 1}}},
      {"square", square},
      {"square clockwise", square_cw},
      {"L shape", l_shape},
      {"L shape clockwise", l_cw},
      {"star 10", star(10)},
      {"star 40 clockwise", star(40, true)},
      // Above the size where a z-order index finds the points near an ear.
      {"star 1000", star(1000)},
      {"star 5000 clockwise", star(5000, true)},
  };
  for (const auto& [name, ring] : cases) {
    SCOPED_TRACE(name);
    const auto t = tri::ear_clip(ring);
    expect_well_formed(ring, t);
    // For a simple ring, both windings must give exactly n - 2 triangles.
    EXPECT_EQ(t.size() / 3, ring.size() - 2);
    expect_exact_cover(ring, t);
  }
}

// The triangle count is not checked here, only bounds and cover, since repeated or collinear
// points may be skipped.
TEST(EarClip, RepeatedAndCollinearPointsStillCover) {
  const std::vector<std::pair<std::string, Ring>> cases = {
      {"midpoints", {{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5}}},
      {"repeats", {{0, 0}, {0, 0}, {10, 0}, {10, 10}, {10, 10}, {0, 10}}},
      {"closing repeat", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
      {"notch on a straight run",
       {{0, 0}, {10, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 5}, {10, 10}, {0, 10}}},
  };
  for (const auto& [name, ring] : cases) {
    SCOPED_TRACE(name);
    const auto t = tri::ear_clip(ring);
    expect_well_formed(ring, t);
    expect_exact_cover(ring, t);
  }
}

// Only bounds are required for every ring. The third field also demands no triangles for rings
// with no area or with non-finite coordinates.
TEST(EarClip, DegenerateAndHostileRingsEndWithinBounds) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  // A fixed seed makes the random rings the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
  Ring random_small, random_large;
  for (int i = 0; i < 12; ++i) random_small.push_back({coord(rng), coord(rng)});
  for (int i = 0; i < 500; ++i) random_large.push_back({coord(rng), coord(rng)});
  const std::vector<std::tuple<std::string, Ring, bool>> cases = {
      // name, ring, no triangles expected
      {"empty", {}, true},
      {"two points", {{0, 0}, {1, 1}}, true},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, true},
      {"one point repeated", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true},
      {"NaN", {{0, 0}, {1, 0}, {kNan, 1}, {0, 1}}, true},
      {"infinity", {{0, 0}, {kInf, 0}, {1, 1}}, true},
      {"bow tie", {{0, 0}, {10, 10}, {10, 0}, {0, 10}}, false},
      {"float extremes", {{-kMax, -kMax}, {kMax, -kMax}, {kMax, kMax}, {-kMax, kMax}}, false},
      {"random 12", random_small, false},
      {"random 500", random_large, false},
  };
  for (const auto& [name, ring, none] : cases) {
    SCOPED_TRACE(name);
    const auto t = tri::ear_clip(ring);
    expect_well_formed(ring, t);
    if (none) {
      EXPECT_TRUE(t.empty());
    }
  }
}
