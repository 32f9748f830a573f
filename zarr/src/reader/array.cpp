/*
 * Opens a zarr array from its metadata and reads rectangular regions of it into flat row-major
 * vectors. open or from_metadata builds a shared State holding the storage, key prefix, metadata,
 * codec chain and, when there is one, the sharding codec. A read checks the region against type,
 * bounds and size limits, allocates the output and describes it as a Target. read_into then cuts
 * the region into per-chunk blocks and runs them at most 64 at a time. Each block fetches one
 * chunk, or for a sharded array a shard index followed by range reads of the inner chunks. Missing
 * chunks take the fill value; present ones are decoded inline or on the blocking pool and copied
 * into place.
 */
#include "reader/array.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <new>

#include "reader/chunk.hpp"
#include "reader/codec.hpp"
#include "reader/codecs/sharding.hpp"
#include "reader/node.hpp"

namespace orvel_zarr::reader {

using orvel_core::runtime::join_all;
using orvel_core::runtime::run_blocking;
using orvel_core::zarr::ReadResult;

namespace {

// Chunks decoded on the event-driven workers up to this size; larger ones go to the blocking pool.
constexpr uint64_t kInlineDecodeBytes = 64 * 1024;
// Chunk reads in flight at once within one read.
constexpr std::size_t kMaxInFlight = 64;
// Chunks one read may touch.
constexpr uint64_t kMaxChunksPerRead = uint64_t{1} << 20;

std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out += s;
  out += '"';
  return out;
}

// Prefixes the error message with the chunk key and keeps the error's kind.
Error in_chunk(std::string_view key, Error e) {
  e.message = "chunk " + quoted(key) + ": " + e.message;
  return e;
}

// Used when a range read returns a different byte count than was requested.
Error wrong_length(std::string_view key, uint64_t got, uint64_t asked) {
  return Error::storage(
      StoreError{StoreError::Kind::Other, "range answer of " + std::to_string(got) +
                                              " bytes where " + std::to_string(asked) +
                                              " were asked"},
      "reading " + quoted(key));
}

// Callers pass spans of equal rank with a[d] >= b[d] on every axis. This turns absolute positions
// into offsets from b.
std::vector<uint64_t> minus(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
  return out;
}

}  // namespace

// Shared as const by the Array and by every read task, so a running read keeps its storage,
// metadata and codecs alive.
struct Array::State {
  SharedStorage storage;
  std::string path;
  std::string prefix;
  ArrayMetadata metadata;
  CodecChain chain;
  const ShardingCodec* sharding = nullptr;  // points into `chain`

  // The storage key of the chunk at grid index idx: the array's prefix followed by the chunk key
  // encoding's key for those indices.
  std::string chunk_key(std::span<const uint64_t> idx) const {
    return prefix + metadata.chunk_key_encoding.key(idx);
  }
};

namespace {

using StatePtr = std::shared_ptr<const Array::State>;

// Where the elements of one read go, and what keeps them alive while the blocking pool writes.
struct Target {
  Destination dst;
  // Absolute array position of the region's first element. A block's position minus this gives its
  // offset in dst.
  std::vector<uint64_t> region_start;
  // Owns the output vector, so the vector lives as long as any task still holds this Target.
  std::shared_ptr<void> keepalive;
};
using TargetPtr = std::shared_ptr<const Target>;

// Decodes one chunk (or inner chunk) and copies its part of the region into the target.
Status decode_and_place(const CodecChain& chain, std::string_view key,
                        const orvel_core::zarr::Bytes& bytes, std::span<const uint64_t> origin,
                        std::span<const uint64_t> block_start,
                        std::span<const uint64_t> block_extent, const Target& target) {
  // A whole chunk that is one run of the destination decodes straight into it.
  if (chain.decodes_into() && target.dst.bytes && !target.dst.convert) {
    const auto& chunk = chain.spec().shape;
    bool direct = true;
    // The block must be a whole chunk and must span the destination fully on every axis after the
    // first, so the chunk lands in one contiguous run. Example: destination [4, 6] from
    // region_start [0, 0], chunk [2, 6], block start [2, 0] and extent [2, 6] is direct. Its
    // offset is (0*4 + 2)*6 + 0 = 12 elements, with a count of 12.
    for (std::size_t d = 0; d < chunk.size() && direct; ++d) {
      direct = block_start[d] == origin[d] && block_extent[d] == chunk[d] &&
               (d == 0 || block_extent[d] == target.dst.shape[d]);
    }
    if (direct) {
      uint64_t offset = 0;
      uint64_t count = 1;
      for (std::size_t d = 0; d < chunk.size(); ++d) {
        offset = offset * target.dst.shape[d] + (block_start[d] - target.region_start[d]);
        count *= chunk[d];
      }
      const std::size_t es = target.dst.element_size;
      auto status = chain.decode_into(
          *bytes, std::span<uint8_t>(target.dst.bytes + offset * es, count * es));
      if (!status) return in_chunk(key, std::move(status).error());
      return {};
    }
  }
  // Otherwise the chunk is decoded whole and copy_block moves the block's part. The source offset
  // is taken from the chunk origin, the destination offset from the region start.
  auto array = chain.decode(*bytes);
  if (!array) return in_chunk(key, std::move(array).error());
  copy_block(*array, minus(block_start, origin), target.dst,
             minus(block_start, target.region_start), block_extent);
  return {};
}

// Decodes inline when small, else on the blocking pool.
Task<Status> decode_chunk([[maybe_unused]] StatePtr state, const CodecChain& chain, std::string key,
                          orvel_core::zarr::Bytes bytes, std::vector<uint64_t> origin,
                          std::vector<uint64_t> block_start, std::vector<uint64_t> block_extent,
                          TargetPtr target, uint64_t decoded_bytes) {
  // Both sizes count, so a small compressed chunk that inflates past 64 KiB still goes to the
  // pool. Example: 10 KiB encoded and 100 KiB decoded goes to the pool, while 2 KiB encoded and 40
  // KiB decoded is decoded here.
  if (std::max<uint64_t>(bytes->size(), decoded_bytes) < kInlineDecodeBytes) {
    co_return decode_and_place(chain, key, bytes, origin, block_start, block_extent, *target);
  }
  // The job only points into this frame: the frame lives until the blocking pool has run it
  // (the pending handler owns it), and this frame holds the state and the target's storage.
  // A capture-free pointer also sidesteps GCC 12 destroying the by-value callable of
  // `run_blocking` twice.
  struct Job {
    const CodecChain* chain;
    const std::string* key;
    const orvel_core::zarr::Bytes* bytes;
    const std::vector<uint64_t>* origin;
    const std::vector<uint64_t>* block_start;
    const std::vector<uint64_t>* block_extent;
    const Target* target;
  };
  const Job job{&chain, &key, &bytes, &origin, &block_start, &block_extent, target.get()};
  Status status = co_await run_blocking([p = &job]() {
    return decode_and_place(*p->chain, *p->key, *p->bytes, *p->origin, *p->block_start,
                            *p->block_extent, *p->target);
  });
  co_return status;
}

// Decoded size of a full chunk, with an element size of 0 counted as 1. When element_count fails
// it gives 0, which leaves the inline decision to the encoded size alone.
uint64_t chunk_bytes(const ChunkSpec& spec) {
  auto n = element_count(spec.shape);
  return n ? *n * std::max<std::size_t>(spec.data_type.size(), 1) : 0;
}

// Runs tasks made by `make(i)` for i < count, at most kMaxInFlight at once; the first error
// in order wins.
template <typename Make>
Task<Status> run_batched(std::size_t count, Make make) {
  // Batches run one after another and each is awaited whole. An error ends the loop, so later
  // batches never start. Example: 130 tasks run as batches of 64, 64 and 2.
  for (std::size_t begin = 0; begin < count; begin += kMaxInFlight) {
    const std::size_t end = std::min(count, begin + kMaxInFlight);
    std::vector<Task<Status>> tasks;
    tasks.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) tasks.push_back(make(i));
    auto results = co_await join_all(std::move(tasks));
    for (auto& r : results) {
      if (!r) co_return r;
    }
  }
  co_return Status{};
}

struct Block {
  std::vector<uint64_t> idx, start, extent;
};

// Copies each chunk's index, start and extent out of the callback's spans into owned vectors, so
// the blocks can later be moved into tasks.
std::vector<Block> blocks_of(std::span<const uint64_t> start, std::span<const uint64_t> extent,
                             std::span<const uint64_t> chunk_shape) {
  std::vector<Block> out;
  for_each_chunk(start, extent, chunk_shape,
                 [&](std::span<const uint64_t> i, std::span<const uint64_t> s,
                     std::span<const uint64_t> e) {
                   out.push_back(
                       {{i.begin(), i.end()}, {s.begin(), s.end()}, {e.begin(), e.end()}});
                 });
  return out;
}

Task<Status> read_chunk(StatePtr state, Block block, TargetPtr target) {
  const std::string key = state->chunk_key(block.idx);
  const ReadResult r = co_await state->storage->get(key);
  if (!r.ok()) co_return Error::storage(*r.error, "reading " + quoted(key));
  // A missing chunk is not an error: its part of the region takes the array's fill value.
  if (r.absent() || !*r.bytes) {
    fill_block(state->metadata.fill_value, target->dst, minus(block.start, target->region_start),
               block.extent);
    co_return Status{};
  }
  // An oversized encoded chunk is refused before any decoding starts.
  if ((*r.bytes)->size() > kMaxEncodedChunkBytes) {
    co_return Error::make(Error::Kind::LimitExceeded, "chunk " + quoted(key) + " is too large");
  }
  // origin is the chunk's first element in array coordinates. Example: index [2, 1] with chunk
  // shape [100, 50] gives [200, 50].
  std::vector<uint64_t> origin(block.idx.size());
  for (std::size_t d = 0; d < origin.size(); ++d) {
    origin[d] = block.idx[d] * state->metadata.chunk_shape[d];
  }
  co_return co_await decode_chunk(state, state->chain, key, *r.bytes, std::move(origin),
                                  std::move(block.start), std::move(block.extent), target,
                                  chunk_bytes(state->chain.spec()));
}

Task<Status> read_inner_chunk(StatePtr state, std::string key, ShardEntry entry,
                              std::vector<uint64_t> origin, Block block, TargetPtr target) {
  const ShardingCodec& sharding = *state->sharding;
  const ReadResult r =
      co_await state->storage->get_range_from_offset(key, entry.offset, entry.nbytes);
  if (!r.ok()) co_return Error::storage(*r.error, "reading " + quoted(key));
  // Unlike a missing chunk, a missing range here is an error, because the shard index already said
  // the inner chunk exists.
  if (r.absent() || !*r.bytes) {
    co_return Error::storage(StoreError{StoreError::Kind::Other, "the shard is gone"},
                             "reading " + quoted(key));
  }
  // The byte count must match the index entry exactly; any other length is refused rather than
  // decoded.
  if ((*r.bytes)->size() != entry.nbytes) {
    co_return wrong_length(key, (*r.bytes)->size(), entry.nbytes);
  }
  co_return co_await decode_chunk(state, sharding.inner_chain(), std::move(key), *r.bytes,
                                  std::move(origin), std::move(block.start),
                                  std::move(block.extent), target,
                                  chunk_bytes(sharding.inner_chain().spec()));
}

// Reads the part `block` of one shard: its index, then the inner chunks the block meets.
Task<Status> read_shard(StatePtr state, Block block, TargetPtr target) {
  const ShardingCodec& sharding = *state->sharding;
  const std::string key = state->chunk_key(block.idx);
  const uint64_t index_size = sharding.index_size();
  // Two statements: GCC 12 mishandles co_await inside a conditional expression.
  ReadResult r;
  // The index sits at the start or the end of the shard, depending on the codec, so exactly
  // index_size bytes are fetched from that side.
  if (sharding.index_at_end()) {
    r = co_await state->storage->get_range_from_end(key, index_size);
  } else {
    r = co_await state->storage->get_range_from_offset(key, 0, index_size);
  }
  if (!r.ok()) co_return Error::storage(*r.error, "reading the index of " + quoted(key));
  // An absent shard fills the whole block with the fill value, just as an absent chunk does.
  if (r.absent() || !*r.bytes) {
    fill_block(state->metadata.fill_value, target->dst, minus(block.start, target->region_start),
               block.extent);
    co_return Status{};
  }
  if ((*r.bytes)->size() != index_size) {
    co_return wrong_length(key, (*r.bytes)->size(), index_size);
  }
  // decode_index receives the size the storage reports for the shard key, which may be empty.
  auto entries = sharding.decode_index(**r.bytes, state->storage->size(key));
  if (!entries) co_return in_chunk(key, std::move(entries).error());

  const auto& shard_shape = state->metadata.chunk_shape;
  const auto& inner_shape = sharding.inner_shape();
  const auto& grid = sharding.grid_shape();
  std::vector<uint64_t> shard_origin(shard_shape.size());
  for (std::size_t d = 0; d < shard_origin.size(); ++d) {
    shard_origin[d] = block.idx[d] * shard_shape[d];
  }
  // Inner blocks are found in shard-relative coordinates and then shifted back. Example: shard
  // [100, 100], inner [10, 10], block idx [1, 0] with start [120, 30] and extent [5, 5]. Then
  // shard_origin is [100, 0], the relative start is [20, 30], the inner index is [2, 3] and flat
  // is 2*10+3 = 23. Both origin and start come out as [120, 30].
  auto inner_blocks = blocks_of(minus(block.start, shard_origin), block.extent, inner_shape);

  struct InnerRead {
    ShardEntry entry;
    std::vector<uint64_t> origin;
    Block block;
  };
  std::vector<InnerRead> reads;
  for (auto& ib : inner_blocks) {
    uint64_t flat = 0;
    // Row-major position of the inner chunk in the index, over the grid of inner chunks per shard.
    for (std::size_t d = 0; d < grid.size(); ++d) flat = flat * grid[d] + ib.idx[d];
    std::vector<uint64_t> origin(grid.size());
    for (std::size_t d = 0; d < grid.size(); ++d) {
      origin[d] = shard_origin[d] + ib.idx[d] * inner_shape[d];
      ib.start[d] += shard_origin[d];
    }
    const ShardEntry& e = (*entries)[flat];
    // Every entry is checked before any inner read starts. One bad entry fails the whole block,
    // but the empty entries filled earlier in this loop stay written.
    if (auto s = sharding.check_entry(e); !s) co_return in_chunk(key, std::move(s).error());
    // Empty entries are filled in place and never read from storage.
    if (e.empty) {
      fill_block(state->metadata.fill_value, target->dst, minus(ib.start, target->region_start),
                 ib.extent);
      continue;
    }
    reads.push_back({e, std::move(origin), std::move(ib)});
  }
  // The lambda captures `reads` and `key` by reference. Both live in this frame, which stays
  // suspended until run_batched returns.
  co_return co_await run_batched(reads.size(), [&](std::size_t i) {
    return read_inner_chunk(state, key, reads[i].entry, reads[i].origin, reads[i].block, target);
  });
}

// Returns the extent on each axis. Each axis needs start <= end <= shape, and start == end is
// allowed, giving an empty read. Example: shape [10] with region 3..7 gives extent [4], while
// 8..12 is refused.
Result<std::vector<uint64_t>> check_region(const ArrayMetadata& m, const Region& region) {
  if (region.size() != m.shape.size()) {
    return Error::make(Error::Kind::InvalidRegion,
                       "region has " + std::to_string(region.size()) + " axes, the array " +
                           std::to_string(m.shape.size()));
  }
  std::vector<uint64_t> extent(region.size());
  for (std::size_t d = 0; d < region.size(); ++d) {
    if (region[d].start > region[d].end || region[d].end > m.shape[d]) {
      return Error::make(Error::Kind::InvalidRegion,
                         "region " + std::to_string(region[d].start) + ".." +
                             std::to_string(region[d].end) + " on axis " + std::to_string(d) +
                             " lies outside the array's extent " + std::to_string(m.shape[d]));
    }
    extent[d] = region[d].end - region[d].start;
  }
  return extent;
}

// Refuses regions that meet more chunks than one read may handle.
Status check_chunk_count(const ArrayMetadata& m, const Region& region) {
  uint64_t chunk_count = 1;
  for (std::size_t d = 0; d < region.size(); ++d) {
    // An empty axis meets no chunks at all, so the count check stops here.
    if (region[d].start == region[d].end) return {};
    const uint64_t first = region[d].start / m.chunk_shape[d];
    const uint64_t last = (region[d].end - 1) / m.chunk_shape[d];
    const uint64_t along = last - first + 1;
    // Dividing instead of multiplying keeps chunk_count from overflowing. Example: chunk [10, 10]
    // with region 0..1000 on both axes meets 100*100 = 10000 chunks, within the 2^20 limit.
    if (along > kMaxChunksPerRead / chunk_count) {
      return Error::make(Error::Kind::LimitExceeded, "the region meets too many chunks");
    }
    chunk_count *= along;
  }
  return {};
}

Task<Status> read_into(StatePtr state, std::vector<uint64_t> extent, TargetPtr target) {
  const auto& chunk_shape = state->metadata.chunk_shape;
  for (uint64_t e : extent) {
    // An empty region reads nothing; the output was already sized to 0 elements.
    if (e == 0) co_return Status{};
  }
  auto blocks = blocks_of(target->region_start, extent, chunk_shape);
  co_return co_await run_batched(blocks.size(), [&](std::size_t i) {
    // Each block is moved into its task. run_batched calls make once per index, so no block is
    // moved twice.
    return state->sharding ? read_shard(state, std::move(blocks[i]), target)
                           : read_chunk(state, std::move(blocks[i]), target);
  });
}

}  // namespace

Result<Array> Array::from_metadata(SharedStorage storage, std::string path,
                                   ArrayMetadata metadata) {
  // Chunk keys are this prefix followed by the encoding's key, and deriving the prefix from the
  // path can fail.
  auto prefix = key_prefix(path);
  if (!prefix) return std::move(prefix).error();
  ChunkSpec spec{metadata.chunk_shape, metadata.data_type, metadata.fill_value};
  auto chain = CodecChain::make(metadata.codecs, spec);
  if (!chain) return std::move(chain).error();
  auto state = std::make_shared<State>();
  state->storage = std::move(storage);
  state->path = std::move(path);
  state->prefix = std::move(*prefix);
  state->metadata = std::move(metadata);
  state->chain = std::move(*chain);
  // sharding stays null unless sole_sharding returns a codec. When it is set, every block goes
  // through read_shard instead of read_chunk.
  state->sharding = state->chain.sole_sharding();
  return Array(std::move(state));
}

Result<Array> Array::from_metadata(SharedStorage storage, std::string path,
                                   const orvel_core::json::Value& document) {
  auto metadata = parse_array_metadata(document);
  if (!metadata) return std::move(metadata).error();
  return from_metadata(std::move(storage), std::move(path), std::move(*metadata));
}

Task<Result<Array>> Array::open(SharedStorage storage, std::string path) {
  // Reads the node's metadata; a group at that path is refused as NotFound.
  auto node = co_await read_node_metadata(storage, path);
  if (!node) co_return std::move(node).error();
  if (auto* m = std::get_if<ArrayMetadata>(&*node)) {
    co_return from_metadata(std::move(storage), std::move(path), std::move(*m));
  }
  co_return Error::make(Error::Kind::NotFound, "the node at " + quoted(path) + " is a group");
}

const std::string& Array::path() const { return state_->path; }
const ArrayMetadata& Array::metadata() const { return state_->metadata; }

std::vector<uint64_t> Array::chunk_grid_shape() const {
  std::vector<uint64_t> out(ndim());
  for (std::size_t d = 0; d < out.size(); ++d) {
    // Ceiling division: shape 105 with chunk 10 gives 11 chunks, the last holding 5 elements.
    out[d] = (shape()[d] + chunk_shape()[d] - 1) / chunk_shape()[d];
  }
  return out;
}

Result<std::vector<uint64_t>> Array::chunk_shape_at(std::span<const uint64_t> idx) const {
  const auto grid = chunk_grid_shape();
  if (idx.size() != grid.size()) {
    return Error::make(Error::Kind::InvalidRegion, "chunk indices have the wrong number of axes");
  }
  for (std::size_t d = 0; d < grid.size(); ++d) {
    // An empty axis still has the chunk at index 0.
    if (idx[d] >= std::max<uint64_t>(grid[d], 1)) {
      return Error::make(Error::Kind::InvalidRegion, "chunk indices outside the chunk grid");
    }
  }
  // Every valid index gets the regular chunk shape, edge chunks included. For shape 105 with chunk
  // 10, index 10 still reports 10.
  return chunk_shape();
}

std::optional<std::vector<uint64_t>> Array::inner_chunk_shape() const {
  if (!state_->sharding) return std::nullopt;
  return state_->sharding->inner_shape();
}

Region Array::whole() const {
  Region r(ndim());
  for (std::size_t d = 0; d < r.size(); ++d) r[d] = {0, shape()[d]};
  return r;
}

namespace {

// Checks `region` against an array of element type `held` and sizes the read of `n` elements
// of `out_size` bytes each (0 for text).
Result<std::vector<uint64_t>> plan_read(const ArrayMetadata& m, DataTypeKind held,
                                        const Region& region, std::size_t out_size,
                                        uint64_t& n) {
  if (!m.data_type.is_readable()) return m.data_type.unreadable_error();
  // The element kind must match T exactly; read performs no conversion between element types.
  if (m.data_type.kind != held) {
    const std::string name(m.data_type.v3_name().value_or(m.data_type.name));
    return Error::make(Error::Kind::TypeMismatch,
                       "the array holds \"" + name + "\" elements, read as another type");
  }
  auto extent = check_region(m, region);
  if (!extent) return std::move(extent).error();
  if (auto s = check_chunk_count(m, region); !s) return std::move(s).error();
  auto count = element_count(*extent);
  if (!count) return std::move(count).error();
  // Text is capped by element count and other types by bytes. Dividing the byte limit avoids
  // overflowing count * size.
  if (out_size == 0 ? *count > kMaxReadStrings : *count > kMaxReadBytes / out_size) {
    return Error::make(Error::Kind::LimitExceeded,
                       "the region holds more elements than one read may");
  }
  // n is set only after every check has passed.
  n = *count;
  return extent;
}

template <typename Src>
void low_32_bits(const uint8_t* src, uint8_t* dst, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    Src v;
    // memcpy copies out each element's bytes whatever the source alignment.
    std::memcpy(&v, src + i * sizeof(Src), sizeof(Src));
    // Only the low 32 bits survive, read back as int32: int16 -2 stays -2, and uint32 4000000000
    // becomes -294967296.
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
    std::memcpy(dst + i * sizeof(uint32_t), &low, sizeof(uint32_t));
  }
}

}  // namespace

template <typename T>
Task<Result<std::vector<T>>> Array::read(Region region) const {
  // Copying the pointer keeps the state alive for the read's tasks even if the Array goes away.
  StatePtr state = state_;
  const bool text = std::is_same_v<T, std::string>;
  uint64_t n = 0;
  // Text reads pass 0 as the size, so plan_read applies the string count limit.
  auto extent = plan_read(state->metadata, ElementKind<T>::value, region, text ? 0 : sizeof(T), n);
  if (!extent) co_return std::move(extent).error();
  auto out = std::make_shared<std::vector<T>>();
  try {
    // A failed allocation becomes a LimitExceeded error instead of escaping the coroutine.
    out->resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    co_return Error::make(Error::Kind::LimitExceeded, "not enough memory for the region");
  }
  auto target = std::make_shared<Target>();
  target->dst.shape = *extent;
  target->dst.element_size = text ? 0 : sizeof(T);
  // Strings are placed as objects through dst.strings; other types are placed as raw bytes,
  // element_size bytes each.
  if constexpr (std::is_same_v<T, std::string>) {
    target->dst.strings = out->data();
  } else {
    target->dst.bytes = reinterpret_cast<uint8_t*>(out->data());
  }
  target->region_start.resize(region.size());
  for (std::size_t d = 0; d < region.size(); ++d) target->region_start[d] = region[d].start;
  // The target shares ownership of the vector, so blocking-pool jobs write into live memory even
  // though `out` is local to this frame.
  target->keepalive = out;
  auto status = co_await read_into(state, std::move(*extent), std::move(target));
  if (!status) co_return std::move(status).error();
  co_return std::move(*out);
}

template <typename T>
Task<Result<std::vector<int32_t>>> Array::read_low_32_bits(Region region) const {
  static_assert(std::is_integral_v<T>);
  StatePtr state = state_;
  uint64_t n = 0;
  auto extent =
      plan_read(state->metadata, ElementKind<T>::value, region, sizeof(T), n);
  if (!extent) co_return std::move(extent).error();
  auto out = std::make_shared<std::vector<int32_t>>();
  try {
    out->resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    co_return Error::make(Error::Kind::LimitExceeded, "not enough memory for the region");
  }
  auto target = std::make_shared<Target>();
  target->dst.shape = *extent;
  target->dst.element_size = sizeof(int32_t);
  target->dst.bytes = reinterpret_cast<uint8_t*>(out->data());
  // With convert set, decode_and_place skips the direct decode, so every element passes through
  // low_32_bits while being copied.
  target->dst.convert = &low_32_bits<T>;
  // source_size gives the width of each stored element, while element_size is the 4-byte output
  // width.
  target->dst.source_size = sizeof(T);
  target->region_start.resize(region.size());
  for (std::size_t d = 0; d < region.size(); ++d) target->region_start[d] = region[d].start;
  target->keepalive = out;
  auto status = co_await read_into(state, std::move(*extent), std::move(target));
  if (!status) co_return std::move(status).error();
  co_return std::move(*out);
}

// The templates are defined in this file, so each supported element type is instantiated here. The
// low-32-bit read exists only for the integer types, as its static_assert requires.
#define ORVEL_ZARR_DEFINE_READ(T) \
  template Task<Result<std::vector<T>>> Array::read<T>(Region) const;
ORVEL_ZARR_DEFINE_READ(uint8_t)
ORVEL_ZARR_DEFINE_READ(uint16_t)
ORVEL_ZARR_DEFINE_READ(uint32_t)
ORVEL_ZARR_DEFINE_READ(uint64_t)
ORVEL_ZARR_DEFINE_READ(int8_t)
ORVEL_ZARR_DEFINE_READ(int16_t)
ORVEL_ZARR_DEFINE_READ(int32_t)
ORVEL_ZARR_DEFINE_READ(int64_t)
ORVEL_ZARR_DEFINE_READ(float)
ORVEL_ZARR_DEFINE_READ(double)
ORVEL_ZARR_DEFINE_READ(std::string)
#undef ORVEL_ZARR_DEFINE_READ

#define ORVEL_ZARR_DEFINE_READ_LOW(T) \
  template Task<Result<std::vector<int32_t>>> Array::read_low_32_bits<T>(Region) const;
ORVEL_ZARR_DEFINE_READ_LOW(uint8_t)
ORVEL_ZARR_DEFINE_READ_LOW(uint16_t)
ORVEL_ZARR_DEFINE_READ_LOW(uint32_t)
ORVEL_ZARR_DEFINE_READ_LOW(uint64_t)
ORVEL_ZARR_DEFINE_READ_LOW(int8_t)
ORVEL_ZARR_DEFINE_READ_LOW(int16_t)
ORVEL_ZARR_DEFINE_READ_LOW(int32_t)
ORVEL_ZARR_DEFINE_READ_LOW(int64_t)
#undef ORVEL_ZARR_DEFINE_READ_LOW

}  // namespace orvel_zarr::reader
