// The codec interface of the reader, the registry of codecs by name and the codec chain of an
// array (or of the inner chunks and index of a shard).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "reader/chunk.hpp"
#include "reader/error.hpp"

namespace orvel_zarr::reader {

using ByteView = std::span<const uint8_t>;

// How large a decoded byte sequence may be: exactly `expected` when known, else at most `limit`.
struct SizeBound {
  std::optional<uint64_t> expected;
  uint64_t limit = kMaxChunkBytes;
  bool allows(uint64_t size) const { return expected ? size == *expected : size <= limit; }
  uint64_t max() const { return expected ? *expected : limit; }
};

class Codec {
 public:
  enum class Kind { ArrayToArray, ArrayToBytes, BytesToBytes };
  virtual ~Codec() = default;
  virtual Kind kind() const = 0;
  virtual std::string_view name() const = 0;

  // Array to array: the shape and type of the encoded array, given the decoded one.
  virtual ChunkSpec encoded_spec(const ChunkSpec& decoded) const { return decoded; }
  // The encoded size for a decoded size (array to bytes: for `spec`), when it does not depend on
  // the content.
  virtual std::optional<uint64_t> encoded_size(const ChunkSpec& /*spec*/,
                                               uint64_t /*decoded_size*/) const {
    return std::nullopt;
  }
  // Bytes to bytes.
  virtual Result<std::vector<uint8_t>> decode_bytes(ByteView encoded, SizeBound bound) const;
  // Array to array: `encoded` has the shape of `encoded_spec(decoded)`.
  virtual Result<ChunkArray> decode_array(ChunkArray encoded, const ChunkSpec& decoded) const;
  // Array to bytes.
  virtual Result<ChunkArray> decode_to_array(ByteView encoded, const ChunkSpec& spec) const;
  // Bytes to bytes straight into `out`, whose size is the exact decoded size; only called when
  // `decodes_into` is true.
  virtual bool decodes_into() const { return false; }
  virtual Status decode_bytes_into(ByteView encoded, std::span<uint8_t> out) const;
  // Array to bytes: whether the encoded bytes are the elements as they are in memory.
  virtual bool passes_elements_through() const { return false; }
  // Array to bytes from a buffer the codec may take over (saves a copy of decompressed data).
  virtual Result<ChunkArray> decode_owned_to_array(std::vector<uint8_t> encoded,
                                                   const ChunkSpec& spec) const {
    return decode_to_array(encoded, spec);
  }
};

using SharedCodec = std::shared_ptr<const Codec>;

// Makes a codec from its configuration (a JSON object, or null when absent) for chunks of
// `decoded` (what the codec decodes to).
using CodecFactory = Result<SharedCodec> (*)(const orvel_core::json::Value& configuration,
                                             const ChunkSpec& decoded);

// The codec factory registered under a name (v3 names and v2 ids), or nullptr.
CodecFactory find_codec(std::string_view name);
// Every registered name, for messages.
std::vector<std::string_view> codec_names();

class ShardingCodec;

// The codecs of one chunk, in encoding order: array to array, one array to bytes, bytes to bytes.
class CodecChain {
 public:
  // `codecs` is a list of {"name", "configuration"} objects (a bare name string is accepted).
  static Result<CodecChain> make(const orvel_core::json::Value& codecs, const ChunkSpec& spec);

  Result<ChunkArray> decode(ByteView encoded) const;
  // Whether `decode_into` can write the elements straight into the caller's memory.
  bool decodes_into() const;
  // Decodes the elements of a whole chunk into `out` (C order, exactly the chunk's bytes).
  Status decode_into(ByteView encoded, std::span<uint8_t> out) const;
  // The encoded size when it does not depend on the content (a shard index).
  std::optional<uint64_t> encoded_size() const;
  // The sharding codec when it is the chain's only codec: its inner chunks can then be read
  // with range reads.
  const ShardingCodec* sole_sharding() const;
  const ChunkSpec& spec() const { return spec_; }

 private:
  ChunkSpec spec_;
  std::vector<SharedCodec> array_to_array_;
  std::vector<ChunkSpec> array_specs_;  // decoded spec of each array-to-array codec, then a2b's
  SharedCodec array_to_bytes_;
  std::vector<SharedCodec> bytes_to_bytes_;
};

// Reads "name"/"configuration" of one codec entry.
struct CodecEntry {
  std::string name;
  orvel_core::json::Value configuration;
};
Result<CodecEntry> read_codec_entry(const orvel_core::json::Value& entry);

Error codec_error(std::string_view codec, std::string_view what);
Error config_error(std::string_view codec, std::string_view what);

}  // namespace orvel_zarr::reader
