// Process-wide state of the engine: per-request GPU device opening, and the fallback stores.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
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
//
// At most `device_slot_count()` requests hold a device at once: a request waits its turn, in the
// order of asking, before it opens one (the wait counts toward its time-out and ends with its
// cancellation), and the device gives its slot back when it closes.
// `waited`, when given, receives the time spent waiting for the slot.
runtime::Task<std::optional<gpu::GpuContext>> get_or_init_gpu_context(
    std::chrono::steady_clock::duration* waited = nullptr);
std::size_t device_slot_count();

// ---- Memo caches ------------------------------------------------------------------------------
//
// Per-thread maps from a key (a list of texts, first the kind of value) to a shared immutable
// value, never evicted. A request's coroutine may resume on another worker after any
// suspension, so a memo step looks up, lets go of the map, awaits the computation, and only
// then inserts (on whatever thread it is on by then).

using MemoKey = std::vector<std::string>;

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& key) const;
};

// Process-wide counts of one memo map's lookups, for tests and debug logs.
struct MemoStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

template <typename V, typename Tag = V>
class MemoMap {
 public:
  using Value = std::shared_ptr<const V>;

  static Value find(const MemoKey& key) {
    auto& map = thread_map();
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
  static void insert(MemoKey key, Value value) { thread_map().insert_or_assign(std::move(key), std::move(value)); }
  static std::size_t thread_size() { return thread_map().size(); }
  static MemoStats& stats() {
    static MemoStats s;
    return s;
  }

 private:
  static std::unordered_map<MemoKey, Value, MemoKeyHash>& thread_map() {
    thread_local std::unordered_map<MemoKey, Value, MemoKeyHash> map;
    return map;
  }
};

// The memo step: with `use_cache` a value stored under `key` on this thread is answered
// without running `compute`; otherwise `compute` runs and a value it yields is stored (when
// `use_cache`) and answered. `compute` yields nullopt on failure (the caller keeps its own
// error); failures are never stored.
template <typename Map, typename Compute>
runtime::Task<typename Map::Value> use_memo(MemoKey key, bool use_cache, Compute compute) {
  if (use_cache) {
    if (auto hit = Map::find(key)) {
      ++Map::stats().hits;
      co_return hit;
    }
    ++Map::stats().misses;
  }
  auto computed = co_await compute();
  if (!computed) co_return nullptr;
  using V = typename Map::Value::element_type;
  auto value = std::make_shared<V>(std::move(*computed));
  if (use_cache) Map::insert(std::move(key), value);
  co_return value;
}

using NumericDataMemo = MemoMap<numeric_data::NumericData>;
using VecF32Memo = MemoMap<std::vector<float>>;
using VecI32Memo = MemoMap<std::vector<int32_t>>;
using VecStringMemo = MemoMap<std::vector<std::string>>;

template <typename Compute>
auto use_memo_numeric_data(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<NumericDataMemo>(std::move(key), use_cache, std::move(compute));
}
template <typename Compute>
auto use_memo_vec_f32(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<VecF32Memo>(std::move(key), use_cache, std::move(compute));
}
template <typename Compute>
auto use_memo_vec_i32(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<VecI32Memo>(std::move(key), use_cache, std::move(compute));
}
template <typename Compute>
auto use_memo_vec_string(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<VecStringMemo>(std::move(key), use_cache, std::move(compute));
}

// The text layer's glyph data (`USE_MEMO_CACHE_INTERNAL_TEXT_LAYER_DATA`); callers include
// layers/text_glyphs.hpp for the complete type.
using InternalTextLayerDataMemo = MemoMap<layers::text_glyphs::CachedInternalTextLayerData>;
template <typename Compute>
auto use_memo_internal_text_layer_data(MemoKey key, bool use_cache, Compute compute) {
  return use_memo<InternalTextLayerDataMemo>(std::move(key), use_cache, std::move(compute));
}

// The fallback store of a name (`ZARR_STORES`): made on first use with the given
// `wait_for_store_gets`, then kept for the life of the process.
render_traits::SharedStore zarr_store(const std::string& name, bool wait_for_store_gets);

}  // namespace orvel_core::cache
