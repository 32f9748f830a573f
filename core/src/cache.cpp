#include "cache.hpp"

#include <map>
#include <mutex>

#include "layers/text_glyphs.hpp"
#include "zarr/async_zarrita_store.hpp"

namespace orvel_core::cache {

runtime::Task<std::optional<gpu::GpuContext>> get_or_init_gpu_context() {
  co_return co_await runtime::run_blocking([] { return gpu::open_context(); });
}

namespace {
struct ZarrStores {
  std::mutex mutex;
  std::map<std::pair<std::string, bool>, render_traits::SharedStore> stores;
};

ZarrStores& zarr_stores() {
  static auto* stores = new ZarrStores();  // lives until the process ends
  return *stores;
}
}  // namespace

render_traits::SharedStore zarr_store(const std::string& name, bool wait_for_store_gets) {
  // Keyed by name and flag: each request's own `wait_for_store_gets` holds, even for a store
  // that an earlier request created with the other setting.
  auto& all = zarr_stores();
  std::lock_guard lock(all.mutex);
  auto& slot = all.stores[{name, wait_for_store_gets}];
  if (!slot) slot = std::make_shared<zarr::AsyncZarritaStore>(name, wait_for_store_gets);
  return slot;
}

}  // namespace orvel_core::cache

namespace orvel_core::cache {

std::size_t MemoKeyHash::operator()(const MemoKey& key) const noexcept {
  // Boost-style combination; the length is mixed in so ["ab"] and ["a", "b"] differ.
  std::size_t h = std::hash<std::size_t>{}(key.size());
  for (const auto& part : key) {
    h ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

MemoMap<NumericData>& memo_map_numeric_data() {
  thread_local MemoMap<NumericData> map;
  return map;
}
MemoMap<std::vector<float>>& memo_map_vec_f32() {
  thread_local MemoMap<std::vector<float>> map;
  return map;
}
MemoMap<std::vector<int32_t>>& memo_map_vec_i32() {
  thread_local MemoMap<std::vector<int32_t>> map;
  return map;
}
MemoMap<std::vector<std::string>>& memo_map_vec_string() {
  thread_local MemoMap<std::vector<std::string>> map;
  return map;
}
MemoMap<layers::text_glyphs::CachedInternalTextLayerData>& memo_map_internal_text_layer_data() {
  thread_local MemoMap<layers::text_glyphs::CachedInternalTextLayerData> map;
  return map;
}

namespace {
MemoStats& stats_slot(std::size_t kind) {
  static MemoStats stats[5];
  return stats[kind];
}
}  // namespace

MemoStats& memo_stats_numeric_data() { return stats_slot(0); }
MemoStats& memo_stats_vec_f32() { return stats_slot(1); }
MemoStats& memo_stats_vec_i32() { return stats_slot(2); }
MemoStats& memo_stats_vec_string() { return stats_slot(3); }
MemoStats& memo_stats_internal_text_layer_data() { return stats_slot(4); }

}  // namespace orvel_core::cache
