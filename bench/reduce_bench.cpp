// Histogram of 10M float32 values over a known range through the reduction front ends, on the
// GPU path and on the CPU path, next to a plain single-pass C++ loop over the same data with the
// same binning rule. Prints each path's throughput as a ratio of the plain loop's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compute/reduce.hpp"
#include "gpu/context.hpp"
#include "runtime.hpp"

namespace reduce = orvel_core::compute::reduce;
using orvel_core::NumericData;

namespace {

constexpr std::size_t kElements = 10'000'000;
constexpr uint32_t kBins = 64;
constexpr float kMin = -4.0f;
constexpr float kMax = 4.0f;

const std::shared_ptr<const std::vector<float>>& values() {
  static const auto v = [] {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto out = std::make_shared<std::vector<float>>(kElements);
    for (float& x : *out) x = normal(rng);
    return std::shared_ptr<const std::vector<float>>(std::move(out));
  }();
  return v;
}

// Half of the elements pass: the per-element predicate is the CPU path's dominant cost.
const reduce::Criteria& half_filter() {
  static const reduce::Criteria c = [] {
    std::vector<float> keys(kElements);
    for (std::size_t i = 0; i < kElements; ++i) keys[i] = static_cast<float>(i % 2);
    orvel_core::emphasis_mode::QuantitativeCriteriaParams params;
    params.values = NumericData(std::move(keys));
    params.min = 0.5f;
    return reduce::Criteria{orvel_core::emphasis_mode::EmphasisCriteria{std::move(params)}};
  }();
  return c;
}

const orvel_core::gpu::GpuContext* gpu() {
  static const std::optional<orvel_core::gpu::GpuContext> context =
      orvel_core::gpu::open_context();
  return context ? &*context : nullptr;
}

void BM_PlainLoop(benchmark::State& state) {
  const std::vector<float>& v = *values();
  // The range arrives at run time, as it does for the front ends (a constant range of 8 would
  // let the compiler turn the division into a multiplication).
  volatile float runtime_min = kMin;
  volatile float runtime_max = kMax;
  const float lo = runtime_min;
  const float range = runtime_max - lo;
  const float nb = static_cast<float>(kBins);
  const float top = static_cast<float>(kBins - 1);
  for (auto _ : state) {
    std::vector<uint32_t> counts(kBins, 0);
    for (const float x : v) {
      float t = (x - lo) / range * nb;
      t = t < 0.0f ? 0.0f : t;
      t = t > top ? top : t;
      ++counts[static_cast<uint32_t>(t)];
    }
    benchmark::DoNotOptimize(counts.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void run_front_end(benchmark::State& state, const orvel_core::gpu::GpuContext* device,
                   const reduce::Criteria& filtering) {
  const NumericData column(values());
  for (auto _ : state) {
    reduce::HistogramResult r =
        orvel_core::runtime::block_on(reduce::reduce_histogram_with_known_extent(
            column, filtering, {}, device, kBins, kMin, kMax));
    benchmark::DoNotOptimize(r.background.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void BM_CpuPath(benchmark::State& state) { run_front_end(state, nullptr, {}); }
void BM_CpuPathFiltered(benchmark::State& state) { run_front_end(state, nullptr, half_filter()); }

void BM_GpuPath(benchmark::State& state) {
  if (gpu() == nullptr) return state.SkipWithError("no GPU adapter");
  run_front_end(state, gpu(), {});
}
void BM_GpuPathFiltered(benchmark::State& state) {
  if (gpu() == nullptr) return state.SkipWithError("no GPU adapter");
  run_front_end(state, gpu(), half_filter());
}

// The extent of the same column on the GPU (the first pass of a histogram whose range is not
// given), against a plain min/max loop.
void BM_PlainExtentLoop(benchmark::State& state) {
  const std::vector<float>& v = *values();
  for (auto _ : state) {
    float lo = v[0], hi = v[0];
    for (const float x : v) {
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
    }
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void BM_GpuExtent(benchmark::State& state) {
  if (gpu() == nullptr) return state.SkipWithError("no GPU adapter");
  const NumericData column(values());
  for (auto _ : state) {
    auto r = orvel_core::runtime::block_on(reduce::reduce_extent(column, {}, {}, gpu()));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

// Reductions finish on other threads: measure wall time.
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuPathFiltered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuPathFiltered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainExtentLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuExtent)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const auto plain = seconds_.find("BM_PlainLoop/real_time");
    if (plain == seconds_.end()) return;
    std::printf("\nHistogram of %zu float32 values, %u bins: throughput over the plain loop's\n",
                kElements, kBins);
    for (const char* name :
         {"BM_CpuPath", "BM_GpuPath", "BM_CpuPathFiltered", "BM_GpuPathFiltered"}) {
      const auto it = seconds_.find(std::string(name) + "/real_time");
      if (it == seconds_.end()) continue;
      std::printf("  %-20s %6.3fx\n", name, plain->second / it->second);
    }
    const auto plain_extent = seconds_.find("BM_PlainExtentLoop/real_time");
    const auto gpu_extent = seconds_.find("BM_GpuExtent/real_time");
    if (plain_extent != seconds_.end() && gpu_extent != seconds_.end()) {
      std::printf("Extent of the same values: GPU path %.3fx the plain min/max loop's throughput\n",
                  plain_extent->second / gpu_extent->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
