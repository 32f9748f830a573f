// The asynchronous read-only storage interface that the Zarr reader calls. The host-callback
// store implements it for requests; tests use an in-memory implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace orvel_core::zarr {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct StoreError {
  enum class Kind {
    TimedOut,  // a read timed out, or a status peek answered "not ready"
    Other,     // any other storage failure (bad answer, wrong range length, ...)
  };
  Kind kind = Kind::Other;
  std::string message;
};

// The outcome of one read: the bytes, absent (nullopt: the key does not exist), or an error.
struct ReadResult {
  std::optional<Bytes> bytes;
  std::optional<StoreError> error;

  bool ok() const { return !error.has_value(); }
  bool absent() const { return ok() && !bytes.has_value(); }
  static ReadResult value(Bytes b) { return ReadResult{std::move(b), std::nullopt}; }
  static ReadResult missing() { return ReadResult{}; }
  static ReadResult failure(StoreError e) { return ReadResult{std::nullopt, std::move(e)}; }
};

class AsyncReadableStorage {
 public:
  virtual ~AsyncReadableStorage() = default;
  // Whole value of a key.
  virtual runtime::Task<ReadResult> get(std::string key) = 0;
  // `length` bytes starting at `offset`.
  virtual runtime::Task<ReadResult> get_range_from_offset(std::string key, uint64_t offset,
                                                          uint64_t length) = 0;
  // The last `length` bytes.
  virtual runtime::Task<ReadResult> get_range_from_end(std::string key, uint64_t length) = 0;
  // Size of a key's value, when known without reading it.
  virtual std::optional<uint64_t> size(const std::string& /*key*/) const { return std::nullopt; }
};

using SharedStorage = std::shared_ptr<AsyncReadableStorage>;

}  // namespace orvel_core::zarr
