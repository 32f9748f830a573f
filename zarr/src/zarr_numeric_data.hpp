// Whole Zarr arrays as typed columns of their own element type.
#pragma once

#include <string>

#include "numeric_data.hpp"
#include "reader/array.hpp"
#include "reader/error.hpp"
#include "runtime.hpp"
#include "zarr/storage.hpp"

namespace orvel_zarr::zarr_numeric_data {

template <typename T>
using LoadResult = reader::Result<T>;

// Opens the array at `path` and reads all of it (row-major). Opening failures and unsupported
// data types end the request; read failures are the result.
orvel_core::runtime::Task<LoadResult<orvel_core::numeric_data::NumericData>>
load_arr_as_numeric_data(orvel_core::zarr::SharedStorage store, std::string path);

// The same through the per-thread memo, key ["zarr_numeric_data_arr", store name, path].
orvel_core::runtime::Task<LoadResult<orvel_core::numeric_data::NumericData>>
load_arr_as_numeric_data_memoized(orvel_core::zarr::SharedStorage store, std::string store_name,
                                  std::string path, bool use_cache);

// True for a read that timed out or that the host refused as not ready.
bool is_timed_out_store_error(const reader::Error& error);

// The request's fault for an array that could not be opened.
[[noreturn]] void open_failed(const reader::Error& error);

// The request's fault for a read error that is not a time-out: "Zarr reader error during
// {layer} prepare: {debug text}".
[[noreturn]] void store_error_fault(std::string_view layer_type, const reader::Error& error);

}  // namespace orvel_zarr::zarr_numeric_data
