#include "zarr/async_zarrita_store.hpp"

namespace orvel_core::zarr {

namespace {
ReadResult no_host() {
  return ReadResult::failure(StoreError{StoreError::Kind::Other, "host store callbacks are not connected"});
}
}  // namespace

runtime::Task<ReadResult> AsyncZarritaStore::get(std::string) { co_return no_host(); }

runtime::Task<ReadResult> AsyncZarritaStore::get_range_from_offset(std::string, uint64_t,
                                                                   uint64_t) {
  co_return no_host();
}

runtime::Task<ReadResult> AsyncZarritaStore::get_range_from_end(std::string, uint64_t) {
  co_return no_host();
}

}  // namespace orvel_core::zarr
