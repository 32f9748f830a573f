/*
 * Builds decoded chunks that hold only the fill value, and copies rectangular blocks from decoded
 * chunks (or the fill value) into a read's destination buffer. copy_block and fill_block both hand
 * their block to for_each_run, which splits an N-dimensional block into contiguous innermost runs
 * using C-order strides. Runs are longer where trailing axes are covered whole on both sides.
 * Element and byte counts are checked against the reader's limits before anything is allocated.
 */
#include "reader/chunk.hpp"

#include <algorithm>
#include <cstring>

namespace orvel_zarr::reader {

// An empty shape gives 1, a single scalar element, and a zero axis gives 0. The d != 0 test avoids
// dividing by zero, and the product is checked before each multiply so it never wraps.
Result<uint64_t> element_count(std::span<const uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    if (d != 0 && n > UINT64_MAX / d) {
      return Error::make(Error::Kind::LimitExceeded, "element count of the shape overflows");
    }
    n *= d;
  }
  return n;
}

Result<ChunkArray> ChunkArray::filled(const ChunkSpec& spec) {
  auto n = element_count(spec.shape);
  if (!n) return std::move(n).error();
  ChunkArray out;
  out.shape = spec.shape;
  if (spec.data_type.is_string()) {
    // Text chunks are bounded by element count, and each element gets its own copy of the fill
    // text.
    if (*n > kMaxReadStrings) {
      return Error::make(Error::Kind::LimitExceeded, "chunk holds too many text elements");
    }
    out.strings.assign(*n, spec.fill_value.text);
    return out;
  }
  const std::size_t size = spec.data_type.size();
  // A zero element size is rejected here, which also keeps the division defined.
  if (size == 0 || *n > kMaxChunkBytes / size) {
    return Error::make(Error::Kind::LimitExceeded, "chunk is larger than the reader's bound");
  }
  out.bytes.resize(*n * size);
  const auto& fill = spec.fill_value.bytes;
  // resize has already zeroed the bytes, so an all-zero fill needs no copying. Only a nonzero fill
  // of exactly one element's size is written to every element.
  const bool zero = std::all_of(fill.begin(), fill.end(), [](uint8_t b) { return b == 0; });
  if (!zero && fill.size() == size) {
    for (uint64_t i = 0; i < *n; ++i) std::memcpy(out.bytes.data() + i * size, fill.data(), size);
  }
  return out;
}

namespace {

// C-order strides in elements.
std::vector<uint64_t> strides_of(std::span<const uint64_t> shape) {
  std::vector<uint64_t> s(shape.size(), 1);
  // Strides are built from the last axis outward: shape {2,3,4} gives {12,4,1}.
  for (std::size_t d = shape.size(); d-- > 1;) s[d - 1] = s[d] * shape[d];
  return s;
}

// Calls `run(src_offset, dst_offset, count)` for every innermost run of the block.
template <typename Run>
void for_each_run(std::span<const uint64_t> src_shape, std::span<const uint64_t> src_start,
                  std::span<const uint64_t> dst_shape, std::span<const uint64_t> dst_start,
                  std::span<const uint64_t> extent, Run&& run) {
  const std::size_t nd = extent.size();
  for (uint64_t e : extent) {
    if (e == 0) return;
  }
  // A zero-dimensional block is one element at offset 0 on both sides.
  if (nd == 0) {
    run(0, 0, 1);
    return;
  }
  const auto ss = strides_of(src_shape);
  const auto ds = strides_of(dst_shape);
  // Merge trailing dimensions that are whole in both blocks into longer runs.
  std::size_t inner = nd - 1;
  uint64_t run_length = extent[nd - 1];
  // Example: both shapes {4,8}, extent {2,8}, starts {1,0}. Axis 1 is whole, so inner drops to 0
  // and a single run of 16 elements at offset 8 covers rows 1 and 2.
  while (inner > 0 && extent[inner] == src_shape[inner] && extent[inner] == dst_shape[inner] &&
         src_start[inner] == 0 && dst_start[inner] == 0) {
    --inner;
    run_length *= extent[inner];
  }
  // pos is an odometer over axes 0 to inner-1, the axes outside the run. The start offsets are
  // added to the bases once rather than on every step.
  std::vector<uint64_t> pos(inner, 0);
  uint64_t src_base = 0;
  uint64_t dst_base = 0;
  for (std::size_t d = 0; d < nd; ++d) {
    src_base += src_start[d] * ss[d];
    dst_base += dst_start[d] * ds[d];
  }
  while (true) {
    uint64_t so = src_base;
    uint64_t dso = dst_base;
    for (std::size_t d = 0; d < inner; ++d) {
      so += pos[d] * ss[d];
      dso += pos[d] * ds[d];
    }
    run(so, dso, run_length);
    // The odometer advances its last axis and carries outward. Wrapping axis 0 ends the walk, and
    // with no outer axes the single run is the whole block.
    std::size_t d = inner;
    while (d > 0) {
      --d;
      if (++pos[d] < extent[d]) break;
      pos[d] = 0;
      if (d == 0) return;
    }
    if (inner == 0) return;
  }
}

}  // namespace

void copy_block(const ChunkArray& src, std::span<const uint64_t> src_start, const Destination& dst,
                std::span<const uint64_t> dst_start, std::span<const uint64_t> extent) {
  if (dst.strings) {
    for_each_run(src.shape, src_start, dst.shape, dst_start, extent,
                 [&](uint64_t so, uint64_t dso, uint64_t count) {
                   std::copy_n(src.strings.begin() + static_cast<std::ptrdiff_t>(so), count,
                               dst.strings + dso);
                 });
    return;
  }
  const std::size_t es = dst.element_size;
  // Converted elements change width, so source offsets are scaled by source_size and destination
  // offsets by element_size.
  if (dst.convert) {
    const std::size_t ss = dst.source_size;
    for_each_run(src.shape, src_start, dst.shape, dst_start, extent,
                 [&](uint64_t so, uint64_t dso, uint64_t count) {
                   dst.convert(src.bytes.data() + so * ss, dst.bytes + dso * es, count);
                 });
    return;
  }
  for_each_run(src.shape, src_start, dst.shape, dst_start, extent,
               [&](uint64_t so, uint64_t dso, uint64_t count) {
                 std::memcpy(dst.bytes + dso * es, src.bytes.data() + so * es, count * es);
               });
}

void fill_block(const FillValue& fill, const Destination& dst, std::span<const uint64_t> dst_start,
                std::span<const uint64_t> extent) {
  if (dst.strings) {
    // The extent with a zero start serves only as a valid source side; filling ignores the source
    // offset.
    for_each_run(extent, std::vector<uint64_t>(extent.size(), 0), dst.shape, dst_start, extent,
                 [&](uint64_t, uint64_t dso, uint64_t count) {
                   std::fill_n(dst.strings + dso, count, fill.text);
                 });
    return;
  }
  const std::size_t es = dst.element_size;
  // The fill value as one destination element (converted when the destination converts).
  std::vector<uint8_t> element;
  // When the fill size matches neither the destination nor the conversion source, element stays
  // empty and the block is zero-filled.
  if (!dst.convert) {
    if (fill.bytes.size() == es) element = fill.bytes;
  } else if (fill.bytes.size() == dst.source_size) {
    element.resize(es);
    dst.convert(fill.bytes.data(), element.data(), 1);
  }
  const bool zero =
      element.empty() || std::all_of(element.begin(), element.end(), [](uint8_t b) { return b == 0; });
  for_each_run(extent, std::vector<uint64_t>(extent.size(), 0), dst.shape, dst_start, extent,
               [&](uint64_t, uint64_t dso, uint64_t count) {
                 uint8_t* p = dst.bytes + dso * es;
                 if (zero) {
                   std::memset(p, 0, count * es);
                 } else {
                   for (uint64_t i = 0; i < count; ++i) {
                     std::memcpy(p + i * es, element.data(), es);
                   }
                 }
               });
}

}  // namespace orvel_zarr::reader
