// Room left in the process's address space before calling into the GPU driver.
//
// wgpu and the driver end the process when one of their allocations fails (an abort, or a crash
// inside the driver) rather than report it. Under an address-space limit (RLIMIT_AS), calls that
// may allocate much first check that some room is left, so that a request that would exhaust it
// ends with the allocation message instead.
#pragma once

#include <cstdint>

namespace orvel_core::gpu {

// False when the process has an address-space limit and fewer than `bytes` plus a margin for the
// driver are free under it. Without a limit, always true.
bool has_address_space_headroom(std::uint64_t bytes = 0);

}  // namespace orvel_core::gpu
