#include "cache.hpp"

#include <map>
#include <mutex>

#include "zarr/async_zarrita_store.hpp"

namespace orvel_core::cache {

runtime::Task<std::optional<gpu::GpuContext>> get_or_init_gpu_context() {
  co_return co_await runtime::run_blocking([] { return gpu::open_context(); });
}

std::size_t MemoKeyHash::operator()(const MemoKey& key) const {
  std::size_t h = key.size();
  for (const auto& part : key) {
    h ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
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
