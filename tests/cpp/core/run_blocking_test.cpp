// The blocking-pool helper hands an owning job to another thread and destroys it exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"

namespace orvel_core::runtime {
namespace {

Task<std::size_t> length_off_the_worker(std::shared_ptr<int> token, std::string text) {
  auto job = [token, text = std::move(text)] { return text.size() + (token ? 0 : 1); };
  std::size_t n = co_await run_blocking(std::move(job));
  co_return n;
}

Task<void> nothing_off_the_worker(std::shared_ptr<int> token) {
  auto job = [token] { ++*token; };
  co_await run_blocking(std::move(job));
}

TEST(RunBlocking, OwningJobsAreReleasedOnce) {
  auto token = std::make_shared<int>(0);
  EXPECT_EQ(block_on(length_off_the_worker(token, std::string(64, 'x'))), 64u);
  block_on(nothing_off_the_worker(token));
  EXPECT_EQ(*token, 1);
  // The pool thread may drop its copy of the job just after the awaiting task resumed: wait
  // for it. A job destroyed twice would have dropped the count below ours.
  for (int i = 0; i < 2000 && token.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(token.use_count(), 1);
}

// Calls that each take `call_time` and note when they start; a request of `tasks` such calls,
// all queued at once, runs with its strand made busy by another thread at `busy_from` for
// `busy_for`, as a loaded process would keep it.
struct QueuedCalls {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> starts;

  Task<void> call(std::chrono::milliseconds call_time) {
    auto job = [this, call_time](const StopCheck& stop) {
      stop.throw_if_stopped();
      {
        std::lock_guard lock(mutex);
        starts.push_back(Clock::now());
      }
      std::this_thread::sleep_for(call_time);
      return 0;
    };
    co_await run_blocking_unless_cancelled(std::move(job));
  }

  std::size_t started_after(Clock::time_point t) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(starts.begin(), starts.end(), [&](auto s) { return s > t; }));
  }
};

void keep_strand_busy(asio::any_io_executor strand, std::chrono::milliseconds busy_from,
                      std::chrono::milliseconds busy_for) {
  std::thread([strand, busy_from, busy_for] {
    std::this_thread::sleep_for(busy_from);
    asio::post(strand, [busy_for] { std::this_thread::sleep_for(busy_for); });
  }).detach();
}

TEST(RunBlockingUnlessCancelled, NoCallStartsPastItsDeadlineWhileTheTimeOutWaitsForTheStrand) {
  using namespace std::chrono_literals;
  QueuedCalls calls;
  auto request = std::make_shared<RequestLocal>();
  const auto t0 = QueuedCalls::Clock::now();
  const auto body = [&]() -> Task<bool> {
    const auto ex = co_await asio::this_coro::executor;
    RequestLocalScope local(ex, request);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 24; ++i) tasks.push_back(calls.call(20ms));
    keep_strand_busy(ex, 30ms, 200ms);
    co_return co_await with_timeout(join_all(std::move(tasks)), 50ms);
  };
  EXPECT_FALSE(block_on(body()));
  // A call that passed its check just before the deadline may note its start a little later.
  EXPECT_EQ(calls.started_after(t0 + 50ms + 5ms), 0u);
}

TEST(RunBlockingUnlessCancelled, NoCallStartsOnceItsRequestIsCancelledThoughTheStrandIsBusy) {
  using namespace std::chrono_literals;
  QueuedCalls calls;
  auto request = std::make_shared<RequestLocal>();
  const auto body = [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    RequestLocalScope local(ex, request);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 24; ++i) tasks.push_back(calls.call(20ms));
    keep_strand_busy(ex, 0ms, 300ms);
    std::thread([request] {
      std::this_thread::sleep_for(30ms);
      request->cancelled.store(true);
    }).detach();
    try {
      co_await join_all(std::move(tasks));
    } catch (const asio::system_error&) {
    }
  };
  const auto t0 = QueuedCalls::Clock::now();
  block_on(body());
  EXPECT_EQ(calls.started_after(t0 + 30ms + 5ms), 0u);
}

}  // namespace
}  // namespace orvel_core::runtime
