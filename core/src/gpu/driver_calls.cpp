#include "gpu/driver_calls.hpp"

#include <pthread.h>
#include <unistd.h>
#include <wgpu.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel_core::gpu {

namespace {

// Threads inside a call, and whether a fork waits for them. Both are sequentially consistent:
// a thread that enters sees the fork, or the fork sees the thread.
std::atomic<int> g_inside{0};
std::atomic<bool> g_forking{false};
thread_local int t_depth = 0;

// Taken only inside a call, and by the fork once no call runs: never held at a fork.
std::mutex g_devices_mutex;
std::vector<WGPUDevice> g_devices;

void pause() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

void before_fork() {
  g_forking.store(true);
  while (g_inside.load() != 0) pause();
  std::vector<WGPUDevice> devices;
  {
    std::lock_guard lock(g_devices_mutex);
    devices = g_devices;
  }
  // The driver's own threads run what was submitted: wait until they are idle.
  for (WGPUDevice device : devices) wgpuDevicePoll(device, true, nullptr);
}

void after_fork_in_parent() { g_forking.store(false); }

#if defined(__GLIBC__)
// Whether `end_without_exit_handlers` is registered (a child's own children inherit it).
bool g_skips_exit_handlers = false;

// The software driver's exit handler joins the threads of every work queue it has open (an
// open device's shader cache writer among them). A child forked while devices were open has
// those queues but not their threads, whose descriptors the fork let go of: the join crashes or
// never ends. So such a child ends here, before the handlers registered earlier run. The
// interpreter has finished by then (its atexit callbacks ran, its files were flushed); the C
// streams are flushed here.
void end_without_exit_handlers(int status, void*) {
  std::fflush(nullptr);
  _exit(status);
}
#endif

// The parent's devices are not the child's to wait for; its threads are gone.
void after_fork_in_child() {
#if defined(__GLIBC__)
  if (!g_devices.empty() && !g_skips_exit_handlers) {
    g_skips_exit_handlers = on_exit(&end_without_exit_handlers, nullptr) == 0;
  }
#endif
  g_devices.clear();
  g_inside.store(0);
  g_forking.store(false);
}

[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

DriverCall::DriverCall() {
  if (t_depth++ > 0) return;
  for (;;) {
    g_inside.fetch_add(1);
    if (!g_forking.load()) return;
    g_inside.fetch_sub(1);
    while (g_forking.load()) pause();
  }
}

DriverCall::~DriverCall() {
  if (--t_depth == 0) g_inside.fetch_sub(1);
}

void track_device(WGPUDevice device) {
  std::lock_guard lock(g_devices_mutex);
  g_devices.push_back(device);
}

void forget_device(WGPUDevice device) {
  std::lock_guard lock(g_devices_mutex);
  if (auto it = std::find(g_devices.begin(), g_devices.end(), device); it != g_devices.end()) {
    g_devices.erase(it);
  }
}

}  // namespace orvel_core::gpu
