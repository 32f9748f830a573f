/*
 * Implements the "sharding_indexed" codec. make_sharding_codec splits the shard shape into a grid
 * of inner chunks and builds two codec chains: one for inner chunks and one for the index, whose
 * encoded size must be fixed. decode_index turns the encoded index into one ShardEntry per inner
 * chunk, checking ranges. check_entry rejects implausible stored lengths. decode_to_array uses
 * both to decode an in-memory shard. It starts from a fill-valued array, decodes each non-empty
 * inner chunk in index order, and copies it into its block.
 */
#include "reader/codecs/sharding.hpp"

#include <cstring>

namespace orvel_zarr::reader {

namespace {
// Both fields set to all ones marks an inner chunk that was never written.
constexpr uint64_t kEmpty = UINT64_MAX;
// Index entries of one shard; bounds the index read before it is asked for.
constexpr uint64_t kMaxInnerChunks = uint64_t{1} << 24;
}  // namespace

Result<std::vector<ShardEntry>> ShardingCodec::decode_index(
    ByteView index_bytes, std::optional<uint64_t> shard_size) const {
  if (index_bytes.size() != index_size_) {
    return codec_error("sharding_indexed", "shard index has " +
                                               std::to_string(index_bytes.size()) +
                                               " bytes, expected " + std::to_string(index_size_));
  }
  // The index chain decodes to a uint64 array of shape grid plus a trailing axis of 2, so raw
  // holds offset and length pairs of 16 bytes each.
  auto decoded = index_.decode(index_bytes);
  if (!decoded) return std::move(decoded).error();
  const auto& raw = decoded->bytes;
  const std::size_t n = raw.size() / 16;
  std::vector<ShardEntry> entries(n);
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t offset;
    uint64_t nbytes;
    // memcpy reads host-order values; the index chain's array step has already converted them from
    // their stored byte order.
    std::memcpy(&offset, raw.data() + 16 * i, 8);
    std::memcpy(&nbytes, raw.data() + 16 * i + 8, 8);
    ShardEntry& e = entries[i];
    if (offset == kEmpty && nbytes == kEmpty) {
      e.empty = true;
      continue;
    }
    // An entry with only one sentinel field, or whose end would wrap past 2^64, is malformed.
    if (offset == kEmpty || nbytes == kEmpty || offset > UINT64_MAX - nbytes) {
      return codec_error("sharding_indexed", "shard index entry out of range");
    }
    if (nbytes > kMaxEncodedChunkBytes) {
      return Error::make(Error::Kind::LimitExceeded, "inner chunk larger than the reader's bound");
    }
    // The end check applies only when the shard's size is known. decode_to_array always passes it,
    // so each later subspan lies inside the shard.
    if (shard_size && offset + nbytes > *shard_size) {
      return codec_error("sharding_indexed", "shard index entry past the end of the shard");
    }
    e.offset = offset;
    e.nbytes = nbytes;
  }
  return entries;
}

Status ShardingCodec::check_entry(const ShardEntry& entry) const {
  if (entry.empty) return {};
  const auto fixed = inner_.encoded_size();
  if (fixed) {
    if (entry.nbytes != *fixed) {
      return codec_error("sharding_indexed", "inner chunk of " + std::to_string(entry.nbytes) +
                                                 " bytes, expected " + std::to_string(*fixed));
    }
    return {};
  }
  const auto& spec = inner_.spec();
  // Text elements have no fixed size, so nothing tighter than the limit in decode_index applies.
  if (spec.data_type.size() == 0) return {};  // text: bounded by kMaxEncodedChunkBytes only
  auto n = element_count(spec.shape);
  // If the element count cannot be formed, kMaxChunkBytes stands in as the decoded size.
  const uint64_t decoded = n ? *n * spec.data_type.size() : kMaxChunkBytes;
  // The allowance is 1.5 times the decoded size plus 64 KiB. A 100x100 float32 chunk (40000 bytes)
  // may be stored in at most 125536 bytes.
  if (entry.nbytes > decoded + decoded / 2 + 65536) {
    return codec_error("sharding_indexed", "inner chunk of " + std::to_string(entry.nbytes) +
                                               " bytes is larger than its elements");
  }
  return {};
}

Result<ChunkArray> ShardingCodec::decode_to_array(ByteView encoded, const ChunkSpec& spec) const {
  if (encoded.size() < index_size_) {
    return codec_error("sharding_indexed", "shard shorter than its index");
  }
  const ByteView index_bytes =
      index_at_end_ ? encoded.last(index_size_) : encoded.first(index_size_);
  auto entries = decode_index(index_bytes, encoded.size());
  if (!entries) return std::move(entries).error();
  // Inner chunks marked empty are skipped, so their region keeps the fill value set here.
  auto shard = ChunkArray::filled(spec);
  if (!shard) return shard;
  Destination dst;
  dst.shape = spec.shape;
  dst.element_size = spec.data_type.size();
  if (spec.data_type.is_string()) {
    dst.strings = shard->strings.data();
  } else {
    dst.bytes = shard->bytes.data();
  }
  std::vector<uint64_t> zero(spec.shape.size(), 0);
  std::optional<Error> failure;
  std::size_t k = 0;
  // k pairs each visited inner chunk with its index entry. This relies on for_each_chunk visiting
  // inner chunks in the index's C order.
  for_each_chunk(zero, spec.shape, inner_shape_,
                 [&](std::span<const uint64_t>, std::span<const uint64_t> start,
                     std::span<const uint64_t> extent) {
                   const ShardEntry e = (*entries)[k++];
                   // After the first failure, the remaining callbacks still advance k but do
                   // nothing else.
                   if (failure || e.empty) return;
                   if (auto s = check_entry(e); !s) {
                     failure = std::move(s).error();
                     return;
                   }
                   auto inner = inner_.decode(encoded.subspan(e.offset, e.nbytes));
                   if (!inner) {
                     failure = std::move(inner).error();
                     return;
                   }
                   // Each inner chunk's origin is zero and it is copied whole into its block of
                   // the shard.
                   copy_block(*inner, zero, dst, start, extent);
                 });
  if (failure) return std::move(*failure);
  return shard;
}

namespace codecs {

Result<SharedCodec> make_sharding_codec(const orvel_core::json::Value& configuration,
                                        const ChunkSpec& decoded) {
  using orvel_core::json::Value;
  const std::size_t nd = decoded.shape.size();
  const Value* chunk_shape = configuration.find("chunk_shape");
  if (!chunk_shape || !chunk_shape->is_array() || chunk_shape->array_size() != nd) {
    return config_error("sharding_indexed", "\"chunk_shape\" must have one entry per axis");
  }
  std::vector<uint64_t> inner(nd), grid(nd);
  for (std::size_t d = 0; d < nd; ++d) {
    const Value v = chunk_shape->at(d);
    // Positive integers are accepted. Zero, negatives and non-integers become 0, which the next
    // check rejects.
    const uint64_t s = v.is_uint() ? v.as_uint() : (v.is_int() && v.as_int() > 0 ? v.as_int() : 0);
    // Each axis must divide evenly. For example, a shard of 64x64 with chunk_shape [16, 32] gives
    // a grid of 4x2.
    if (s == 0 || decoded.shape[d] % s != 0) {
      return config_error("sharding_indexed",
                          "inner chunk shape must divide the shard shape on every axis");
    }
    inner[d] = s;
    grid[d] = decoded.shape[d] / s;
  }
  auto count = element_count(grid);
  // The grid size is bounded here, so the index allocation in decode_index stays bounded too.
  if (!count || *count > kMaxInnerChunks) {
    return Error::make(Error::Kind::LimitExceeded, "shard holds too many inner chunks");
  }
  ChunkSpec inner_spec = decoded;
  inner_spec.shape = inner;
  const Value* codecs = configuration.find("codecs");
  if (!codecs) return config_error("sharding_indexed", "\"codecs\" is missing");
  auto inner_chain = CodecChain::make(*codecs, inner_spec);
  if (!inner_chain) return std::move(inner_chain).error();

  // A 4x2 grid gives an index of shape [4, 2, 2], which is 8 entries or 128 bytes, and 132 bytes
  // with the default checksum.
  ChunkSpec index_spec;
  index_spec.shape = grid;
  index_spec.shape.push_back(2);
  index_spec.data_type = DataType{DataTypeKind::Uint64, "uint64"};
  index_spec.fill_value.bytes.assign(8, 0);
  const Value* index_codecs = configuration.find("index_codecs");
  const Value default_index = Value::parse(
      R"([{"name":"bytes","configuration":{"endian":"little"}},{"name":"crc32c"}])");
  auto index_chain = CodecChain::make(index_codecs ? *index_codecs : default_index, index_spec);
  if (!index_chain) return std::move(index_chain).error();
  // The index's byte size must be known in advance so the index can be found at the shard's start
  // or end without decoding anything else.
  const auto index_size = index_chain->encoded_size();
  if (!index_size) {
    return config_error("sharding_indexed", "the index codecs must give the index a fixed size");
  }
  const Value* location = configuration.find("index_location");
  // With "index_location" absent or null, the index sits at the end of the shard.
  bool at_end = true;
  if (location && !location->is_null()) {
    if (!location->is_string() ||
        (location->as_string() != "end" && location->as_string() != "start")) {
      return config_error("sharding_indexed", "\"index_location\" must be \"start\" or \"end\"");
    }
    at_end = location->as_string() == "end";
  }
  return SharedCodec(std::make_shared<ShardingCodec>(std::move(inner), std::move(grid),
                                                     std::move(*inner_chain),
                                                     std::move(*index_chain), *index_size, at_end));
}

}  // namespace codecs
}  // namespace orvel_zarr::reader
