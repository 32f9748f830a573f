// GPU reductions against the CPU path, on whatever adapter the machine offers (Mesa's software
// driver in CI). Suites are prefixed Gpu so that sanitizer runs can leave them out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/context.hpp"
#include "reduce_test_support.hpp"

namespace orvel_core::compute::reduce::testing {
namespace {

// Default criteria: no filtering or selection.
const Criteria kNone;

// One device for the whole suite: opening one per test is slow on a software driver.
class GpuReduce : public ::testing::Test {
 protected:
  // The context lives in a heap-allocated optional, so it is created once before the first test
  // and destroyed after the last. An empty optional means no device opened, which SetUp turns into
  // a failure for each test.
  static void SetUpTestSuite() {
    context = new std::optional<gpu::GpuContext>(gpu::open_context());
  }
  static void TearDownTestSuite() {
    delete context;
    context = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(context->has_value()) << "no WebGPU adapter or device could be opened";
  }
  // Capacities a test sets are reset to 0 after it, so one test's small chunks or textures do not
  // carry into the next.
  void TearDown() override {
    set_chunk_capacity_for_tests(0);
    set_texture_capacity_for_tests(0);
  }
  // Valid only after SetUp has asserted that the optional holds a context.
  static const gpu::GpuContext* gpu() { return &**context; }

  static std::optional<gpu::GpuContext>* context;
};
std::optional<gpu::GpuContext>* GpuReduce::context = nullptr;

// Formats an extent for failure messages.
std::string describe(const Extent& e) {
  return "(" + std::to_string(e.first) + ", " + std::to_string(e.second) + ")";
}

// Both front ends on both paths, for one column and one pair of criteria lists.
void expect_paths_agree(const gpu::GpuContext* gpu, const NumericData& column,
                        const Criteria& filtering, const Criteria& selection,
                        const std::string& what) {
  SCOPED_TRACE(what);
  // A nullptr device selects the CPU path and the context selects the GPU path; each front end
  // must give the same result on both.
  const ExtentResult cpu_extent = extent_of(column, filtering, selection, nullptr);
  const ExtentResult gpu_extent = extent_of(column, filtering, selection, gpu);
  EXPECT_EQ(gpu_extent.background, cpu_extent.background)
      << describe(gpu_extent.background) << " vs " << describe(cpu_extent.background);
  EXPECT_EQ(gpu_extent.foreground, cpu_extent.foreground)
      << describe(gpu_extent.foreground) << " vs " << describe(cpu_extent.foreground);

  // The histograms use the CPU background extent as their range.
  const auto [lo, hi] = cpu_extent.background;
  // Workgroup-memory bins, and a width that counts straight into the storage buffer.
  for (uint32_t bins : {10u, 256u, 300u}) {
    const HistogramResult cpu = histogram_of(column, filtering, selection, nullptr, bins, lo, hi);
    const HistogramResult on_gpu = histogram_of(column, filtering, selection, gpu, bins, lo, hi);
    EXPECT_EQ(on_gpu.background, cpu.background) << bins << " bins";
    EXPECT_EQ(on_gpu.foreground, cpu.foreground) << bins << " bins";
  }
  // A range narrower than the data: values outside land in the first and last bins.
  const float mid = lo / 2 + hi / 2;
  const HistogramResult cpu = histogram_of(column, filtering, selection, nullptr, 7, mid, hi / 2);
  const HistogramResult on_gpu = histogram_of(column, filtering, selection, gpu, 7, mid, hi / 2);
  EXPECT_EQ(on_gpu.background, cpu.background) << "narrow range";
  EXPECT_EQ(on_gpu.foreground, cpu.foreground) << "narrow range";
}

// Three ways of laying a column out on the device; case_name's table lists them in this same
// order.
enum class Layout { kSingleDispatch, kManyDispatches, kManyTextures };

struct AgreementCase {
  DType dtype;
  Layout layout;
};

class GpuReduceAgreement : public GpuReduce, public ::testing::WithParamInterface<AgreementCase> {};

// Every layout except single dispatch uses 20000 elements in chunks of 1000, giving 20 dispatches.
// kManyTextures also caps a texture at 4500 elements, so the column spans 5 textures: 4 full and
// one of 2000.
TEST_P(GpuReduceAgreement, RandomColumnsReduceAsOnTheCpu) {
  const AgreementCase c = GetParam();
  std::size_t n = 3000;
  if (c.layout != Layout::kSingleDispatch) {
    // More than one texture row (8192 wide), split into many dispatches.
    n = 20000;
    set_chunk_capacity_for_tests(1000);  // not a multiple of the workgroup size
  }
  if (c.layout == Layout::kManyTextures) set_texture_capacity_for_tests(4500);

  // Seeds are distinct per case: the layout adds less than 31, so dtype × 31 + layout never
  // repeats across the table. The criteria use that seed plus 1000.
  const uint64_t seed = static_cast<uint64_t>(c.dtype) * 31 + static_cast<uint64_t>(c.layout);
  const NumericData column = random_column(c.dtype, n, seed);
  const RandomCriteria criteria = random_criteria(n, seed + 1000);
  // All four combinations of filtering and selection, including neither.
  expect_paths_agree(gpu(), column, kNone, kNone, "no criteria");
  expect_paths_agree(gpu(), column, criteria.filtering, kNone, "filtering");
  expect_paths_agree(gpu(), column, criteria.filtering, criteria.selection,
                     "filtering and selection");
  expect_paths_agree(gpu(), column, kNone, criteria.selection, "selection");
}

// Pairs every data type with every layout.
std::vector<AgreementCase> agreement_cases() {
  std::vector<AgreementCase> out;
  for (std::size_t t = 0; t < numeric_data::kDTypeCount; ++t) {
    for (Layout l : {Layout::kSingleDispatch, Layout::kManyDispatches, Layout::kManyTextures}) {
      out.push_back({static_cast<DType>(t), l});
    }
  }
  return out;
}

// Names a case by its type name followed by its layout, e.g. ending in ManyTextures; kLayouts must
// stay in the enum's order.
std::string case_name(const ::testing::TestParamInfo<AgreementCase>& info) {
  static const char* const kLayouts[] = {"SingleDispatch", "ManyDispatches", "ManyTextures"};
  return std::string(numeric_data::dtype_name(info.param.dtype)) +
         kLayouts[static_cast<int>(info.param.layout)];
}

// The GpuAllTypes prefix keeps these cases under the Gpu naming of the device suites.
INSTANTIATE_TEST_SUITE_P(GpuAllTypes, GpuReduceAgreement, ::testing::ValuesIn(agreement_cases()),
                         case_name);

// Min +inf and max -inf are what an empty population reduces to, the same as on the CPU path.
TEST_F(GpuReduce, EmptyColumnGivesInfinitiesAndZeros) {
  const NumericData empty(std::vector<int32_t>{});
  const ExtentResult e = extent_of(empty, kNone, kNone, gpu());
  EXPECT_EQ(e.background, (Extent{kInf, -kInf}));
  EXPECT_EQ(e.foreground, (Extent{kInf, -kInf}));
  const HistogramResult h = histogram_of(empty, kNone, kNone, gpu(), 3, 0.0f, 1.0f);
  EXPECT_EQ(h.background, std::vector<uint32_t>(3, 0));
  EXPECT_EQ(h.foreground, std::vector<uint32_t>(3, 0));
}

TEST_F(GpuReduce, NothingFilteredInGivesInfinitiesAsOnTheCpu) {
  const NumericData column(std::vector<float>{1.0f, 2.0f, 3.0f});
  // An empty allowed set admits no code, so nothing is filtered in.
  const Criteria none_pass{categorical({0, 1, 2}, {})};
  const ExtentResult e = extent_of(column, none_pass, kNone, gpu());
  EXPECT_EQ(e.background, (Extent{kInf, -kInf}));
  EXPECT_EQ(e.foreground, (Extent{kInf, -kInf}));
  const HistogramResult h = histogram_of(column, none_pass, kNone, gpu(), 2, 0.0f, 3.0f);
  EXPECT_EQ(h.background, std::vector<uint32_t>(2, 0));
}

// Both the histogram front end and compute_reduce_fg_bg reject zero bins with the same message,
// and a one-bin histogram afterwards shows the fault left the device usable.
TEST_F(GpuReduce, RejectsZeroBins) {
  const NumericData column(std::vector<float>{1.0f});
  EXPECT_EQ(fault_message([&] { histogram_of(column, kNone, kNone, gpu(), 0, 0.0f, 1.0f); }),
            "Histogram bin count must be at least 1, got 0");
  EXPECT_EQ(fault_message([&] {
              runtime::block_on(compute_reduce_fg_bg(ReduceMode::Histogram, *gpu(), column,
                                                     kNone, kNone, HistogramRange{0, 0.0f, 1.0f}));
            }),
            "Histogram bin count must be at least 1, got 0");
  // The device is still usable afterwards.
  EXPECT_EQ(histogram_of(column, kNone, kNone, gpu(), 1, 0.0f, 1.0f).background,
            std::vector<uint32_t>{1});
}

TEST_F(GpuReduce, WideHistogramsCountEveryElement) {
  // 1000 bins, one value in each: a 256-bin workgroup histogram would write out of bounds.
  std::vector<float> values(1000);
  // Each value sits in the middle of its own bin, one unit wide: 0.5 in bin 0, 999.5 in bin 999.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + 0.5f;
  const HistogramResult h =
      histogram_of(NumericData(values), kNone, kNone, gpu(), 1000, 0.0f, 1000.0f);
  EXPECT_EQ(h.background, std::vector<uint32_t>(1000, 1));
  EXPECT_EQ(h.foreground, std::vector<uint32_t>(1000, 1));
}

// The device follows the CPU rule: bin 0 gets 0.0, -3.0 and NaN; bin 1 gets 0.1; bin 9 gets 0.95,
// the top edge 1.0 and 7.0. An empty or reversed range puts all 7 values, NaN included, in bin 0.
TEST_F(GpuReduce, BinEdgesAndRanges) {
  const NumericData column(std::vector<float>{0.0f, 0.1f, 0.95f, 1.0f, -3.0f, 7.0f, kNaN});
  const std::vector<uint32_t> expected{3, 1, 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(histogram_of(column, kNone, kNone, gpu(), 10, 0.0f, 1.0f).background, expected);
  for (auto [lo, hi] : {std::pair{1.0f, 1.0f}, std::pair{2.0f, -2.0f}}) {
    EXPECT_EQ(histogram_of(column, kNone, kNone, gpu(), 4, lo, hi).background,
              (std::vector<uint32_t>{7, 0, 0, 0}));
  }
}

// The NaN in the middle is skipped as on the CPU, and a column holding only +inf has +inf at both
// ends.
TEST_F(GpuReduce, InfinitiesAndNaNInsideTheColumn) {
  const NumericData column(std::vector<float>{1.0f, kNaN, kInf, -2.0f});
  const ExtentResult e = extent_of(column, kNone, kNone, gpu());
  EXPECT_EQ(e.background, (Extent{-2.0f, kInf}));
  EXPECT_EQ(e.background, extent_of(column, kNone, kNone, nullptr).background);
  const NumericData only_inf(std::vector<float>{kInf});
  EXPECT_EQ(extent_of(only_inf, kNone, kNone, gpu()).background, (Extent{kInf, kInf}));
}

// Extents come from the full 64-bit values: the unsigned extent runs from 7 to 2^40, and the
// signed one from -2^33 to 2^31.
TEST_F(GpuReduce, SixtyFourBitIntegersReduceFromTheirFullValues) {
  const uint64_t big = (uint64_t{1} << 32) + 5;
  const NumericData unsigned_column(std::vector<uint64_t>{big, 7, uint64_t{1} << 40});
  EXPECT_EQ(extent_of(unsigned_column, kNone, kNone, gpu()).background,
            (Extent{7.0f, 1099511627776.0f}));
  const NumericData signed_column(
      std::vector<int64_t>{int64_t{1} << 31, -1, -(int64_t{1} << 33)});
  EXPECT_EQ(extent_of(signed_column, kNone, kNone, gpu()).background,
            (Extent{-8589934592.0f, 2147483648.0f}));
  // 2^32 + 5 is in the upper half of [0, 2^33), not in bin 0 as its low 32 bits would be.
  const NumericData two(std::vector<uint64_t>{big, 1});
  // Two bins over [0, 2^33) are 2^32 wide, so 2^32 + 5 goes to bin 1 and 1 goes to bin 0, on the
  // device and the CPU alike.
  EXPECT_EQ(histogram_of(two, kNone, kNone, gpu(), 2, 0.0f, 8589934592.0f).background,
            (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(histogram_of(two, kNone, kNone, nullptr, 2, 0.0f, 8589934592.0f).background,
            (std::vector<uint32_t>{1, 1}));
}

// The partials hold a min and a max per workgroup of 64 elements, chunk by chunk. Elements 0 to
// 127 give (0, 63) and (64, 127), and the last 72 give (128, 191) and (192, 199).
TEST_F(GpuReduce, ExtentPartialsHaveTwoValuesPerWorkgroupOfEveryChunk) {
  // 200 elements in chunks of 128: 2 workgroups, then 2 more for the last 72.
  set_chunk_capacity_for_tests(128);
  std::vector<float> values(200);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const FgBgLists lists = runtime::block_on(
      compute_reduce_fg_bg(ReduceMode::Extent, *gpu(), NumericData(values), kNone, kNone));
  EXPECT_EQ(lists.background,
            (std::vector<float>{0, 63, 64, 127, 128, 191, 192, 199}));
  EXPECT_EQ(lists.foreground, lists.background);
}

// 70 elements make two workgroups, of 64 and 6. The selection's upper bound of -1 is below every
// criteria value of 0, so the foreground is empty. Each foreground partial is then the identity:
// +inf for Min, -inf for Max, 0 for Sum and Count.
TEST_F(GpuReduce, ScalarModesGivePartialsPerWorkgroup) {
  std::vector<float> values(70, 1.0f);
  values[3] = -4.0f;
  values[69] = 9.0f;
  const NumericData column(values);
  const Criteria selection{quantitative(std::vector<float>(70, 0.0f), std::nullopt, -1.0f)};
  struct Case {
    ReduceMode mode;
    std::vector<float> background;
    std::vector<float> foreground;
  };
  const float inf = kInf;
  // The first workgroup's sum is 63 ones plus -4, giving 59, and the second's is 5 ones plus 9,
  // giving 14. Mean gives each workgroup's sum followed by its count.
  const Case cases[] = {
      {ReduceMode::Min, {-4, 1}, {inf, inf}},
      {ReduceMode::Max, {1, 9}, {-inf, -inf}},
      {ReduceMode::Sum, {59, 14}, {0, 0}},
      {ReduceMode::Count, {64, 6}, {0, 0}},
      {ReduceMode::Mean, {59, 64, 14, 6}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const FgBgLists lists =
        runtime::block_on(compute_reduce_fg_bg(c.mode, *gpu(), column, kNone, selection));
    EXPECT_EQ(lists.background, c.background) << static_cast<int>(c.mode);
    EXPECT_EQ(lists.foreground, c.foreground) << static_cast<int>(c.mode);
  }
}

// A wrong-length selection on the GPU path faults with the same length text as the CPU path's
// filtering check.
TEST_F(GpuReduce, CriteriaOfTheWrongLengthEndTheRequest) {
  const NumericData column(std::vector<float>{1.0f, 2.0f});
  const Criteria short_selection{quantitative({0.0f}, 0.0f, std::nullopt)};
  const std::string message =
      fault_message([&] { histogram_of(column, kNone, short_selection, gpu(), 2, 0.0f, 1.0f); });
  EXPECT_NE(message.find("has length 1 but layer has 2 elements"), std::string::npos) << message;
}

TEST_F(GpuReduce, LargeColumnsAreReducedOffTheWorker) {
  // Above the blocking-pool threshold, and across several textures.
  set_texture_capacity_for_tests(50000);
  const std::size_t n = 120000;
  const NumericData column = random_column(DType::Uint16, n, 99);
  const RandomCriteria c = random_criteria(n, 100);
  expect_paths_agree(gpu(), column, c.filtering, c.selection, "large");
}

}  // namespace
}  // namespace orvel_core::compute::reduce::testing
