// A Zarr array opened from a store: its metadata and the reading of regions as typed elements.
//
// Reads fetch the chunks (or the shards' inner chunks, with range reads) concurrently, decode
// large chunks on the blocking pool and place the elements in row-major order. Chunks and
// shards that the store does not have read as the fill value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json.hpp"
#include "reader/data_type.hpp"
#include "reader/error.hpp"
#include "reader/metadata.hpp"
#include "runtime.hpp"
#include "zarr/storage.hpp"

namespace orvel_zarr::reader {

using orvel_core::runtime::Task;
using orvel_core::zarr::SharedStorage;

// One half-open range [start, end) per axis.
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
};
using Region = std::vector<Range>;

class Array {
 public:
  // Reads the array's metadata ("zarr.json", else ".zarray" and ".zattrs") at `path`.
  static Task<Result<Array>> open(SharedStorage storage, std::string path);
  // Makes the array from a metadata document of either version, reading nothing.
  static Result<Array> from_metadata(SharedStorage storage, std::string path,
                                     const orvel_core::json::Value& document);
  static Result<Array> from_metadata(SharedStorage storage, std::string path,
                                     ArrayMetadata metadata);

  const std::string& path() const;
  const ArrayMetadata& metadata() const;
  const std::vector<uint64_t>& shape() const { return metadata().shape; }
  std::size_t ndim() const { return shape().size(); }
  const DataType& data_type() const { return metadata().data_type; }
  const orvel_core::json::Value& attributes() const { return metadata().attributes; }
  const std::optional<std::vector<std::optional<std::string>>>& dimension_names() const {
    return metadata().dimension_names;
  }
  // The chunk shape of the regular grid (the shard shape of a sharded array).
  const std::vector<uint64_t>& chunk_shape() const { return metadata().chunk_shape; }
  // Chunks per axis.
  std::vector<uint64_t> chunk_grid_shape() const;
  // The shape of the chunk at the given chunk indices; an error when they lie outside the grid.
  Result<std::vector<uint64_t>> chunk_shape_at(std::span<const uint64_t> chunk_indices) const;
  // The inner chunk shape of a sharded array.
  std::optional<std::vector<uint64_t>> inner_chunk_shape() const;

  // The region covering the whole array.
  Region whole() const;

  // The elements of `region` in row-major order. `T` must be the array's element type:
  // uint8_t ... int64_t, float, double, or std::string for text arrays.
  template <typename T>
  Task<Result<std::vector<T>>> read(Region region) const;
  template <typename T>
  Task<Result<std::vector<T>>> read_all() const {
    return read<T>(whole());
  }
  // The elements of `region` of an integer array of element type `T`, each kept as the low 32
  // bits of its two's-complement value; converted chunk by chunk, so no full-width copy of the
  // region is ever held.
  template <typename T>
  Task<Result<std::vector<int32_t>>> read_low_32_bits(Region region) const;

  // Opaque to users; shared by copies of the array and by reads in flight.
  struct State;

 private:
  explicit Array(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

#define ORVEL_ZARR_DECLARE_READ(T) \
  extern template Task<Result<std::vector<T>>> Array::read<T>(Region) const;
ORVEL_ZARR_DECLARE_READ(uint8_t)
ORVEL_ZARR_DECLARE_READ(uint16_t)
ORVEL_ZARR_DECLARE_READ(uint32_t)
ORVEL_ZARR_DECLARE_READ(uint64_t)
ORVEL_ZARR_DECLARE_READ(int8_t)
ORVEL_ZARR_DECLARE_READ(int16_t)
ORVEL_ZARR_DECLARE_READ(int32_t)
ORVEL_ZARR_DECLARE_READ(int64_t)
ORVEL_ZARR_DECLARE_READ(float)
ORVEL_ZARR_DECLARE_READ(double)
ORVEL_ZARR_DECLARE_READ(std::string)
#undef ORVEL_ZARR_DECLARE_READ

}  // namespace orvel_zarr::reader
