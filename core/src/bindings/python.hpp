// The engine's calls into the host (CPython). No Python.h here: callers stay host-agnostic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime.hpp"
#include "zarr/storage.hpp"

namespace orvel_core::bindings::python {

// One Info record with target "orvel_core::bindings::python" (bridged to Python's logging).
void log_info(std::string_view text);

// Installs the bridge from the log facade to Python's `logging` (the lock must be held).
// Returns an empty text on success, else the reason it failed.
std::string install_logging_bridge();

// Peek of the host module's `zarr_get_status(store_name, key)`: 0 not ready, 1 available,
// 2 (read by the caller). Faults end the request. Every host call runs off the request's strand
// and none starts once the request or its time-out has been cancelled.
runtime::Task<uint8_t> zarr_get_status(std::string store_name, std::string key);

// The host module's `zarr_get(store_name, key)`, awaited on the request's event loop.
// An absent key (the host answers None) is an absent result.
runtime::Task<zarr::ReadResult> zarr_get(std::string store_name, std::string key);

// Range reads and their peeks, by the same scheme.
runtime::Task<zarr::ReadResult> zarr_get_range_from_offset(std::string store_name,
                                                           std::string key, uint64_t offset,
                                                           uint64_t length);
runtime::Task<zarr::ReadResult> zarr_get_range_from_end(std::string store_name, std::string key,
                                                        uint64_t length);
runtime::Task<uint8_t> zarr_get_range_from_offset_status(std::string store_name, std::string key,
                                                         uint64_t offset, uint64_t length);
runtime::Task<uint8_t> zarr_get_range_from_end_status(std::string store_name, std::string key,
                                                      uint64_t length);

}  // namespace orvel_core::bindings::python
