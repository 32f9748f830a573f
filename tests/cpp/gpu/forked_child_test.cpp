// A child made by fork runs tasks and opens devices on runtime state of its own, whether the
// parent's threads were idle or busy at the fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "runtime.hpp"

namespace orvel_core::runtime {
namespace {

Task<int> doubled_off_the_worker(int v) {
  co_await sleep_for(std::chrono::milliseconds(1));
  co_return co_await run_blocking([v] { return 2 * v; });
}

// Runs `work` in a forked child under an alarm: the child's exit status (0 when `work` held),
// or -1 when it hung or died.
template <typename Work>
int exit_status_of_child(Work work) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a hang ends the child with SIGALRM
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool child_runs_tasks_and_opens_a_device() {
  if (block_on(doubled_off_the_worker(21)) != 42) return false;
  return block_on(cache::get_or_init_gpu_context()).has_value();
}

TEST(GpuForkedChild, RunsTasksAndOpensDevicesAfterTheParentDid) {
  ASSERT_EQ(block_on(doubled_off_the_worker(1)), 2);
  ASSERT_TRUE(block_on(cache::get_or_init_gpu_context()).has_value());
  EXPECT_EQ(exit_status_of_child(child_runs_tasks_and_opens_a_device), 0);
  // And a child of that child.
  EXPECT_EQ(exit_status_of_child([] {
              return exit_status_of_child(child_runs_tasks_and_opens_a_device) == 0;
            }), 0);
  EXPECT_EQ(block_on(doubled_off_the_worker(2)), 4);
}

TEST(GpuForkedChild, WorksWhileTheParentsThreadsAreBusy) {
  // Parent threads open and close devices and run tasks throughout the forks.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load()) {
        (void)block_on(cache::get_or_init_gpu_context());
        (void)block_on(doubled_off_the_worker(3));
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(exit_status_of_child(child_runs_tasks_and_opens_a_device), 0) << "fork " << i;
  }
  stop.store(true);
  for (auto& t : busy) t.join();
}

}  // namespace
}  // namespace orvel_core::runtime
