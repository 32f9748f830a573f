// Forks and the GPU driver. The software driver compiles shaders with a compiler that keeps
// process-wide locks, on the engine's threads (pipelines) and on its own (draws it runs after a
// submission); a child made by `fork` while one of them is held finds it held by a thread it
// does not have, and its first compile never ends. So a fork waits until no engine thread is
// inside a WebGPU call and every open device has finished the work submitted to it; a call that
// starts meanwhile waits for the fork to end.
#pragma once

#include <webgpu.h>

namespace orvel_core::gpu {

// Held around every WebGPU call (nested holds on one thread count once). The code it guards
// waits only for the driver, and for locks that are only ever taken inside a hold (the object
// cache of a context): a hold is taken before such a lock, never under it, so a thread that waits
// for a fork holds nothing that a thread inside a hold needs.
class DriverCall {
 public:
  DriverCall();
  ~DriverCall();
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;
};

// The open devices whose submitted work a fork waits for. Called inside a DriverCall.
void track_device(WGPUDevice device);
void forget_device(WGPUDevice device);

}  // namespace orvel_core::gpu
