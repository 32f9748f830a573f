/*
 * Tests the linear and band scales and the JSON reading of ScaleLinear. Linear cases cover
 * scaling, inversion, clamping, reversed and degenerate domains and NaN input. Band cases are
 * built through the band helper and check step, bandwidth and positions under padding, rounding,
 * reversed ranges, repeated and unknown names, and field changes. The JSON tests read both object
 * and array forms, write one back, and compare exact ReadError messages for malformed input.
 */
#include "d3/scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault.hpp"
#include "json.hpp"
#include "reader.hpp"

namespace orvel_core::d3::scale {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ScaleLinear, ScalesAndInverts) {
  struct Case {
    const char* name;
    ScaleLinear scale;
    double input;
    double scaled;
  };
  // Reversed domain: 2.5 lies three quarters of the way from 10 toward 0, so it maps to 75. A
  // domain of zero or near-zero width, or one with a NaN end, maps every input to 50, the middle
  // of the range.
  const std::vector<Case> cases = {
      {"inside", {{0, 10}, {0, 100}, false}, 5, 50},
      {"extrapolates", {{0, 10}, {0, 100}, false}, 15, 150},
      {"clamps high", {{0, 10}, {0, 100}, true}, 15, 100},
      {"clamps low", {{0, 10}, {0, 100}, true}, -3, 0},
      {"reversed domain", {{10, 0}, {0, 100}, false}, 2.5, 75},
      {"reversed domain clamps", {{10, 0}, {0, 100}, true}, 12, 0},
      {"reversed range", {{0, 10}, {100, 0}, false}, 2.5, 75},
      {"degenerate domain", {{3, 3}, {0, 100}, false}, 1000, 50},
      {"nearly degenerate domain", {{3, 3 + 5e-7}, {0, 100}, false}, -1, 50},
      {"nearly degenerate reversed domain", {{3 + 5e-7, 3}, {0, 100}, false}, -1, 50},
      {"NaN domain end", {{0, kNaN}, {0, 100}, false}, 7, 50},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.scale.scale(c.input), c.scaled) << c.name;
}

TEST(ScaleLinear, InvertExchangesDomainAndRange) {
  const ScaleLinear s{{0, 10}, {0, 100}, false};
  EXPECT_DOUBLE_EQ(s.invert(50), 5);
  EXPECT_DOUBLE_EQ(s.invert(150), 15);
  // Clamping holds for inversion too: 150 inverts to 15 unclamped but to the domain end 10 when
  // clamped.
  EXPECT_DOUBLE_EQ((ScaleLinear{{0, 10}, {0, 100}, true}.invert(150)), 10);
  EXPECT_DOUBLE_EQ((ScaleLinear{{0, 10}, {100, 0}, false}.invert(75)), 2.5);
  // A range narrower than the threshold gives the middle of the domain.
  const ScaleLinear flat{{2, 8}, {7, 7}, false};
  // Both 0, off the flat range, and 7, on it, give 5.
  EXPECT_DOUBLE_EQ(flat.invert(0), 5);
  EXPECT_DOUBLE_EQ(flat.invert(7), 5);
}

TEST(ScaleLinear, NaNInputIsLowDomainEndOnlyWhenClamped) {
  // Clamped, NaN goes to the lower domain end 2, which maps to 0 here and to 100 with the reversed
  // domain; unclamped it stays NaN.
  EXPECT_DOUBLE_EQ((ScaleLinear{{2, 10}, {0, 100}, true}.scale(kNaN)), 0);
  EXPECT_DOUBLE_EQ((ScaleLinear{{10, 2}, {0, 100}, true}.scale(kNaN)), 100);
  EXPECT_TRUE(std::isnan(ScaleLinear{{2, 10}, {0, 100}, false}.scale(kNaN)));
  // Inverting NaN also gives the lower domain end.
  EXPECT_DOUBLE_EQ((ScaleLinear{{2, 10}, {0, 100}, true}.invert(kNaN)), 2);
}

ScaleBand band(std::vector<std::string> names, double r0, double r1, double inner = 0,
               double outer = 0, bool round = false) {
  // Fields go in before set_domain, which computes step, bandwidth and positions from them.
  ScaleBand s;
  s.range = {r0, r1};
  s.padding_inner = inner;
  s.padding_outer = outer;
  s.round = round;
  s.set_domain(std::move(names));
  return s;
}

TEST(ScaleBand, DefaultHasUnitStepAndNoPositions) {
  const ScaleBand s;
  EXPECT_EQ(s.step, 1);
  EXPECT_EQ(s.bandwidth, 1);
  EXPECT_EQ(s.align, 0.5);
  EXPECT_TRUE(s.positions.empty());
  EXPECT_TRUE(s.domain.empty());
}

TEST(ScaleBand, PlacesBands) {
  struct Case {
    const char* name;
    ScaleBand scale;
    double step;
    double bandwidth;
    std::vector<double> positions;  // in domain order
  };
  // Padded: step is 100 / (4 - 0.1 + 2 * 0.2) = 100 / 4.3, bandwidth is 0.9 of it, and the space
  // left after 3.9 steps is split in half, putting "a" at about 4.65. Rounded: a whole step of 33
  // leaves 1 unit, so bands start at 1. An empty domain takes the whole range as step and
  // bandwidth.
  const std::vector<Case> cases = {
      {"plain", band({"a", "b", "c", "d"}, 0, 100), 25, 25, {0, 25, 50, 75}},
      {"padded",
       band({"a", "b", "c", "d"}, 0, 100, 0.1, 0.2),
       100 / 4.3,
       0.9 * 100 / 4.3,
       {0.5 * (100 - 3.9 * 100 / 4.3), 0.5 * (100 - 3.9 * 100 / 4.3) + 100 / 4.3,
        0.5 * (100 - 3.9 * 100 / 4.3) + 2 * 100 / 4.3,
        0.5 * (100 - 3.9 * 100 / 4.3) + 3 * 100 / 4.3}},
      {"rounded", band({"a", "b", "c"}, 0, 100, 0, 0, true), 33, 33, {1, 34, 67}},
      {"reversed", band({"a", "b"}, 100, 0), 50, 50, {100, 50}},
      {"reversed offset range",
       band({"a", "b"}, 110, 10, 0, 0.5),
       100.0 / 3,
       100.0 / 3,
       {110 - 100.0 / 6, 110 - 100.0 / 6 - 100.0 / 3}},
      {"empty", band({}, 0, 80), 80, 80, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.scale.step, c.step, 1e-9);
    EXPECT_NEAR(c.scale.bandwidth, c.bandwidth, 1e-9);
    ASSERT_EQ(c.scale.ordered_positions.size(), c.positions.size());
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      EXPECT_NEAR(c.scale.ordered_positions[i], c.positions[i], 1e-9);
      // Stored positions and lookups by name must agree, in domain order.
      EXPECT_NEAR(c.scale.scale(c.scale.domain[i]), c.positions[i], 1e-9);
    }
  }
  const ScaleBand padded = band({"a", "b", "c", "d"}, 0, 100, 0.1, 0.2);
  // Fixed decimals check the expected formulas above themselves.
  EXPECT_NEAR(padded.step, 23.2558, 1e-4);
  EXPECT_NEAR(padded.bandwidth, 20.9302, 1e-4);
  EXPECT_NEAR(padded.scale("a"), 4.6512, 1e-4);
}

TEST(ScaleBand, RepeatedNameTakesItsLastBand) {
  const ScaleBand s = band({"a", "b", "a"}, 0, 90);
  // Duplicates count toward the band count, so three names on 90 give a step of 30, and lookup by
  // name finds the later band.
  EXPECT_EQ(s.step, 30);
  EXPECT_EQ(s.scale("a"), 60);
  EXPECT_EQ(s.scale("b"), 30);
  // Every occurrence keeps its own band by index.
  EXPECT_EQ(s.ordered_positions, (std::vector<double>{0, 30, 60}));
}

TEST(ScaleBand, RescaleFollowsChangedFields) {
  ScaleBand s = band({"a", "b"}, 0, 100);
  s.range = {0, 50};
  // rescale recomputes after a field edit; set_domain rescales by itself.
  s.rescale();
  EXPECT_EQ(s.step, 25);
  EXPECT_EQ(s.scale("b"), 25);
  s.set_domain({"x"});
  EXPECT_EQ(s.step, 50);
  EXPECT_EQ(s.scale("x"), 0);
}

TEST(ScaleBand, UnknownNameEndsTheRequest) {
  const ScaleBand s = band({"a"}, 0, 10);
  // Absent names throw RequestFault, on an empty domain as well.
  EXPECT_THROW(s.scale("z"), RequestFault);
  EXPECT_THROW(band({}, 0, 10).scale("a"), RequestFault);
}

std::string read_error(std::string_view text) {
  try {
    reader::read<ScaleLinear>(json::Value::parse(text));
  } catch (const reader::ReadError& e) {
    // The "no error" fallback makes a read that wrongly succeeds show up in the comparison.
    return e.message();
  }
  return "no error";
}

TEST(ScaleLinearJson, ReadsObjectAndArrayForms) {
  // Object form accepts keys in any order and passes over the unknown "padding"; array form is
  // positional: domain, range, clamp. Writing uses the fixed order domain, range, clamp and prints
  // whole numbers with ".0".
  const auto object = reader::read<ScaleLinear>(json::Value::parse(
      R"({"range": [0, 100], "padding": 3, "domain": [0, 10.5], "clamp": true})"));
  EXPECT_EQ(object.domain, (std::pair{0.0, 10.5}));
  EXPECT_EQ(object.range, (std::pair{0.0, 100.0}));
  EXPECT_TRUE(object.clamp);
  const auto array = reader::read<ScaleLinear>(json::Value::parse(R"([[1, 2], [3, 4], false])"));
  EXPECT_EQ(array.domain, (std::pair{1.0, 2.0}));
  EXPECT_EQ(array.range, (std::pair{3.0, 4.0}));
  EXPECT_FALSE(array.clamp);
  EXPECT_EQ(reader::write_text(object),
            R"({"domain":[0.0,10.5],"range":[0.0,100.0],"clamp":true})");
}

TEST(ScaleLinearJson, ReadFailures) {
  struct Case {
    const char* json;
    std::string message;
  };
  // Each message names one problem: a missing field, a wrong array length or a wrong type,
  // including inside the domain pair and the clamp flag.
  const std::vector<Case> cases = {
      {R"({"domain": [0, 1], "range": [0, 1]})", "missing field `clamp`"},
      {R"({"range": [0, 1], "clamp": false})", "missing field `domain`"},
      {R"([[0, 1], [0, 1]])", "invalid length 2, expected struct ScaleLinear with 3 elements"},
      {R"([[0, 1], [0, 1], true, 4])", "invalid length 4, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct ScaleLinear"},
      {R"({"domain": [0], "range": [0, 1], "clamp": false})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"domain": [0, 1], "range": [0, 1], "clamp": null})",
       "invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
}

}  // namespace
}  // namespace orvel_core::d3::scale
