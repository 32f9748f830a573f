/*
 * Wraps a storage so that whole-key reads of metadata documents are fetched from the inner store
 * once, then answered from an in-memory map. get sorts keys with is_metadata_key. Other keys,
 * range reads and size queries go straight to the inner store. A mutex guards the map and is held
 * only around lookups and inserts, never across the awaited fetch.
 */
#include "metadata_keeping_storage.hpp"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvel_zarr::metadata_keeping_storage {

namespace {

using orvel_core::runtime::Task;
using orvel_core::zarr::AsyncReadableStorage;
using orvel_core::zarr::ReadResult;

class MetadataKeepingStorage final : public AsyncReadableStorage {
 public:
  explicit MetadataKeepingStorage(SharedStorage inner) : inner_(std::move(inner)) {}

  // Two callers that miss the same key at once both fetch it. emplace keeps the answer stored
  // first, and each caller returns its own fetch.
  Task<ReadResult> get(std::string key) override {
    if (!is_metadata_key(key)) co_return co_await inner_->get(std::move(key));
    if (auto kept = find(key)) co_return std::move(*kept);
    // The inner get consumes its argument, so a copy is moved in and `key` stays available for the
    // map.
    std::string fetched_key = key;
    ReadResult result = co_await inner_->get(std::move(fetched_key));
    {
      // Answers, absences and failures alike: one request sees one answer per document.
      std::lock_guard lock(mutex_);
      kept_.emplace(std::move(key), result);
    }
    co_return result;
  }

  Task<ReadResult> get_range_from_offset(std::string key, uint64_t offset,
                                         uint64_t length) override {
    co_return co_await inner_->get_range_from_offset(std::move(key), offset, length);
  }

  Task<ReadResult> get_range_from_end(std::string key, uint64_t length) override {
    co_return co_await inner_->get_range_from_end(std::move(key), length);
  }

  std::optional<uint64_t> size(const std::string& key) const override { return inner_->size(key); }

 private:
  // Returns a copy of the kept result, so the lock is released before the caller uses it.
  std::optional<ReadResult> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }

  SharedStorage inner_;
  std::mutex mutex_;  // readers of one phase may run on several workers at once
  std::unordered_map<std::string, ReadResult> kept_;
};

}  // namespace

// Only the last path segment is compared, and it must match exactly: "a/b/.zarray" and ".zattrs"
// match, while "a/.zarray.bak" and "zarray" do not.
bool is_metadata_key(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  static constexpr std::array<std::string_view, 5> kNames = {"zarr.json", ".zarray", ".zattrs",
                                                             ".zgroup", ".zmetadata"};
  for (const std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

SharedStorage keep_metadata(SharedStorage store) {
  return std::make_shared<MetadataKeepingStorage>(std::move(store));
}

}  // namespace orvel_zarr::metadata_keeping_storage
