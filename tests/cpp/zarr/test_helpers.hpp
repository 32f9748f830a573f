// Shared helpers of the Zarr reader tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reader/array.hpp"
#include "reader/group.hpp"
#include "reader/node.hpp"
#include "runtime.hpp"
#include "zarr_test_storage.hpp"

namespace orvel_zarr::reader::testing {

using orvel_core::runtime::block_on;
using orvel_test::MemoryStorage;

// The corpus written by make_fixtures.py before the tests run.
inline std::filesystem::path corpus_dir() {
  const char* data = std::getenv("ORVEL_TEST_DATA");
  return std::filesystem::path(data ? data : "data") / "zarr";
}
inline std::filesystem::path corpus_store() { return corpus_dir() / "store"; }

// A memory copy of the corpus arrays under `subdir` (such as "v3/zstd_float32").
inline std::shared_ptr<MemoryStorage> corpus_copy(const std::string& subdir) {
  return orvel_test::load_directory(corpus_store(), subdir);
}

inline Result<Array> open_array(SharedStorage storage, const std::string& path) {
  return block_on(Array::open(std::move(storage), path));
}

template <typename T>
Result<std::vector<T>> read(const Array& array, Region region) {
  return block_on(array.read<T>(std::move(region)));
}

template <typename T>
Result<std::vector<T>> read_all(const Array& array) {
  return block_on(array.read_all<T>());
}

inline std::string describe(const Error& e) { return e.debug_text(); }

}  // namespace orvel_zarr::reader::testing
