// Per-request GPU device opening. (The memo caches of the engine live here too.)
#pragma once

#include <optional>

#include "gpu/context.hpp"
#include "runtime.hpp"

namespace orvel_core::cache {

// Opens a new WebGPU instance, adapter, device and queue for one request; nothing is kept
// between calls, so two requests never share a device. Absent when no adapter is found or the
// device cannot be created (the caller decides what that means for its request). The device
// has the WebGPU default limits (max 2D texture dimension 8192) and an error handler that
// turns validation errors into request faults (see gpu::GpuContext).
//
// Opening creates a Vulkan or OpenGL ES instance, which can take a while: the work runs on the
// runtime's blocking pool and the caller resumes on its own executor. The blocking form is
// gpu::open_context().
runtime::Task<std::optional<gpu::GpuContext>> get_or_init_gpu_context();

}  // namespace orvel_core::cache
