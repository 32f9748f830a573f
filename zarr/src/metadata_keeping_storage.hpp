// A store seen through one phase of a request: each metadata document ("zarr.json", ".zarray",
// ".zattrs", ".zgroup", ".zmetadata") is fetched once and kept for the phase, however many
// readers open the same node. Chunk reads pass through untouched, so nothing large is kept.
#pragma once

#include <string_view>

#include "zarr/storage.hpp"

namespace orvel_zarr::metadata_keeping_storage {

using orvel_core::zarr::SharedStorage;

// True for the key of a metadata document.
bool is_metadata_key(std::string_view key);

// `store` with its metadata answers kept; the kept answers live as long as the result.
SharedStorage keep_metadata(SharedStorage store);

}  // namespace orvel_zarr::metadata_keeping_storage
