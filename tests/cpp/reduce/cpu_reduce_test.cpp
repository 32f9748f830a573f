// CPU reducers and the front ends without a device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "reduce_test_support.hpp"

namespace orvel_core::compute::reduce::testing {
namespace {

// Default criteria, with no filtering or selection, so every element counts.
const Criteria kNone;

// Builds a count vector num_bins long, zero except at the listed bins; e.g. counts_at({{2, 5}}, 4)
// is {0, 0, 5, 0}.
std::vector<uint32_t> counts_at(std::vector<std::pair<uint32_t, uint32_t>> bins,
                                uint32_t num_bins) {
  std::vector<uint32_t> out(num_bins, 0);
  for (auto [bin, count] : bins) out[bin] = count;
  return out;
}

TEST(CpuReduceHistogram, BinsByTheSharedRule) {
  struct Case {
    float value;
    uint32_t bin;
  };
  const Case cases[] = {{1.0f, 9}, {0.95f, 9}, {0.1f, 1}, {-3.0f, 0}, {7.0f, 9},
                        {0.0f, 0}, {kInf, 9},  {-kInf, 0}, {kNaN, 0}};
  for (const Case& c : cases) {
    const std::vector<float> values{c.value};
    const auto counts = cpu_reduce_histogram(std::span<const float>(values), 10,
                                             FilteredIn{&kNone}, 0.0f, 1.0f);
    EXPECT_EQ(counts, counts_at({{c.bin, 1}}, 10)) << "value " << c.value;
  }
}

// When hi is not above lo, or lo is NaN, there is no usable bin width and every counted element
// goes to bin 0.
TEST(CpuReduceHistogram, EmptyOrReversedRangePutsEverythingInBinZero) {
  const std::vector<int16_t> values{-4, 0, 9};
  for (auto [lo, hi] : {std::pair{2.0f, 2.0f}, std::pair{5.0f, 1.0f}, std::pair{kNaN, 1.0f}}) {
    EXPECT_EQ(cpu_reduce_histogram(std::span<const int16_t>(values), 4, FilteredIn{&kNone}, lo,
                                   hi),
              counts_at({{0, 3}}, 4));
  }
  // Only included elements count.
  const Criteria drop_first{categorical({0, 1, 1}, {1})};
  // Category codes 0, 1, 1 with only 1 allowed leave element 0 out, so 2 of the 3 values land in
  // bin 0.
  EXPECT_EQ(cpu_reduce_histogram(std::span<const int16_t>(values), 4, FilteredIn{&drop_first},
                                 2.0f, 2.0f),
            counts_at({{0, 2}}, 4));
}

// -1e30 is below lo and would go to bin 0 in any case; 0.0 and 1e30 land there only because hi is
// infinite.
TEST(CpuReduceHistogram, InfiniteRangePutsFiniteValuesInBinZero) {
  const std::vector<double> values{-1e30, 0.0, 1e30};
  EXPECT_EQ(cpu_reduce_histogram(std::span<const double>(values), 3, FilteredIn{&kNone}, 0.0f,
                                 kInf),
            counts_at({{0, 3}}, 3));
}

// Comparing in float would merge 2^40 + 1 with 2^40, so the maximum is picked among the integers
// and only then converted. INT64_MAX rounds up to 2^63 in float.
TEST(CpuReduceExtent, ComparesInTheElementType) {
  const std::vector<int8_t> small{-5, 3, -1};
  EXPECT_EQ(cpu_reduce_extent(std::span<const int8_t>(small), FilteredIn{&kNone}),
            (Extent{-5.0f, 3.0f}));
  // Compared exactly, reported rounded: 2^40 + 1 is the maximum, written as 2^40.
  const std::vector<uint64_t> wide{(uint64_t{1} << 40) + 1, uint64_t{1} << 40, 3};
  EXPECT_EQ(cpu_reduce_extent(std::span<const uint64_t>(wide), FilteredIn{&kNone}),
            (Extent{3.0f, 1099511627776.0f}));
  const std::vector<int64_t> negative{INT64_MIN, -1, INT64_MAX};
  EXPECT_EQ(cpu_reduce_extent(std::span<const int64_t>(negative), FilteredIn{&kNone}),
            (Extent{-9223372036854775808.0f, 9223372036854775807.0f}));
}

// The results fit an extent seeded from the first element and widened by comparisons that a NaN
// never passes. A leading NaN therefore stays as both ends, while a later NaN is skipped.
// Infinities are ordinary values.
TEST(CpuReduceExtent, NaNOnlyCountsWhenItComesFirst) {
  const std::vector<float> leading{kNaN, 1.0f, 2.0f};
  const Extent first = cpu_reduce_extent(std::span<const float>(leading), FilteredIn{&kNone});
  EXPECT_TRUE(std::isnan(first.first));
  EXPECT_TRUE(std::isnan(first.second));
  const std::vector<float> inside{1.0f, kNaN, 2.0f};
  EXPECT_EQ(cpu_reduce_extent(std::span<const float>(inside), FilteredIn{&kNone}),
            (Extent{1.0f, 2.0f}));
  const std::vector<float> infinite{1.0f, kInf, -kInf};
  EXPECT_EQ(cpu_reduce_extent(std::span<const float>(infinite), FilteredIn{&kNone}),
            (Extent{-kInf, kInf}));
}

// An empty column and a column whose filter admits nothing both give min +inf, max -inf and
// all-zero bins, for background and foreground alike. none_pass's lower bound of 1 excludes both
// of its criteria values of 0.
TEST(CpuReduceFrontEnd, EmptyPopulationsGiveInfinitiesAndZeros) {
  const Criteria none_pass{quantitative({0.0f, 0.0f}, 1.0f, std::nullopt)};
  struct Case {
    NumericData column;
    Criteria filtering;
  };
  const Case cases[] = {{NumericData(std::vector<float>{}), {}},
                        {NumericData(std::vector<uint8_t>{1, 2}), none_pass}};
  for (const Case& c : cases) {
    const ExtentResult e = extent_of(c.column, c.filtering, kNone, nullptr);
    EXPECT_EQ(e.background, (Extent{kInf, -kInf}));
    EXPECT_EQ(e.foreground, (Extent{kInf, -kInf}));
    const HistogramResult h = histogram_of(c.column, c.filtering, kNone, nullptr, 5, 0.0f, 1.0f);
    EXPECT_EQ(h.background, std::vector<uint32_t>(5, 0));
    EXPECT_EQ(h.foreground, std::vector<uint32_t>(5, 0));
  }
}

// Filtering drops element 2, whose code is 0. Selection keeps criteria values up to 0.5, which
// includes element 1's 0.5. The background is the filtered-in values 0, 1 and 3, and the
// foreground, those also selected, is the same three.
TEST(CpuReduceFrontEnd, FilteredInButNotSelectedCountsInTheBackgroundOnly) {
  const NumericData column(std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f});
  const Criteria filtering{categorical({1, 1, 0, 1}, {1})};
  const Criteria selection{quantitative({0.0f, 0.5f, 1.0f, 0.0f}, std::nullopt, 0.5f)};

  const ExtentResult e = extent_of(column, filtering, selection, nullptr);
  EXPECT_EQ(e.background, (Extent{0.0f, 3.0f}));
  EXPECT_EQ(e.foreground, (Extent{0.0f, 3.0f}));
  const HistogramResult h = histogram_of(column, filtering, selection, nullptr, 4, 0.0f, 4.0f);
  EXPECT_EQ(h.background, (std::vector<uint32_t>{1, 1, 0, 1}));
  EXPECT_EQ(h.foreground, (std::vector<uint32_t>{1, 1, 0, 1}));

  // With the bound at 0.25, only element 0 (criteria value 0.0) is selected, so the foreground
  // shrinks to the single value 0.
  const Criteria narrower{quantitative({0.0f, 0.5f, 1.0f, 1.0f}, std::nullopt, 0.25f)};
  const ExtentResult e2 = extent_of(column, filtering, narrower, nullptr);
  EXPECT_EQ(e2.background, (Extent{0.0f, 3.0f}));
  EXPECT_EQ(e2.foreground, (Extent{0.0f, 0.0f}));
  const HistogramResult h2 = histogram_of(column, filtering, narrower, nullptr, 4, 0.0f, 4.0f);
  EXPECT_EQ(h2.foreground, (std::vector<uint32_t>{1, 0, 0, 0}));

  // No selection: the foreground is the background.
  const HistogramResult h3 = histogram_of(column, filtering, kNone, nullptr, 4, 0.0f, 4.0f);
  EXPECT_EQ(h3.foreground, h3.background);
}

// Bin counts must lie from 1 to kMaxBinCount, 16777216, and the fault text quotes the count that
// was given.
TEST(CpuReduceFrontEnd, RejectsBinCountsOutsideTheLimits) {
  const NumericData column(std::vector<float>{1.0f});
  EXPECT_EQ(fault_message([&] { histogram_of(column, kNone, kNone, nullptr, 0, 0.0f, 1.0f); }),
            "Histogram bin count must be at least 1, got 0");
  EXPECT_EQ(fault_message([&] {
              histogram_of(column, kNone, kNone, nullptr, kMaxBinCount + 1, 0.0f, 1.0f);
            }),
            "Histogram bin count must be at most 16777216, got 16777217");
  // An empty column is rejected too: the check comes before any counting.
  EXPECT_NE(fault_message([&] {
              histogram_of(NumericData(std::vector<float>{}), kNone, kNone, nullptr, 0, 0, 1);
            }),
            "");
  const std::vector<float> values{1.0f};
  // The reducer itself rejects zero bins too, not only the front end.
  EXPECT_NE(fault_message([&] {
              cpu_reduce_histogram(std::span<const float>(values), 0, FilteredIn{&kNone}, 0, 1);
            }),
            "");
}

// A criteria list needs one value per element; a length-1 filter on a 2-element column ends the
// request with a fault that names both lengths.
TEST(CpuReduceFrontEnd, CriteriaOfTheWrongLengthEndTheRequest) {
  const NumericData column(std::vector<float>{1.0f, 2.0f});
  const Criteria short_filter{quantitative({0.0f}, 0.0f, std::nullopt)};
  const std::string message =
      fault_message([&] { extent_of(column, short_filter, kNone, nullptr); });
  EXPECT_NE(message.find("has length 1 but layer has 2 elements"), std::string::npos) << message;
}

TEST(CpuReduceFrontEnd, LargeColumnsGiveTheSameResultOffTheWorker) {
  // Above the blocking-pool threshold; compared with the reducers called directly.
  const std::size_t n = 300000;
  // The fixed seeds 7 and 8 make the random column and criteria repeatable.
  const NumericData column = random_column(DType::Float32, n, 7);
  const RandomCriteria c = random_criteria(n, 8);
  const auto& values = *column.get_if<float>();
  const std::span<const float> span(values);

  const ExtentResult e = extent_of(column, c.filtering, c.selection, nullptr);
  EXPECT_EQ(e.background, cpu_reduce_extent(span, FilteredIn{&c.filtering}));
  EXPECT_EQ(e.foreground,
            cpu_reduce_extent(span, FilteredAndSelectedIn{&c.filtering, &c.selection}));
  // The range is the background extent itself, so the largest included value sits on the top edge
  // and must land in the last bin.
  const HistogramResult h =
      histogram_of(column, c.filtering, c.selection, nullptr, 32, e.background.first,
                   e.background.second);
  EXPECT_EQ(h.background, cpu_reduce_histogram(span, 32, FilteredIn{&c.filtering},
                                               e.background.first, e.background.second));
  // The background counts must sum to the number of filtered-in elements, so no included element
  // falls outside the bins.
  uint64_t total = 0;
  for (uint32_t v : h.background) total += v;
  uint64_t included = 0;
  for (std::size_t i = 0; i < n; ++i) included += emphasis_mode::cpu_is_included(c.filtering, i);
  EXPECT_EQ(total, included);
}

// reduce_extent and reduce_histogram_with_known_extent take a shared float vector and run
// asynchronously, and block_on waits for them. Two bins over [-1, 3] are 2 wide: -1 falls in bin
// 0, and both 2 and the top edge 3 fall in bin 1.
TEST(CpuReduceFrontEnd, SharedFloatListsAreReducedAsFloat32Columns) {
  auto values = std::make_shared<const std::vector<float>>(std::vector<float>{3.0f, -1.0f, 2.0f});
  const ExtentResult e =
      runtime::block_on(reduce_extent(values, Criteria{}, Criteria{}, nullptr));
  EXPECT_EQ(e.background, (Extent{-1.0f, 3.0f}));
  const HistogramResult h = runtime::block_on(
      reduce_histogram_with_known_extent(values, Criteria{}, Criteria{}, nullptr, 2, -1.0f, 3.0f));
  EXPECT_EQ(h.background, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace orvel_core::compute::reduce::testing
