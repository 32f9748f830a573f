#include "runtime.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <asio/system_error.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace orvel_core::runtime {

namespace {
std::atomic<std::size_t> g_worker_count{0};
}

std::size_t worker_count() {
  const std::size_t n = g_worker_count.load();
  if (n != 0) return n;
  // The processors this process may run on (its affinity), not every processor of the machine.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void set_worker_count_for_tests(std::size_t n) { g_worker_count.store(n); }

namespace {
// Each worker thread would otherwise get an allocator arena of its own, and the memory a request
// frees stays cached there: resident memory grew with every further identical request. A few
// shared arenas keep it flat. A MALLOC_ARENA_MAX the process was started with is left alone.
void bound_allocator_arenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
  });
#endif
}

// Set once a pool exists, so that shutting down never creates one.
std::atomic<asio::thread_pool*> g_workers{nullptr};
std::atomic<asio::thread_pool*> g_blocking{nullptr};
std::atomic<std::uint64_t> g_fork_generation{0};

// The pool in `slot`, made if there is none yet. Intentionally leaked: the pool lives until the
// process ends, and joining its threads during static destruction (after the interpreter is
// gone) is never wanted; `shut_down` joins them.
asio::thread_pool& pool_in(std::atomic<asio::thread_pool*>& slot, std::size_t threads) {
  return made_once(slot, [threads] {
    bound_allocator_arenas();
    return new asio::thread_pool(threads);
  });
}

struct RequestLocals {
  std::mutex mutex;
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<RequestLocal>>> entries;
};
std::atomic<RequestLocals*> g_request_locals{nullptr};

RequestLocals& request_locals() {
  return made_once(g_request_locals, [] { return new RequestLocals(); });
}

// In the child (one thread, nothing else runs): the parent's pools and request states are
// forgotten, not destroyed, since their threads are gone and their locks may be held.
void start_afresh_after_fork() {
  g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  g_workers.store(nullptr, std::memory_order_release);
  g_blocking.store(nullptr, std::memory_order_release);
  g_request_locals.store(nullptr, std::memory_order_release);
}

[[maybe_unused]] const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, &start_afresh_after_fork);
}  // namespace

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_acquire); }

asio::thread_pool& workers() { return pool_in(g_workers, worker_count()); }

asio::thread_pool& blocking_pool() {
  return pool_in(g_blocking, std::max<std::size_t>(2, worker_count()));
}

void shut_down() {
  for (auto* pool : {g_workers.load(), g_blocking.load()}) {
    if (pool == nullptr) continue;
    pool->stop();
    pool->join();
  }
}

asio::strand<asio::thread_pool::executor_type> make_request_strand() {
  return asio::make_strand(workers().get_executor());
}

void attach_request_local(const asio::any_io_executor& ex, std::shared_ptr<RequestLocal> local) {
  auto& all = request_locals();
  std::lock_guard lock(all.mutex);
  all.entries.emplace_back(ex, std::move(local));
}

void detach_request_local(const asio::any_io_executor& ex) {
  std::shared_ptr<RequestLocal> released;  // dropped outside the mutex
  auto& all = request_locals();
  std::lock_guard lock(all.mutex);
  for (auto it = all.entries.begin(); it != all.entries.end(); ++it) {
    if (it->first == ex) {
      released = std::move(it->second);
      all.entries.erase(it);
      break;
    }
  }
}

std::shared_ptr<RequestLocal> request_local(const asio::any_io_executor& ex) {
  auto& all = request_locals();
  std::lock_guard lock(all.mutex);
  for (auto& [e, local] : all.entries) {
    if (e == ex) return local;
  }
  return nullptr;
}

// Each waiter has a channel of its own, so that cancelling one never walks the others (a channel
// looks through all its waiters to cancel one).
struct Limiter::State {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ready(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, int)> ready;
    bool admitted = false;   // a permit was handed to it
    bool abandoned = false;  // it stopped waiting first
  };

  std::mutex mutex;
  std::size_t free = 0;
  std::deque<std::shared_ptr<Waiter>> queue;

  // Hands a permit to the first waiter still waiting, or keeps it.
  void release() {
    std::lock_guard lock(mutex);
    while (!queue.empty()) {
      auto next = std::move(queue.front());
      queue.pop_front();
      if (next->abandoned) continue;
      next->admitted = true;
      next->ready.try_send(asio::error_code{}, 0);
      return;
    }
    ++free;
  }
};

Limiter::Limiter(std::size_t n) : state_(std::make_shared<State>()) {
  state_->free = std::max<std::size_t>(n, 1);
}

Limiter::Permit::~Permit() {
  if (state_) state_->release();
}

Task<Limiter::Permit> Limiter::acquire() {
  auto state = state_;
  auto waiter = std::make_shared<State::Waiter>(co_await asio::this_coro::executor);
  bool admitted_now = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->free > 0 && state->queue.empty()) {
      --state->free;
      admitted_now = true;
    } else {
      state->queue.push_back(waiter);
    }
  }
  if (admitted_now) co_return Permit(std::move(state));
  try {
    co_await waiter->ready.async_receive(asio::use_awaitable);
  } catch (...) {
    bool pass_on = false;
    {
      std::lock_guard lock(state->mutex);
      pass_on = waiter->admitted;  // admitted as the wait was cancelled: the permit goes on
      waiter->abandoned = true;
    }
    if (pass_on) state->release();
    throw;
  }
  co_return Permit(std::move(state));
}

bool StopCheck::stop_requested() const {
  return stopped_->load(std::memory_order_acquire) ||
         (request_ && request_->cancelled.load(std::memory_order_acquire));
}

bool StopCheck::deadline_passed() const {
  return deadlines_ && deadlines_->passed(std::chrono::steady_clock::now());
}

void StopCheck::throw_if_stopped() const {
  if (stop_requested()) throw asio::system_error(asio::error::operation_aborted);
  if (deadline_passed()) throw DeadlinePassed{};
}

void StopCheck::throw_if_stopped_or_caller_gone() const {
  throw_if_stopped();
  if (request_ && request_->caller_gone()) throw asio::system_error(asio::error::operation_aborted);
}

Task<void> wait_for_cancellation() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
  throw asio::system_error(asio::error::operation_aborted);
}

bool Deadlines::passed(std::chrono::steady_clock::time_point now) const {
  for (const Deadlines* d = this; d != nullptr; d = d->outer.get()) {
    if (now >= d->at) return true;
  }
  return false;
}

namespace {
// A task (an awaitable thread of execution) is known by its cancellation slot, which is its own
// for its whole life: one pointer, the address of its cancellation handler's storage.
Task<std::uintptr_t> current_task_key() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_slot slot = state.slot();
  if (!slot.is_connected()) co_return 0;
  static_assert(sizeof(slot) == sizeof(std::uintptr_t) &&
                std::is_trivially_copyable_v<asio::cancellation_slot>);
  std::uintptr_t key = 0;
  std::memcpy(&key, &slot, sizeof key);
  co_return key;
}
}  // namespace

DeadlinesScope::DeadlinesScope(std::shared_ptr<RequestLocal> request, std::uintptr_t thread)
    : request_(std::move(request)), thread_(thread) {}

DeadlinesScope::~DeadlinesScope() {
  if (!request_) return;
  std::lock_guard lock(request_->deadlines_mutex);
  request_->deadlines_by_task.erase(thread_);
}

Task<DeadlinesScope> enter_deadlines(std::shared_ptr<RequestLocal> request,
                                     std::shared_ptr<const Deadlines> deadlines) {
  if (!request || !deadlines) co_return DeadlinesScope();
  const std::uintptr_t key = co_await current_task_key();
  if (key == 0) co_return DeadlinesScope();
  {
    std::lock_guard lock(request->deadlines_mutex);
    request->deadlines_by_task[key] = std::move(deadlines);
  }
  co_return DeadlinesScope(std::move(request), key);
}

Task<std::shared_ptr<const Deadlines>> current_deadlines(RequestLocal* request) {
  if (request == nullptr) co_return nullptr;
  const std::uintptr_t key = co_await current_task_key();
  if (key == 0) co_return nullptr;
  std::lock_guard lock(request->deadlines_mutex);
  const auto it = request->deadlines_by_task.find(key);
  co_return it == request->deadlines_by_task.end() ? nullptr : it->second;
}

Task<std::shared_ptr<RequestLocal>> current_request() {
  co_return request_local(co_await asio::this_coro::executor);
}

Task<std::optional<Limiter::Permit>> admit_store_read() {
  auto local = request_local(co_await asio::this_coro::executor);
  if (!local) co_return std::nullopt;
  co_return co_await local->store_reads.acquire();
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> stop_if_cancelled(bool yield) {
  if (yield) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace orvel_core::runtime
