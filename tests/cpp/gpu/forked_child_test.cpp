// A child made by fork runs tasks and uses devices on runtime state of its own, whether the
// parent's threads were idle or busy compiling and running GPU work at the fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "gpu/binding.hpp"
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
    alarm(300);  // a hang ends the child with SIGALRM (a loaded machine takes seconds)
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Compiles a compute shader that writes `value` (a shader text of its own, so that no cache
// spares the compile), runs it on a new device and reads the value back.
bool computes_on_a_new_device(std::uint32_t value) {
  auto ctx = block_on(cache::get_or_init_gpu_context());
  if (!ctx) return false;
  const std::string wgsl = "@group(0) @binding(0) var<storage, read_write> out: array<u32>;\n"
                           "@compute @workgroup_size(1) fn main() { out[0] = " +
                           std::to_string(value) + "u; }\n";
  gpu::Buffer out =
      ctx->create_buffer("out", 4, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  gpu::Buffer back =
      ctx->create_buffer("back", 4, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  gpu::ShaderModule module = ctx->create_shader_module("write", wgsl);
  gpu::ComputePipeline pipeline = ctx->create_compute_pipeline("write", module, "main");
  gpu::BindGroup group = ctx->create_bind_group("write", ctx->bind_group_layout_of(pipeline, 0),
                                                {gpu::buffer_entry(0, out)});
  gpu::CommandEncoder encoder = ctx->create_command_encoder("write");
  {
    gpu::ComputePass pass = encoder.begin_compute_pass("write");
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(1);
    pass.end();
  }
  encoder.copy_buffer_to_buffer(out, 0, back, 0, 4);
  ctx->submit(std::move(encoder));
  std::vector<std::uint8_t> bytes = ctx->read_buffer(back, 0, 4);
  std::uint32_t read = 0;
  std::memcpy(&read, bytes.data(), 4);
  return read == value;
}

std::atomic<std::uint32_t> g_next_value{1};

bool child_runs_tasks_and_opens_a_device() {
  if (block_on(doubled_off_the_worker(21)) != 42) return false;
  return computes_on_a_new_device(1'000'000 + getpid());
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

TEST(GpuForkedChild, LeavesThroughTheNormalExitWithItsOwnStatusWhileTheParentHoldsADevice) {
  // The driver keeps threads for an open device; the child has none of them.
  auto held = block_on(cache::get_or_init_gpu_context());
  ASSERT_TRUE(held.has_value());
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(300);
    std::exit(child_runs_tasks_and_opens_a_device() ? 3 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(GpuForkedChild, WorksWhileTheParentsThreadsAreBusy) {
  // Parent threads open devices, compile, run and read back GPU work, and run tasks
  // throughout the forks.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load()) {
        EXPECT_TRUE(computes_on_a_new_device(g_next_value++));
        (void)block_on(doubled_off_the_worker(3));
      }
    });
  }
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * i));
    EXPECT_EQ(exit_status_of_child(child_runs_tasks_and_opens_a_device), 0) << "fork " << i;
  }
  stop.store(true);
  for (auto& t : busy) t.join();
}

}  // namespace
}  // namespace orvel_core::runtime
