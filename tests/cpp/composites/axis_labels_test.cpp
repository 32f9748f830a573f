// Tick generation and label texts of the linear axis.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "composite_layers/axis_linear_layer.hpp"

namespace {

using namespace orvel_core::composite_layers::axis_linear_layer;

// A domain from start to end and the ticks expected for it.
struct TickCase {
  double start;
  double end;
  std::vector<double> expected;
};

TEST(AxisTicks, GeneratedTicksFollowTheDomain) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The step scales with the domain (0.1 for 0 to 1, 0.5 for 0 to 7), ticks run downward for a
  // reversed domain, the first tick is the first step multiple inside the domain (-0.04), and
  // equal, NaN or infinite ends give no ticks.
  const std::vector<TickCase> cases = {
      {0, 1, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1}},
      {0, 100, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {0, 7, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7}},
      {10, 0, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {-0.05, 0.25, {-0.04, -0.02, 0, 0.02, 0.04, 0.06, 0.08, 0.1, 0.12, 0.14, 0.16, 0.18, 0.2,
                     0.22, 0.24}},
      // 0.7 / 0.05 falls just below 14 in doubles: the end keeps its tick all the same.
      {0.3, 0.7, {0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7}},
      // Ends that miss a step by rounding alone, as bounds computed from a camera do.
      {1.4e-16, 10 - 1e-14, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {-1.2e-7, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {1e-6, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {3, 3, {}},
      {0, nan, {}},
      {nan, nan, {}},
      {0, inf, {}},
      {-inf, inf, {}},
  };
  for (const auto& c : cases) {
    // Default params carry no tick values, so the ticks are generated from the domain.
    const auto ticks = resolve_ticks(AxisLinearLayerParams{}, c.start, c.end);
    ASSERT_EQ(ticks.size(), c.expected.size()) << c.start << " .. " << c.end;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      // An absolute tolerance of 1e-12 is used because generated ticks such as 0.3 are not exact
      // in doubles.
      EXPECT_NEAR(ticks[i], c.expected[i], 1e-12) << c.start << " .. " << c.end << " #" << i;
    }
  }
}

TEST(AxisTicks, GivenTickValuesAreUsedAsGiven) {
  AxisLinearLayerParams params;
  // Given values are returned unsorted, with duplicates and outside the domain 0 to 1.
  params.tick_values = std::vector<double>{5, -3, 5, 42};
  EXPECT_EQ(resolve_ticks(params, 0, 1), (std::vector<double>{5, -3, 5, 42}));
  // An empty given list yields no ticks; it does not fall back to generated ones.
  params.tick_values = std::vector<double>{};
  EXPECT_TRUE(resolve_ticks(params, 0, 1).empty());
}

TEST(AxisLabels, FormatTickValue) {
  // From the cases: values within 1e-11 of zero read "0", whole numbers have no decimals, and
  // other values have two decimals. 0.0005 and below, and 1e6 and above, use a two-decimal
  // exponent form, and 9.999e6 carries over to "1.00e7". 3 + 1e-11 reads "3" but 3 - 1e-11 reads
  // "3.00".
  const std::vector<std::pair<double, std::string>> cases = {
      {-0.0, "0"},          {1e-11, "0"},         {-1e-11, "0"},        {0.0005, "5.00e-4"},
      {0.00025, "2.50e-4"}, {9.999e6, "1.00e7"},  {1e6, "1.00e6"},      {1.5e6, "1.50e6"},
      {-2.5e-7, "-2.50e-7"}, {1e100, "1.00e100"}, {0.001, "0.00"},     {3 - 1e-11, "3.00"},
      {3 + 1e-11, "3"},     {3.0, "3"},           {-20.0, "-20"},       {0.5, "0.50"},
      {-2.25, "-2.25"},     {0.1, "0.10"},        {999999.5, "999999.50"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_tick_value(value), text) << value;
}

TEST(AxisLabels, ResolveTickLabelPrefersGivenLabels) {
  AxisLinearLayerParams params;
  // Labels are looked up by tick index: an empty given label is kept, and an index past the list
  // falls back to the formatted value.
  params.tick_labels = std::vector<std::string>{"a", ""};
  EXPECT_EQ(resolve_tick_label(params, 0, 0.5), "a");
  EXPECT_EQ(resolve_tick_label(params, 1, 0.5), "");
  EXPECT_EQ(resolve_tick_label(params, 2, 0.5), "0.50");
}

TEST(AxisLabels, ListRaisesDecimalsOnlyWhenDistinctValuesReadAlike) {
  struct Case {
    std::vector<double> values;
    std::vector<std::string> expected;
  };
  // Extra decimals apply to every non-whole label once two distinct values would read alike, as
  // "0.010" shows, and exponent forms gain mantissa digits, as in 1.000e6 against 1.001e6.
  const std::vector<Case> cases = {
      {{0, 0.1, 0.5, 1}, {"0", "0.10", "0.50", "1"}},
      {{0, 0.002, 0.004, 0.01}, {"0", "0.002", "0.004", "0.010"}},
      {{1e6, 1.001e6}, {"1.000e6", "1.001e6"}},
      {{0.0001, 0.00011}, {"1.00e-4", "1.10e-4"}},
      // Equal values may read alike; whole numbers and zeros never get decimals.
      {{0.25, 0.25, 2, 1e-12}, {"0.25", "0.25", "2", "0"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(format_tick_values(c.values), c.expected);
}

TEST(AxisLabels, GeneratedTicksOfASmallDomainReadDistinctly) {
  // The domain 0 to 0.02 steps by 0.002; with two decimals, 0.002 and 0.004 would both read
  // "0.00", so the list is formatted with three.
  const auto ticks = resolve_ticks(AxisLinearLayerParams{}, 0, 0.02);
  ASSERT_EQ(ticks.size(), 11u);
  const auto labels = format_tick_values(ticks);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) EXPECT_NE(labels[i], labels[j]);
  }
  EXPECT_EQ(labels[1], "0.002");
  EXPECT_EQ(labels[10], "0.020");
}

}  // namespace
