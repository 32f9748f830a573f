// Process-wide state of the engine: per-request GPU device opening, and the fallback stores.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gpu/context.hpp"
#include "render_traits.hpp"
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

// The fallback store of a name (`ZARR_STORES`): made on first use with the given
// `wait_for_store_gets`, then kept for the life of the process.
render_traits::SharedStore zarr_store(const std::string& name, bool wait_for_store_gets);

}  // namespace orvel_core::cache
