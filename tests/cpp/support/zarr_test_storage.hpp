// Stores for the Zarr reader tests: an in-memory store whose answers a test can spoil, and a
// read-only view of a local directory (tests only; the engine never opens files).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zarr/storage.hpp"

namespace orvel_test {

using orvel_core::runtime::Task;
using orvel_core::zarr::AsyncReadableStorage;
using orvel_core::zarr::Bytes;
using orvel_core::zarr::ReadResult;
using orvel_core::zarr::StoreError;

// Wraps a buffer in the shared, immutable Bytes handle that the storage interface answers with;
// the vector is moved in, not copied.
inline Bytes make_bytes(std::vector<uint8_t> v) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

// Like a file or object store: a range past the end answers the bytes that exist.
class MemoryStorage : public AsyncReadableStorage {
 public:
  // Replaces any earlier value under the key; every access to values_ takes mutex_.
  void set(const std::string& key, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    values_[key] = make_bytes(std::move(bytes));
  }
  void set_text(const std::string& key, const std::string& text) {
    set(key, std::vector<uint8_t>(text.begin(), text.end()));
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
  }
  // Answers a copy, and an empty vector for an absent key, so here an absent key and an empty
  // value look alike.
  std::vector<uint8_t> value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::vector<uint8_t>{} : *it->second;
  }
  // Keys come back in std::map order, which is sorted.
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
  }

  // Misbehaviour switches.
  std::set<std::string> timed_out_keys;  // every read of these answers the time-out error
  std::set<std::string> failing_keys;    // every read of these answers another store error
  int shorten_ranges_by = 0;             // range answers lose this many bytes
  bool report_sizes = false;             // `size` answers the value's length

  // Each call counts, including reads that fail or miss, so a test can check how many whole and
  // ranged requests a reader issued.
  std::atomic<int> whole_reads{0};
  std::atomic<int> range_reads{0};

  Task<ReadResult> get(std::string key) override {
    ++whole_reads;
    // A spoiled key goes through lookup, which answers the error before the map is consulted, so
    // the identity slice is never run for it.
    if (timed_out_keys.count(key) || failing_keys.count(key)) {
      co_return lookup(key, [](const std::vector<uint8_t>& v) { return v; });
    }
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // A whole read shares the stored buffer instead of copying it, and shorten_ranges_by does not
    // apply to it.
    co_return it == values_.end() ? ReadResult::missing() : ReadResult::value(it->second);
  }
  Task<ReadResult> get_range_from_offset(std::string key, uint64_t offset,
                                         uint64_t length) override {
    ++range_reads;
    co_return lookup(key, [&](const std::vector<uint8_t>& v) {
      // Clamps the way a file read does: offset 10 with length 5 on a 12-byte value gives bytes
      // 10..12 (2 bytes), and an offset past the end gives an empty range rather than an error.
      const uint64_t begin = std::min<uint64_t>(offset, v.size());
      const uint64_t end = begin + std::min<uint64_t>(length, v.size() - begin);
      return shorten(std::vector<uint8_t>(v.begin() + begin, v.begin() + end));
    });
  }
  Task<ReadResult> get_range_from_end(std::string key, uint64_t length) override {
    ++range_reads;
    co_return lookup(key, [&](const std::vector<uint8_t>& v) {
      // Takes a suffix of at most length bytes, so asking for 100 bytes of a 12-byte value answers
      // all 12.
      const uint64_t n = std::min<uint64_t>(length, v.size());
      return shorten(std::vector<uint8_t>(v.end() - static_cast<std::ptrdiff_t>(n), v.end()));
    });
  }
  std::optional<uint64_t> size(const std::string& key) const override {
    // Answers nullopt unless report_sizes is set, and also for a missing key.
    if (!report_sizes) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second->size();
  }

 private:
  std::vector<uint8_t> shorten(std::vector<uint8_t> v) const {
    // Drops bytes from the end but never goes below empty: shortening a 3-byte range by 5 leaves 0
    // bytes.
    v.resize(v.size() - std::min<std::size_t>(v.size(), shorten_ranges_by));
    return v;
  }
  template <typename Slice>
  ReadResult lookup(const std::string& key, Slice slice) const {
    // Time-out is checked first, so a key in both sets answers TimedOut.
    if (timed_out_keys.count(key)) {
      return ReadResult::failure(StoreError{StoreError::Kind::TimedOut, "too slow"});
    }
    if (failing_keys.count(key)) {
      return ReadResult::failure(StoreError{StoreError::Kind::Other, "refused"});
    }
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return ReadResult::missing();
    // The slice is taken from the stored vector while the lock is held and placed in a new buffer.
    return ReadResult::value(make_bytes(slice(*it->second)));
  }

  mutable std::mutex mutex_;
  std::map<std::string, Bytes> values_;
};

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty vector
  // because the stream iterator ends at once.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every file under `root` (keys with "/" separators) copied into a memory store.
inline std::shared_ptr<MemoryStorage> load_directory(const std::filesystem::path& root,
                                                     const std::string& subdir = "") {
  auto store = std::make_shared<MemoryStorage>();
  // Only subdir is walked, but keys are made relative to root, so root/a/b/c.json loaded with
  // subdir "a" gets the key "a/b/c.json".
  const auto base = subdir.empty() ? root : root / subdir;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file()) continue;
    // generic_string gives "/" separators on every platform, which matches the store's key form.
    const auto rel = std::filesystem::relative(entry.path(), root).generic_string();
    store->set(rel, read_file(entry.path()));
  }
  return store;
}

// A read-only view of a local directory.
class DirectoryStorage : public AsyncReadableStorage {
 public:
  explicit DirectoryStorage(std::filesystem::path root) : root_(std::move(root)) {}
  // Offset 0 with length UINT64_MAX becomes the whole file once read clamps it.
  Task<ReadResult> get(std::string key) override { co_return read(key, 0, UINT64_MAX, false); }
  Task<ReadResult> get_range_from_offset(std::string key, uint64_t offset,
                                         uint64_t length) override {
    co_return read(key, offset, length, false);
  }
  Task<ReadResult> get_range_from_end(std::string key, uint64_t length) override {
    // Suffix reads pass offset 0, and read replaces it with the start of the last length bytes.
    co_return read(key, 0, length, true);
  }

 private:
  ReadResult read(const std::string& key, uint64_t offset, uint64_t length, bool suffix) const {
    const auto path = root_ / key;
    std::error_code ec;
    // Absent paths, directories and filesystem errors (captured in ec, not thrown) all answer
    // missing.
    if (!std::filesystem::is_regular_file(path, ec)) return ReadResult::missing();
    // The whole file is read on every call, even when only a small range is asked for.
    auto v = read_file(path);
    // For example, length 4 on a 10-byte file sets offset to 6, which selects bytes 6..10.
    if (suffix) offset = v.size() - std::min<uint64_t>(length, v.size());
    const uint64_t begin = std::min<uint64_t>(offset, v.size());
    // Uses the same clamping as MemoryStorage, so a range past the end answers only the bytes that
    // exist.
    const uint64_t end = begin + std::min<uint64_t>(length, v.size() - begin);
    return ReadResult::value(make_bytes(std::vector<uint8_t>(v.begin() + begin, v.begin() + end)));
  }
  std::filesystem::path root_;
};

}  // namespace orvel_test
