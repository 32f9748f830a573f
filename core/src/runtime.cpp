#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace orvel_core::runtime {

namespace {
std::atomic<std::size_t> g_worker_count{0};
}

std::size_t worker_count() {
  const std::size_t n = g_worker_count.load();
  if (n != 0) return n;
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void set_worker_count_for_tests(std::size_t n) { g_worker_count.store(n); }

asio::thread_pool& workers() {
  // Intentionally leaked: the pool lives until the process ends, and joining its threads during
  // static destruction (after the interpreter is gone) is never wanted.
  static auto* pool = new asio::thread_pool(worker_count());
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max<std::size_t>(2, worker_count()));
  return *pool;
}

asio::strand<asio::thread_pool::executor_type> make_request_strand() {
  return asio::make_strand(workers().get_executor());
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace orvel_core::runtime
