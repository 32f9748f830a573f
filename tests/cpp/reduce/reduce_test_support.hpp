// Columns and criteria shared by the CPU and GPU reduction tests.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "compute/reduce.hpp"
#include "emphasis_mode.hpp"
#include "fault.hpp"
#include "numeric_data.hpp"
#include "runtime.hpp"

namespace orvel_core::compute::reduce::testing {

namespace em = emphasis_mode;
using numeric_data::DType;

// Non-finite float constants, named once for tests that build columns or bounds with infinities
// and NaNs.
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Drives the asynchronous extent reduction to completion on the calling thread with
// runtime::block_on, so a test can compare the result directly; gpu is passed through unchanged
// and reduce_extent decides what it selects.
inline ExtentResult extent_of(const NumericData& column, const Criteria& filtering,
                              const Criteria& selection, const gpu::GpuContext* gpu) {
  return runtime::block_on(reduce_extent(column, filtering, selection, gpu));
}

// The same synchronous wrapper for a histogram whose bin range data_min..data_max is supplied by
// the caller rather than found by an extent pass, so a test can fix the bin edges itself.
inline HistogramResult histogram_of(const NumericData& column, const Criteria& filtering,
                                    const Criteria& selection, const gpu::GpuContext* gpu,
                                    uint32_t num_bins, float data_min, float data_max) {
  return runtime::block_on(reduce_histogram_with_known_extent(column, filtering, selection, gpu,
                                                              num_bins, data_min, data_max));
}

// The message of the request fault `f` ends with, or "" when it succeeds.
template <typename F>
std::string fault_message(F f) {
  // Only RequestFault is caught; any other exception escapes to the test and fails it instead of
  // reading as success.
  try {
    f();
  } catch (const RequestFault& e) {
    return e.what();
  }
  // An empty string stands for success, so a fault whose message is empty looks the same as no
  // fault.
  return "";
}

// Builds a range criterion over its own value column; a nullopt bound leaves that side open,
// max_exclusive makes the upper bound strict, and the fourth parameter is left unset.
inline em::EmphasisCriteria quantitative(std::vector<float> values, std::optional<float> min,
                                         std::optional<float> max, bool max_exclusive = false) {
  return em::EmphasisCriteria{em::QuantitativeCriteriaParams{
      NumericData(std::move(values)), min, max, std::nullopt, max_exclusive}};
}

// Builds a membership criterion: each row's int32 code is tested against the included codes, which
// are held as int64.
inline em::EmphasisCriteria categorical(std::vector<int32_t> codes,
                                        std::vector<int64_t> included) {
  return em::EmphasisCriteria{
      em::CategoricalCriteriaParams{NumericData(std::move(codes)), std::move(included)}};
}

// Random values spanning the element type (integers) or a wide signed range (floats), with
// repeats so that bin edges and ties are hit.
inline NumericData random_column(DType dtype, std::size_t n, uint64_t seed) {
  // A seeded engine, so one seed reproduces the same column for the CPU and GPU runs.
  std::mt19937_64 rng(seed);
  // A templated lambda: T picks the element type, and lo/hi give its full range for the non-64-bit
  // case.
  auto ints = [&]<typename T>(T lo, T hi) {
    std::vector<T> v(n);
    std::uniform_int_distribution<int64_t> small(-8, 8);
    for (std::size_t i = 0; i < n; ++i) {
      // Every fifth element (i = 0, 5, 10, ...) is drawn from -8..8 instead of the full range,
      // which gives repeats and small values.
      if (i % 5 == 0) {
        // Small integers land exactly on bin edges.
        const int64_t s = small(rng);
        // Unsigned types take the magnitude, so a draw of -3 becomes 3 and these values stay in
        // 0..8.
        v[i] = static_cast<T>(std::is_signed_v<T> ? s : (s < 0 ? -s : s));
      } else if constexpr (sizeof(T) == 8) {
        const uint64_t bits = rng();
        v[i] = static_cast<T>(bits);
      } else {
        v[i] = static_cast<T>(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
      }
    }
    return NumericData(std::move(v));
  };
  // The argument is a dummy whose only job is to deduce T.
  auto floats = [&]<typename T>(T) {
    std::vector<T> v(n);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    std::uniform_int_distribution<int> small(-10, 10);
    for (std::size_t i = 0; i < n; ++i) {
      // Every fourth element is a whole number in -10..10 and the rest are spread over ±1e6; for
      // Float32 the wide draws are rounded to float.
      v[i] = i % 4 == 0 ? static_cast<T>(small(rng)) : static_cast<T>(wide(rng));
    }
    return NumericData(std::move(v));
  };
  switch (dtype) {
    case DType::Uint8:
      return ints(uint8_t{0}, uint8_t{255});
    case DType::Uint16:
      return ints(uint16_t{0}, uint16_t{65535});
    case DType::Uint32:
      return ints(uint32_t{0}, std::numeric_limits<uint32_t>::max());
    case DType::Uint64:
      return ints(uint64_t{0}, std::numeric_limits<uint64_t>::max());
    case DType::Int8:
      return ints(int8_t{-128}, int8_t{127});
    case DType::Int16:
      return ints(int16_t{-32768}, int16_t{32767});
    case DType::Int32:
      return ints(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    case DType::Int64:
      return ints(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    case DType::Float32:
      return floats(0.0f);
    case DType::Float64:
      return floats(0.0);
  }
  // Reached only for a dtype outside the listed cases, and answers an empty column.
  return NumericData();
}

// Filtering: a value column in [0, 1) at least 0.25 and a code in {0, 2, 3}; selection: a
// second value column below 0.6. Values are multiples of 1/64, so both forms decide alike.
struct RandomCriteria {
  Criteria filtering;
  Criteria selection;
};

// One engine fills both value columns and the code column in a fixed order per row, so a single
// seed fixes all three.
inline RandomCriteria random_criteria(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> sixty_fourths(0, 63);
  std::uniform_int_distribution<int32_t> code(0, 4);
  std::vector<float> a(n), b(n);
  std::vector<int32_t> codes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // k/64 for k in 0..63 is exact in float (16/64 = 0.25), so comparisons against 0.25 and 0.6
    // carry no rounding doubt.
    a[i] = static_cast<float>(sixty_fourths(rng)) / 64.0f;
    b[i] = static_cast<float>(sixty_fourths(rng)) / 64.0f;
    codes[i] = code(rng);
  }
  RandomCriteria c;
  c.filtering.push_back(quantitative(a, 0.25f, std::nullopt));
  // Codes are drawn from 0..4, so rows with code 1 or 4 fail this criterion.
  c.filtering.push_back(categorical(codes, {0, 2, 3}));
  // The upper bound 0.6 is exclusive: 38/64 = 0.59375 passes and 39/64 = 0.609375 does not.
  c.selection.push_back(quantitative(b, std::nullopt, 0.6f, true));
  return c;
}

}  // namespace orvel_core::compute::reduce::testing
