/*
 * Loads a whole Zarr array as NumericData whose element type matches the array's version 3 data
 * type, optionally through the per-thread memo. A failed open and an unsupported type end the
 * request through noreturn faults, so the code after them runs only on success. Read errors are
 * returned as the result. The memoised form runs the plain loader inside the memo callback and
 * carries any read error out through a captured optional.
 */
#include "zarr_numeric_data.hpp"

#include "cache.hpp"
#include "fault.hpp"

namespace orvel_zarr::zarr_numeric_data {

using orvel_core::numeric_data::NumericData;
using orvel_core::runtime::Task;

namespace {

// Reads every element as T and wraps the vector in NumericData; a read error is passed through
// unchanged.
template <typename T>
Task<LoadResult<NumericData>> read_as(const reader::Array& array) {
  auto values = co_await array.read_all<T>();
  if (!values) co_return std::move(values).error();
  co_return NumericData(std::move(values).value());
}

}  // namespace

bool is_timed_out_store_error(const reader::Error& error) { return error.is_timed_out(); }

void open_failed(const reader::Error& error) {
  orvel_core::fault("Failed to open Zarr array: " + error.debug_text());
}

void store_error_fault(std::string_view layer_type, const reader::Error& error) {
  orvel_core::fault("Zarr reader error during " + std::string(layer_type) +
                    " prepare: " + error.debug_text());
}

Task<LoadResult<NumericData>> load_arr_as_numeric_data(orvel_core::zarr::SharedStorage store,
                                                       std::string path) {
  auto opened = co_await reader::Array::open(std::move(store), std::move(path));
  // open_failed is noreturn, so opened.value() below is reached only after a successful open.
  if (!opened) open_failed(opened.error());
  const reader::Array& array = opened.value();
  const auto v3_name = array.data_type().v3_name();
  if (!v3_name) orvel_core::fault("Array data type must have a V3 name");
  const std::string name(*v3_name);
  // The type is chosen by its version 3 name, for example "float32" reads as float and "int64" as
  // int64_t. Any other name, such as "bool", falls through to the fault.
  if (name == "uint8") co_return co_await read_as<uint8_t>(array);
  if (name == "uint16") co_return co_await read_as<uint16_t>(array);
  if (name == "uint32") co_return co_await read_as<uint32_t>(array);
  if (name == "uint64") co_return co_await read_as<uint64_t>(array);
  if (name == "int8") co_return co_await read_as<int8_t>(array);
  if (name == "int16") co_return co_await read_as<int16_t>(array);
  if (name == "int32") co_return co_await read_as<int32_t>(array);
  if (name == "int64") co_return co_await read_as<int64_t>(array);
  if (name == "float32") co_return co_await read_as<float>(array);
  if (name == "float64") co_return co_await read_as<double>(array);
  orvel_core::fault("Unsupported zarr data type for point coordinates: " + name);
}

Task<LoadResult<NumericData>> load_arr_as_numeric_data_memoized(
    orvel_core::zarr::SharedStorage store, std::string store_name, std::string path,
    bool use_cache) {
  // Filled only when the loader runs and its load fails; the callback itself can return nothing
  // but an optional column.
  std::optional<reader::Error> error;
  orvel_core::cache::MemoKey key;
  // The key holds the store name rather than the store object, so calls with the same name and
  // path build equal keys.
  key.push_back("zarr_numeric_data_arr");
  key.push_back(store_name);
  key.push_back(path);
  auto column = co_await orvel_core::cache::use_memo_numeric_data(
      std::move(key), use_cache,
      [&]() -> Task<std::optional<NumericData>> {
        auto loaded = co_await load_arr_as_numeric_data(store, path);
        if (!loaded) {
          error = std::move(loaded).error();
          co_return std::nullopt;
        }
        co_return std::move(loaded).value();
      });
  // An empty column means the loader failed, and the error it stored is returned.
  if (!column) co_return std::move(*error);
  co_return *column;  // shares the memo's storage
}

}  // namespace orvel_zarr::zarr_numeric_data
