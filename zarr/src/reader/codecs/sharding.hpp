// "sharding_indexed": a shard holds a grid of inner chunks, each encoded by the inner codecs,
// and an index of (offset, length) per inner chunk at its end or start. The array reader reads
// the index and the inner chunks it needs with range reads; `decode_to_array` decodes a whole
// shard held in memory (a shard nested in another codec chain).
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_sharding_codec(const orvel_core::json::Value& configuration,
                                        const ChunkSpec& decoded);

}  // namespace orvel_zarr::reader::codecs

namespace orvel_zarr::reader {

// Where one inner chunk lies in its shard.
struct ShardEntry {
  uint64_t offset = 0;
  uint64_t nbytes = 0;
  bool empty = false;  // never written: fill value
};

class ShardingCodec final : public Codec {
 public:
  ShardingCodec(std::vector<uint64_t> inner_shape, std::vector<uint64_t> grid_shape,
                CodecChain inner, CodecChain index, uint64_t index_size, bool index_at_end)
      : inner_shape_(std::move(inner_shape)),
        grid_shape_(std::move(grid_shape)),
        inner_(std::move(inner)),
        index_(std::move(index)),
        index_size_(index_size),
        index_at_end_(index_at_end) {}

  Kind kind() const override { return Kind::ArrayToBytes; }
  std::string_view name() const override { return "sharding_indexed"; }
  Result<ChunkArray> decode_to_array(ByteView encoded, const ChunkSpec& spec) const override;

  const std::vector<uint64_t>& inner_shape() const { return inner_shape_; }
  const std::vector<uint64_t>& grid_shape() const { return grid_shape_; }
  const CodecChain& inner_chain() const { return inner_; }
  uint64_t index_size() const { return index_size_; }
  bool index_at_end() const { return index_at_end_; }

  // Decodes an index read from the store: one entry per inner chunk in C order. Entries are
  // checked for overflow and against `shard_size` when it is known.
  Result<std::vector<ShardEntry>> decode_index(ByteView index_bytes,
                                               std::optional<uint64_t> shard_size) const;
  // Refuses an inner chunk whose stored length cannot be right for the inner codecs, before
  // it is fetched: exactly the encoded size when that is fixed, else no more than the decoded
  // size plus any compressor's overhead.
  Status check_entry(const ShardEntry& entry) const;

 private:
  std::vector<uint64_t> inner_shape_;
  std::vector<uint64_t> grid_shape_;
  CodecChain inner_;
  CodecChain index_;
  uint64_t index_size_;
  bool index_at_end_;
};

}  // namespace orvel_zarr::reader
