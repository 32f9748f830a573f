// The blocking-pool helper hands an owning job to another thread and destroys it exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace orvel_core::runtime
