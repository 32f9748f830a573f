#include "cache.hpp"

namespace orvel_core::cache {

runtime::Task<std::optional<gpu::GpuContext>> get_or_init_gpu_context() {
  co_return co_await runtime::run_blocking([] { return gpu::open_context(); });
}

}  // namespace orvel_core::cache
