// Ear clipping of concave stars of 1 000, 10 000 and 100 000 points, next to a plain loop over
// the same ring (the shoelace area, one pass). Prints the time per point of each size, its ratio
// to the plain loop's, and how the time per point grows from 1 000 to 100 000 points.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "triangulation.hpp"

using orvel_core::curve_and_polygon_utils::PointF32;

namespace {

constexpr int kSizes[] = {1'000, 10'000, 100'000};

// Points alternate between two radii: every other corner is reflex.
std::vector<PointF32> star(std::size_t points) {
  std::vector<PointF32> ring;
  ring.reserve(points);
  for (std::size_t i = 0; i < points; ++i) {
    const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(points);
    const double r = i % 2 == 0 ? 100.0 : 70.0;
    ring.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
  }
  return ring;
}

void BM_EarClip(benchmark::State& state) {
  const auto ring = star(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto triangles = orvel_core::triangulation::ear_clip(ring);
    benchmark::DoNotOptimize(triangles.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainLoop(benchmark::State& state) {
  const auto ring = star(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    double area2 = 0.0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      area2 += double{ring[j].x} * ring[i].y - double{ring[i].x} * ring[j].y;
    }
    benchmark::DoNotOptimize(area2);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EarClip)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoop)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Unit(
    benchmark::kMicrosecond);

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
    std::printf("\nEar clipping of concave stars: time per point, and its ratio to a plain loop\n");
    double first = 0.0;
    double last = 0.0;
    for (const int n : kSizes) {
      const auto clip = seconds_.find("BM_EarClip/" + std::to_string(n));
      const auto plain = seconds_.find("BM_PlainLoop/" + std::to_string(n));
      if (clip == seconds_.end() || plain == seconds_.end()) return;
      // Adjusted times are in the benchmark's unit (microseconds).
      const double per_point_ns = clip->second * 1e3 / n;
      std::printf("  %7d points  %8.1f ns/point  %8.1fx the plain loop\n", n, per_point_ns,
                  clip->second / plain->second);
      if (n == kSizes[0]) first = per_point_ns;
      last = per_point_ns;
    }
    std::printf("  time per point at %d over %d: %.2fx (goal: within 3x)\n", kSizes[2], kSizes[0],
                last / first);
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
