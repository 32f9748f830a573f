// Reading a 10M-element float32 array stored as ten zstd chunks of 1M elements from an
// in-memory store, next to plain zstd decompression of the same chunks on the same pool.
// The reader's overhead is the gap between the two throughputs.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <latch>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "reader/array.hpp"
#include "runtime.hpp"
#include "zarr_test_storage.hpp"

namespace {

constexpr uint64_t kElements = 10'000'000;
constexpr uint64_t kChunk = 1'000'000;
constexpr std::size_t kChunks = (kElements + kChunk - 1) / kChunk;

struct Corpus {
  std::shared_ptr<orvel_test::MemoryStorage> store = std::make_shared<orvel_test::MemoryStorage>();
  std::vector<std::vector<uint8_t>> chunks;
};

// A smooth signal with noise: compresses like measured data, not like zeros or pure noise.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> values(kElements);
    for (uint64_t i = 0; i < kElements; ++i) {
      values[i] = std::round((std::sin(static_cast<float>(i) * 1e-4f) + noise(rng)) * 1000.0f) /
                  1000.0f;
    }
    out.store->set_text(
        "a/zarr.json",
        R"({"zarr_format":3,"node_type":"array","shape":[)" + std::to_string(kElements) +
            R"(],"data_type":"float32","chunk_grid":{"name":"regular","configuration":)"
            R"({"chunk_shape":[)" +
            std::to_string(kChunk) +
            R"(]}},"chunk_key_encoding":{"name":"default"},"fill_value":0,"codecs":[)"
            R"({"name":"bytes","configuration":{"endian":"little"}},)"
            R"({"name":"zstd","configuration":{"level":3}}]})");
    for (std::size_t c = 0; c < kChunks; ++c) {
      const std::size_t n = std::min<uint64_t>(kChunk, kElements - c * kChunk);
      // Edge chunks are stored whole, as Zarr writes them.
      std::vector<float> chunk(kChunk, 0.0f);
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(c * kChunk), n, chunk.begin());
      std::vector<uint8_t> packed(ZSTD_compressBound(kChunk * 4));
      const std::size_t size =
          ZSTD_compress(packed.data(), packed.size(), chunk.data(), kChunk * 4, 3);
      packed.resize(size);
      out.store->set("a/c/" + std::to_string(c), packed);
      out.chunks.push_back(std::move(packed));
    }
    return out;
  }();
  return c;
}

void BM_ZarrReadWholeArray(benchmark::State& state) {
  const auto& c = corpus();
  auto array = orvel_core::runtime::block_on(orvel_zarr::reader::Array::open(c.store, "a"));
  if (!array) {
    state.SkipWithError(array.error().debug_text().c_str());
    return;
  }
  for (auto _ : state) {
    auto values = orvel_core::runtime::block_on(array->read_all<float>());
    if (!values || values->size() != kElements) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(values->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 4));
}

// The floor: the same chunks decompressed concurrently on the pool the reader decodes on.
// With state.range(0) set, each round decodes into a new vector, as the reader returns one.
void BM_PlainZstdOnTheSamePool(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<float> out(kChunks * kChunk);
  for (auto _ : state) {
    if (state.range(0)) out = std::vector<float>(kChunks * kChunk);
    std::latch done(static_cast<std::ptrdiff_t>(kChunks));
    for (std::size_t i = 0; i < kChunks; ++i) {
      asio::post(orvel_core::runtime::blocking_pool(), [&, i] {
        ZSTD_decompress(out.data() + i * kChunk, kChunk * 4, c.chunks[i].data(),
                        c.chunks[i].size());
        done.count_down();
      });
    }
    done.wait();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 4));
}

void BM_PlainZstdOneThread(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<float> out(kChunks * kChunk);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kChunks; ++i) {
      ZSTD_decompress(out.data() + i * kChunk, kChunk * 4, c.chunks[i].data(), c.chunks[i].size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 4));
}

BENCHMARK(BM_ZarrReadWholeArray)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainZstdOnTheSamePool)
    ->ArgName("fresh_output")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_PlainZstdOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the runs as usual and records their real times for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  // The time of the first run whose name contains every part.
  double time_of(std::initializer_list<std::string_view> parts) const {
    for (const auto& [name, time] : times_) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view p) { return name.find(p) != std::string::npos; })) {
        return time;
      }
    }
    return 0.0;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double reader = reporter.time_of({"BM_ZarrReadWholeArray"});
  const double plain = reporter.time_of({"BM_PlainZstdOnTheSamePool", "fresh_output:1"});
  if (reader > 0 && plain > 0) {
    std::printf(
        "Zarr read of 10M float32 (zstd): %.1f ms, plain zstd into fresh memory %.1f ms; "
        "throughput ratio reader/plain %.2f (goal >= 0.7)\n",
        reader, plain, plain / reader);
  }
  benchmark::Shutdown();
  return 0;
}
