/*
 * Reads bytes through the host's store callbacks under the store's name, and each read first takes
 * a store-read permit. Unless told to wait, a range read asks the host for a status first; when
 * the answer is 0 it reports a time-out instead of fetching.
 */
#include "zarr/async_zarrita_store.hpp"

#include "bindings/python.hpp"

namespace orvel_core::zarr {

StoreError make_storage_error() { return StoreError{StoreError::Kind::TimedOut, "too slow"}; }

runtime::Task<ReadResult> AsyncZarritaStore::get(std::string key) {
  // A whole-value read never peeks: it waits as long as the host takes (bounded by the layer's
  // time-out around its load).
  const auto permit = co_await runtime::admit_store_read();
  co_return co_await bindings::python::zarr_get(name_, std::move(key));
}

runtime::Task<ReadResult> AsyncZarritaStore::get_range_from_offset(std::string key,
                                                                   uint64_t offset,
                                                                   uint64_t length) {
  // The permit lives in a local until the coroutine returns, so it covers both the status peek and
  // the fetch.
  const auto permit = co_await runtime::admit_store_read();
  // The status call uses `key` before it is moved into the fetch below, so these two steps must
  // stay in this order.
  if (!wait_for_store_gets_) {
    const uint8_t status =
        co_await bindings::python::zarr_get_range_from_offset_status(name_, key, offset, length);
    if (status == 0) co_return ReadResult::failure(make_storage_error());
  }
  co_return co_await bindings::python::zarr_get_range_from_offset(name_, std::move(key), offset,
                                                                  length);
}

runtime::Task<ReadResult> AsyncZarritaStore::get_range_from_end(std::string key,
                                                                uint64_t length) {
  const auto permit = co_await runtime::admit_store_read();
  if (!wait_for_store_gets_) {
    const uint8_t status =
        co_await bindings::python::zarr_get_range_from_end_status(name_, key, length);
    if (status == 0) co_return ReadResult::failure(make_storage_error());
  }
  co_return co_await bindings::python::zarr_get_range_from_end(name_, std::move(key), length);
}

}  // namespace orvel_core::zarr
