// Shared by the fuzz targets: a Zarr array read whole with the element type its metadata names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/array.hpp"
#include "runtime.hpp"
#include "zarr_test_storage.hpp"

namespace orvel_fuzz {

using orvel_zarr::reader::Array;
using orvel_zarr::reader::DataTypeKind;

template <typename T>
void read_whole(const Array& array) {
  (void)orvel_core::runtime::block_on(array.read_all<T>());
}

// Opens `path` and reads it whole when its shape is small enough to read at fuzzing speed.
inline void open_and_read(std::shared_ptr<orvel_test::MemoryStorage> store, const std::string& path) {
  auto opened = orvel_core::runtime::block_on(Array::open(store, path));
  if (!opened.ok()) return;
  uint64_t elements = 1;
  for (uint64_t extent : opened->shape()) {
    if (extent != 0 && elements > (uint64_t{1} << 16) / extent) return;
    elements *= extent;
  }
  switch (opened->data_type().kind) {
    case DataTypeKind::Uint8: read_whole<uint8_t>(*opened); break;
    case DataTypeKind::Uint16: read_whole<uint16_t>(*opened); break;
    case DataTypeKind::Uint32: read_whole<uint32_t>(*opened); break;
    case DataTypeKind::Uint64: read_whole<uint64_t>(*opened); break;
    case DataTypeKind::Int8: read_whole<int8_t>(*opened); break;
    case DataTypeKind::Int16: read_whole<int16_t>(*opened); break;
    case DataTypeKind::Int32: read_whole<int32_t>(*opened); break;
    case DataTypeKind::Int64: read_whole<int64_t>(*opened); break;
    case DataTypeKind::Float32: read_whole<float>(*opened); break;
    case DataTypeKind::Float64: read_whole<double>(*opened); break;
    case DataTypeKind::String: read_whole<std::string>(*opened); break;
    default: break;
  }
}

// Splits fuzz input into parts at each "|||".
inline std::vector<std::string_view> split_parts(std::string_view data) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = data.find("|||");
    parts.push_back(data.substr(0, at));
    if (at == std::string_view::npos) return parts;
    data.remove_prefix(at + 3);
  }
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace orvel_fuzz
