// Process-wide and per-thread state of the engine: per-request GPU device opening, the fallback
// stores, and the per-thread memo caches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "gpu/context.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"
#include "runtime.hpp"

namespace orvel_core::layers::text_glyphs {
struct CachedInternalTextLayerData;
}

namespace orvel_core::cache {

// Opens a new WebGPU instance, adapter, device and queue for one request; nothing is kept
// between calls, so two requests never share a device. Absent when no adapter is found or the
// device cannot be created (the caller decides what that means for its request). The device
// has the WebGPU default limits (max 2D texture dimension 8192) and an error handler that
// turns validation errors into request faults (see gpu::GpuContext).
//
// Opening creates a Vulkan or OpenGL ES instance, which can take a while: the work runs on the
// runtime's blocking pool and the caller resumes on its own executor. The blocking form is
// gpu::open_context().
runtime::Task<std::optional<gpu::GpuContext>> get_or_init_gpu_context();

// The fallback store of a name (`ZARR_STORES`): made on first use with the given
// `wait_for_store_gets`, then kept for the life of the process.
render_traits::SharedStore zarr_store(const std::string& name, bool wait_for_store_gets);

// ---------------------------------------------------------------------------------------------
// Memo caches.
//
// Each worker thread has one map per value type, from a key (a list of texts compared element by
// element) to a shared immutable value. Maps are unlocked, never evicted and live as long as
// their thread. A coroutine may resume on another worker after any co_await, so nothing here
// hands out a reference into a map: `use_memo` looks the key up, lets go of the map, awaits the
// computation, and only then fetches the (current thread's) map again to insert.
//
//   auto result = co_await cache::use_memo_numeric_data(
//       {"zarr_numeric_data_arr", store_name, path}, view.cache_enabled,
//       [&]() -> runtime::Task<std::variant<NumericData, LoadError>> { ... });
//   if (auto* column = std::get_if<0>(&result)) ... // std::shared_ptr<const NumericData>

using MemoKey = std::vector<std::string>;

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& key) const noexcept;
};

// Counters of one map kind over all threads (for tests and diagnostics).
struct MemoStats {
  std::atomic<uint64_t> hits{0};          // lookups answered from a map
  std::atomic<uint64_t> computations{0};  // computations started (misses and cache off)
  std::atomic<uint64_t> insertions{0};    // successful values stored
};

// One thread's map of values of type V. Created empty; the hash map itself appears with the
// first insertion.
template <typename V>
class MemoMap {
 public:
  using Value = std::shared_ptr<const V>;

  // A new reference to the stored value, or null.
  Value find(const MemoKey& key) const {
    if (!map_ || map_->empty()) return nullptr;
    auto it = map_->find(key);
    return it == map_->end() ? nullptr : it->second;
  }
  // Stores `value` under `key`, replacing (and releasing) what was there.
  void insert(MemoKey key, Value value) {
    if (!map_) map_.emplace();
    map_->insert_or_assign(std::move(key), std::move(value));
  }
  std::size_t size() const { return map_ ? map_->size() : 0; }

 private:
  std::optional<std::unordered_map<MemoKey, Value, MemoKeyHash>> map_;
};

// The current thread's map of a kind, and the kind's counters. Fetch the map again after every
// suspension: the caller may be on another thread by then.
template <typename V>
using MemoMapAccess = MemoMap<V>& (*)();

MemoMap<NumericData>& memo_map_numeric_data();           // USE_MEMO_CACHE_NUMERIC_DATA
MemoMap<std::vector<float>>& memo_map_vec_f32();         // USE_MEMO_CACHE_VEC_F32
MemoMap<std::vector<int32_t>>& memo_map_vec_i32();       // USE_MEMO_CACHE_VEC_I32
MemoMap<std::vector<std::string>>& memo_map_vec_string();  // USE_MEMO_CACHE_VEC_STRING
MemoMap<layers::text_glyphs::CachedInternalTextLayerData>&
memo_map_internal_text_layer_data();  // USE_MEMO_CACHE_INTERNAL_TEXT_LAYER_DATA

MemoStats& memo_stats_numeric_data();
MemoStats& memo_stats_vec_f32();
MemoStats& memo_stats_vec_i32();
MemoStats& memo_stats_vec_string();
MemoStats& memo_stats_internal_text_layer_data();

// The outcome of a memo call: the shared value, or the computation's error.
template <typename V, typename E>
using MemoResult = std::variant<std::shared_ptr<const V>, E>;

namespace detail {
template <typename R>
struct ComputeOutcome;  // R = std::variant<V, E>
template <typename V, typename E>
struct ComputeOutcome<std::variant<V, E>> {
  using Value = V;
  using Error = E;
};
template <typename Compute>
using OutcomeOf = ComputeOutcome<typename std::invoke_result_t<Compute&>::value_type>;
}  // namespace detail

// Returns the value stored under `key` on this thread, or runs `compute` (a callable returning
// Task<std::variant<V, E>>) and, on a value, stores it. With `use_cache` off the map is neither
// read nor written. Errors are returned unchanged and leave nothing behind. Concurrent misses
// on one thread each compute; the last to finish stays.
template <typename V, typename Compute>
runtime::Task<MemoResult<V, typename detail::OutcomeOf<Compute>::Error>> use_memo(
    MemoMapAccess<V> map, MemoStats& stats, MemoKey key, bool use_cache, Compute compute) {
  using E = typename detail::OutcomeOf<Compute>::Error;
  static_assert(std::is_same_v<typename detail::OutcomeOf<Compute>::Value, V>,
                "the computation must yield the map's value type");
  if (use_cache) {
    if (auto hit = map().find(key)) {
      stats.hits.fetch_add(1, std::memory_order_relaxed);
      co_return MemoResult<V, E>(std::in_place_index<0>, std::move(hit));
    }
  }
  stats.computations.fetch_add(1, std::memory_order_relaxed);
  auto outcome = co_await compute();
  if (outcome.index() == 1) {
    co_return MemoResult<V, E>(std::in_place_index<1>, std::get<1>(std::move(outcome)));
  }
  auto value = std::make_shared<const V>(std::get<0>(std::move(outcome)));
  if (use_cache) {
    map().insert(std::move(key), value);  // this thread's map, fetched after the await
    stats.insertions.fetch_add(1, std::memory_order_relaxed);
  }
  co_return MemoResult<V, E>(std::in_place_index<0>, std::move(value));
}

template <typename Compute>
auto use_memo_numeric_data(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<NumericData>(&memo_map_numeric_data, memo_stats_numeric_data(), std::move(key),
                               use_cache, std::move(compute));
}
template <typename Compute>
auto use_memo_vec_f32(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<std::vector<float>>(&memo_map_vec_f32, memo_stats_vec_f32(), std::move(key),
                                      use_cache, std::move(compute));
}
template <typename Compute>
auto use_memo_vec_i32(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<std::vector<int32_t>>(&memo_map_vec_i32, memo_stats_vec_i32(), std::move(key),
                                        use_cache, std::move(compute));
}
template <typename Compute>
auto use_memo_vec_string(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<std::vector<std::string>>(&memo_map_vec_string, memo_stats_vec_string(),
                                            std::move(key), use_cache, std::move(compute));
}
// Needs the complete CachedInternalTextLayerData (layers/text_glyphs.hpp) where it is called.
template <typename Compute>
auto use_memo_internal_text_layer_data(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<layers::text_glyphs::CachedInternalTextLayerData>(
      &memo_map_internal_text_layer_data, memo_stats_internal_text_layer_data(), std::move(key),
      use_cache, std::move(compute));
}

}  // namespace orvel_core::cache
