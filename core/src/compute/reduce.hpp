// Extents and histograms of one column over two populations at once: the background (elements
// passing the filtering criteria) and the foreground (those also passing the selection
// criteria). The front ends take the GPU path exactly when they are given a device, the CPU path
// otherwise; both give the same results (see the notes on NaN below).
//
//   auto [bg, fg] = co_await reduce_extent(column, filtering, selection, gpu);  // gpu may be null
//   auto counts = co_await reduce_histogram_with_known_extent(column, filtering, selection, gpu,
//                                                              num_bins, bg.first, bg.second);
//
// Binning (both paths, in f32): x = (v - data_min) / (data_max - data_min) * num_bins, clamped
// to [0, num_bins - 1] and truncated; values below the range count in bin 0, values at or above
// data_max in the last bin, and everything in bin 0 when data_max <= data_min. NaN values count
// in bin 0.
//
// 64-bit integer columns are reduced from their full values on both paths (rounded to f32 on the
// host before upload rather than cut to their low 32 bits), and a column larger than one data
// texture is reduced texture by texture, so a result never depends on whether a device exists.
// The one difference left: on the CPU a NaN first included element makes that population's
// extent (NaN, NaN) while the GPU path ignores NaN values wherever they are.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "emphasis_mode.hpp"
#include "gpu/context.hpp"
#include "numeric_data.hpp"
#include "runtime.hpp"

namespace orvel_core::compute::reduce {

using emphasis_mode::EmphasisCriteria;
using Criteria = std::vector<EmphasisCriteria>;

// Mode numbers are the shader's.
enum class ReduceMode : uint32_t {
  Min = 0,
  Max = 1,
  Sum = 2,
  Extent = 3,
  Histogram = 4,
  Count = 5,
  Mean = 6,
};

// Extra values of the Histogram mode.
struct HistogramRange {
  uint32_t num_bins = 0;
  float data_min = 0.0f;
  float data_max = 0.0f;
};

inline constexpr uint32_t WORKGROUP_SIZE = 64;
// Elements each histogram invocation counts (the shader's HISTOGRAM_RUN).
inline constexpr uint32_t HISTOGRAM_RUN = 32;
// Bins per population held in workgroup memory; wider histograms count in the storage buffer.
inline constexpr uint32_t MAX_HISTOGRAM_BINS = 256;
// The largest bin count either path accepts (the two GPU count lists fill one storage binding
// of the default 128 MiB limit).
inline constexpr uint32_t kMaxBinCount = uint32_t{1} << 24;

using Extent = std::pair<float, float>;  // (min, max)

struct ExtentResult {
  Extent background;
  Extent foreground;
};

struct HistogramResult {
  std::vector<uint32_t> background;
  std::vector<uint32_t> foreground;
};

// Driver result: per-workgroup partials (scalar modes) or the bit patterns of the u32 counters
// (Histogram), split by population.
struct FgBgLists {
  std::vector<float> background;
  std::vector<float> foreground;
};

// ----- Front ends -----

runtime::Task<ExtentResult> reduce_extent(NumericData column, Criteria filtering,
                                          Criteria selection, const gpu::GpuContext* gpu);
runtime::Task<ExtentResult> reduce_extent(std::shared_ptr<const std::vector<float>> values,
                                          Criteria filtering, Criteria selection,
                                          const gpu::GpuContext* gpu);

// Ends the request when a bin count is 0 or above kMaxBinCount (both paths check it first; a
// caller may check before doing other work).
void check_bin_count(uint32_t num_bins);

// A bin count of 0 or above kMaxBinCount ends the request with a clear message on both paths.
runtime::Task<HistogramResult> reduce_histogram_with_known_extent(
    NumericData column, Criteria filtering, Criteria selection, const gpu::GpuContext* gpu,
    uint32_t num_bins, float data_min, float data_max);
runtime::Task<HistogramResult> reduce_histogram_with_known_extent(
    std::shared_ptr<const std::vector<float>> values, Criteria filtering, Criteria selection,
    const gpu::GpuContext* gpu, uint32_t num_bins, float data_min, float data_max);

// ----- GPU driver -----

// One reduction of `column` on `gpu`; `histogram` is read for ReduceMode::Histogram only. Every
// GPU object lives for this call only.
runtime::Task<FgBgLists> compute_reduce_fg_bg(ReduceMode mode, const gpu::GpuContext& gpu,
                                              NumericData column, Criteria filtering,
                                              Criteria selection, HistogramRange histogram = {});

// The whole content of a map-read buffer as f32 values (byte length / 4).
runtime::Task<std::vector<float>> read_back_f32(const gpu::GpuContext& gpu,
                                                const gpu::Buffer& buffer);

// Test hooks: cap the elements of one dispatch and of one input texture below what the device
// allows, so that small columns take the multi-dispatch and multi-texture paths. 0 restores the
// device's limits.
void set_chunk_capacity_for_tests(uint64_t elements);
void set_texture_capacity_for_tests(uint64_t elements);

// ----- CPU reducers -----

// Inclusion by the filtering list alone.
struct FilteredIn {
  const Criteria* filtering;
  bool includes_all() const { return filtering->empty(); }
  bool operator()(uint64_t index) const;
};

// Inclusion by the filtering list, then (only for elements it includes) the selection list.
struct FilteredAndSelectedIn {
  const Criteria* filtering;
  const Criteria* selection;
  bool includes_all() const { return filtering->empty() && selection->empty(); }
  bool operator()(uint64_t index) const;
};

// `num_bins` counts (u32, wrapping) of the included elements; `num_bins` must be at least 1.
// Instantiated for the ten element types and both predicates.
template <typename T, typename Included>
std::vector<uint32_t> cpu_reduce_histogram(std::span<const T> values, uint32_t num_bins,
                                           const Included& included, float data_min,
                                           float data_max);

// (min, max) of the included elements, compared in the element's own type and then converted
// to f32; (+inf, -inf) when none is included.
template <typename T, typename Included>
Extent cpu_reduce_extent(std::span<const T> values, const Included& included);

}  // namespace orvel_core::compute::reduce
