#include "cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "zarr/async_zarrita_store.hpp"

namespace orvel_core::cache {

namespace {

struct ZarrStores {
  std::mutex mutex;
  std::map<std::pair<std::string, bool>, render_traits::SharedStore> stores;
};

std::atomic<runtime::Limiter*> g_device_slots{nullptr};
std::atomic<ZarrStores*> g_zarr_stores{nullptr};

runtime::Limiter& device_slots() {
  return runtime::made_once(g_device_slots,
                            [] { return new runtime::Limiter(device_slot_count()); });
}

ZarrStores& zarr_stores() {
  return runtime::made_once(g_zarr_stores, [] { return new ZarrStores(); });
}

// A forked child gets slots of its own (the parent's holders never give theirs back there) and
// makes its fallback stores again; the parent's are left as they are.
void start_afresh_after_fork() {
  g_device_slots.store(nullptr, std::memory_order_release);
  g_zarr_stores.store(nullptr, std::memory_order_release);
}
[[maybe_unused]] const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, &start_afresh_after_fork);

}  // namespace

// One device per processor keeps every processor busy; a few more let requests that read
// stores overlap their waits on a small machine.
std::size_t device_slot_count() { return std::max<std::size_t>(4, runtime::worker_count()); }

runtime::Task<std::optional<gpu::GpuContext>> get_or_init_gpu_context(
    std::chrono::steady_clock::duration* waited) {
  // Each open device costs several MiB, and every processor is busy once as many requests draw
  // as there are processors: further requests wait here, in order, before they open theirs. A
  // request the host started while answering another request's callback does not wait, since
  // that request keeps its slot until the host answers.
  // Outside a request (tests, tools) devices are not limited.
  auto local = runtime::request_local(co_await asio::this_coro::executor);
  std::shared_ptr<runtime::Limiter::Permit> slot;
  if (local && !local->serves_another_request) {
    const auto asked = std::chrono::steady_clock::now();
    slot = std::make_shared<runtime::Limiter::Permit>(co_await device_slots().acquire());
    if (waited != nullptr) *waited = std::chrono::steady_clock::now() - asked;
  }
  auto context = co_await runtime::run_blocking([] { return gpu::open_context(); });
  if (context && slot) context->hold_until_closed(std::move(slot));
  co_return context;
}

std::size_t MemoKeyHash::operator()(const MemoKey& key) const {
  std::size_t h = key.size();
  for (const auto& part : key) {
    h ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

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
