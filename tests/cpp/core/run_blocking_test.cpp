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
  // for it (the bound only guards against a job never released). A job destroyed twice would
  // have dropped the count below ours.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (token.use_count() > 1 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(token.use_count(), 1);
}

// Calls that each take `call_time` and note when they asked whether they may start (before
// asking, so that a note after a moment shows a call whose check ran after it). A request of
// such calls, all queued at once, runs with its strand made busy by another thread for a while,
// as a loaded process would keep it.
struct QueuedCalls {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> checked;

  Task<void> call(std::chrono::milliseconds call_time) {
    auto job = [this, call_time](const StopCheck& stop) {
      const auto now = Clock::now();
      stop.throw_if_stopped();
      {
        std::lock_guard lock(mutex);
        checked.push_back(now);
      }
      std::this_thread::sleep_for(call_time);
      return 0;
    };
    co_await run_blocking_unless_cancelled(std::move(job));
  }

  Clock::time_point first() {
    std::lock_guard lock(mutex);
    return checked.empty() ? Clock::time_point::max()
                           : *std::min_element(checked.begin(), checked.end());
  }

  std::size_t started_from(Clock::time_point t) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(checked.begin(), checked.end(), [&](auto c) { return c >= t; }));
  }
};

// From another thread: once the first call has asked, waits `after`, makes the strand busy for
// `busy_for`, then runs `then`.
template <typename Then>
void keep_strand_busy(QueuedCalls& calls, asio::any_io_executor strand,
                      std::chrono::milliseconds after, std::chrono::milliseconds busy_for,
                      Then then) {
  std::thread([&calls, strand, after, busy_for, then] {
    while (calls.first() == QueuedCalls::Clock::time_point::max()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(after);
    asio::post(strand, [busy_for] { std::this_thread::sleep_for(busy_for); });
    then();
  }).detach();
}

TEST(RunBlockingUnlessCancelled, NoCallStartsPastItsDeadlineWhileTheTimeOutWaitsForTheStrand) {
  using namespace std::chrono_literals;
  QueuedCalls calls;
  auto request = std::make_shared<RequestLocal>();
  std::atomic<bool> helper_done{false};
  const auto body = [&]() -> Task<bool> {
    const auto ex = co_await asio::this_coro::executor;
    RequestLocalScope local(ex, request);
    std::vector<Task<void>> tasks;
    // More calls than the blocking pool runs before the deadline (each of its threads starts at
    // most three), on any machine.
    const std::size_t threads = std::max<std::size_t>(2, worker_count());
    for (std::size_t i = 0; i < std::max<std::size_t>(96, 4 * threads); ++i) {
      tasks.push_back(calls.call(20ms));
    }
    keep_strand_busy(calls, ex, 30ms, 200ms, [&] { helper_done.store(true); });
    co_return co_await with_timeout(join_all(std::move(tasks)), 50ms);
  };
  EXPECT_FALSE(block_on(body()));
  while (!helper_done.load()) std::this_thread::sleep_for(1ms);
  // The time-out's timer was set before the first call asked, so it expired at most 50 ms later.
  EXPECT_EQ(calls.started_from(calls.first() + 50ms), 0u);
}

TEST(RunBlockingUnlessCancelled, NoCallStartsOnceItsRequestIsCancelledThoughTheStrandIsBusy) {
  using namespace std::chrono_literals;
  using Clock = QueuedCalls::Clock;
  QueuedCalls calls;
  auto request = std::make_shared<RequestLocal>();
  std::atomic<Clock::rep> cancelled_at{Clock::time_point::max().time_since_epoch().count()};
  const auto body = [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    RequestLocalScope local(ex, request);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 24; ++i) tasks.push_back(calls.call(20ms));
    // The strand stays busy past the cancellation, so only the flag can stop the queued calls.
    keep_strand_busy(calls, ex, 0ms, 300ms, [&] {
      std::this_thread::sleep_for(10ms);
      request->cancelled.store(true);
      cancelled_at.store(Clock::now().time_since_epoch().count());
    });
    try {
      co_await join_all(std::move(tasks));
    } catch (const asio::system_error&) {
    }
  };
  block_on(body());
  while (cancelled_at.load() == Clock::time_point::max().time_since_epoch().count()) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(calls.started_from(Clock::time_point(Clock::duration(cancelled_at.load()))), 0u);
}

}  // namespace
}  // namespace orvel_core::runtime
