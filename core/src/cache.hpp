// Process-wide and per-thread caches of the engine.
#pragma once

#include <memory>
#include <string>

#include "render_traits.hpp"

namespace orvel_core::cache {

// The fallback store of a name (`ZARR_STORES`): made on first use with the given
// `wait_for_store_gets`, then kept for the life of the process.
render_traits::SharedStore zarr_store(const std::string& name, bool wait_for_store_gets);

}  // namespace orvel_core::cache
