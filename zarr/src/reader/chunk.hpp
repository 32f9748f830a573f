// Decoded chunks and the copies between chunks and the elements of a read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reader/data_type.hpp"
#include "reader/error.hpp"

namespace orvel_zarr::reader {

// Bounds on what one read may allocate, whatever the metadata or the chunk headers claim.
inline constexpr uint64_t kMaxChunkBytes = uint64_t{1} << 30;         // one decoded chunk
inline constexpr uint64_t kMaxReadBytes = uint64_t{4} << 30;          // the elements of one read
inline constexpr uint64_t kMaxReadStrings = uint64_t{1} << 26;        // text elements of one read
inline constexpr uint64_t kMaxEncodedChunkBytes = uint64_t{1} << 31;  // one fetched chunk

// One element of the array's type used where no chunk was written.
struct FillValue {
  std::vector<uint8_t> bytes;  // numeric types: one element in native byte order
  std::string text;            // text arrays
};

// What a codec sees of the chunk it decodes to.
struct ChunkSpec {
  std::vector<uint64_t> shape;
  DataType data_type;
  FillValue fill_value;
};

// Product of a shape; an error when it does not fit 64 bits.
Result<uint64_t> element_count(std::span<const uint64_t> shape);

// A decoded chunk: C-order elements of `shape`.
struct ChunkArray {
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;         // numeric types, native byte order
  std::vector<std::string> strings;   // text

  // A chunk of that shape holding the fill value everywhere (bounded by kMaxChunkBytes).
  static Result<ChunkArray> filled(const ChunkSpec& spec);
};

// Where the elements of a read go: a C-order block of `shape`.
struct Destination {
  uint8_t* bytes = nullptr;       // numeric types
  std::string* strings = nullptr;  // text
  std::size_t element_size = 0;   // bytes per numeric element
  // When set, numeric elements of `source_size` bytes are converted on the way in, so a
  // narrower destination never needs a full-width copy of the region.
  void (*convert)(const uint8_t* src, uint8_t* dst, uint64_t count) = nullptr;
  std::size_t source_size = 0;
  std::vector<uint64_t> shape;
};

// Copies the block of `extent` at `src_start` of a decoded chunk to `dst_start` of `dst`.
// All positions have been checked by the caller to lie inside both.
void copy_block(const ChunkArray& src, std::span<const uint64_t> src_start, const Destination& dst,
                std::span<const uint64_t> dst_start, std::span<const uint64_t> extent);
// Sets the block of `extent` at `dst_start` of `dst` to the fill value.
void fill_block(const FillValue& fill, const Destination& dst, std::span<const uint64_t> dst_start,
                std::span<const uint64_t> extent);

// Calls `visit(chunk_indices, block_start, block_extent)` for every chunk of a regular grid of
// `chunk_shape` (origin 0) that meets the block [start, start + extent), with the part of the
// block inside that chunk, chunks in C order. An empty block visits nothing.
template <typename Visit>
void for_each_chunk(std::span<const uint64_t> start, std::span<const uint64_t> extent,
                    std::span<const uint64_t> chunk_shape, Visit&& visit) {
  const std::size_t nd = extent.size();
  std::vector<uint64_t> first(nd), last(nd), idx(nd), bstart(nd), bextent(nd);
  for (std::size_t d = 0; d < nd; ++d) {
    if (extent[d] == 0) return;
    first[d] = start[d] / chunk_shape[d];
    last[d] = (start[d] + extent[d] - 1) / chunk_shape[d];
  }
  idx = first;
  while (true) {
    for (std::size_t d = 0; d < nd; ++d) {
      const uint64_t c0 = idx[d] * chunk_shape[d];
      const uint64_t lo = std::max(c0, start[d]);
      const uint64_t hi = std::min(c0 + chunk_shape[d], start[d] + extent[d]);
      bstart[d] = lo;
      bextent[d] = hi - lo;
    }
    visit(std::span<const uint64_t>(idx), std::span<const uint64_t>(bstart),
          std::span<const uint64_t>(bextent));
    std::size_t d = nd;
    while (true) {
      if (d == 0) return;
      --d;
      if (idx[d] < last[d]) {
        ++idx[d];
        break;
      }
      idx[d] = first[d];
    }
  }
}

}  // namespace orvel_zarr::reader
