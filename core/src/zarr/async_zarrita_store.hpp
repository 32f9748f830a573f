// The host-callback store: every byte comes from the host module's store callbacks, under the
// store's name. It holds only the name and the request's `wait_for_store_gets`.
#pragma once

#include <string>

#include "zarr/storage.hpp"

namespace orvel_core::zarr {

// The store's refusal of a range the host reports as not ready: a time-out ("too slow").
StoreError make_storage_error();

class AsyncZarritaStore final : public AsyncReadableStorage {
 public:
  AsyncZarritaStore(std::string name, bool wait_for_store_gets)
      : name_(std::move(name)), wait_for_store_gets_(wait_for_store_gets) {}

  const std::string& name() const { return name_; }
  bool wait_for_store_gets() const { return wait_for_store_gets_; }

  runtime::Task<ReadResult> get(std::string key) override;
  runtime::Task<ReadResult> get_range_from_offset(std::string key, uint64_t offset,
                                                  uint64_t length) override;
  runtime::Task<ReadResult> get_range_from_end(std::string key, uint64_t length) override;

 private:
  const std::string name_;
  const bool wait_for_store_gets_;
};

}  // namespace orvel_core::zarr
