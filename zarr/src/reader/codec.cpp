/*
 * Maps codec names to factories, gives the Codec base class default decode methods that reject a
 * codec used in the wrong stage, and builds and runs an array's codec chain. CodecChain::make
 * walks the codec list in encoding order and passes each factory the spec it decodes to. It also
 * enforces the order: array-to-array codecs, then exactly one array-to-bytes codec, then
 * bytes-to-bytes codecs. decode undoes the stages in reverse, checking sizes wherever the codecs
 * can predict them. decode_into writes a whole chunk straight into the caller's buffer when the
 * chain allows it.
 */
#include "reader/codec.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "reader/codecs/blosc.hpp"
#include "reader/codecs/bytes.hpp"
#include "reader/codecs/crc32c.hpp"
#include "reader/codecs/gzip.hpp"
#include "reader/codecs/lz4.hpp"
#include "reader/codecs/sharding.hpp"
#include "reader/codecs/transpose.hpp"
#include "reader/codecs/vlen_utf8.hpp"
#include "reader/codecs/zlib.hpp"
#include "reader/codecs/zstd.hpp"

namespace orvel_zarr::reader {

using orvel_core::json::Value;

namespace {

struct Registration {
  std::string_view name;
  CodecFactory factory;
};

// Version 3 names, the names zarr-python gives numcodecs codecs in version 3 metadata, and the
// version 2 ids of compressors and filters.
constexpr std::array<Registration, 15> kRegistry{{
    {"bytes", codecs::make_bytes_codec},
    {"transpose", codecs::make_transpose_codec},
    {"zstd", codecs::make_zstd_codec},
    {"numcodecs.zstd", codecs::make_zstd_codec},
    {"gzip", codecs::make_gzip_codec},
    {"numcodecs.gzip", codecs::make_gzip_codec},
    {"zlib", codecs::make_zlib_codec},
    {"numcodecs.zlib", codecs::make_zlib_codec},
    {"blosc", codecs::make_blosc_codec},
    {"numcodecs.blosc", codecs::make_blosc_codec},
    {"lz4", codecs::make_lz4_codec},
    {"numcodecs.lz4", codecs::make_lz4_codec},
    {"crc32c", codecs::make_crc32c_codec},
    {"sharding_indexed", codecs::make_sharding_codec},
    {"vlen-utf8", codecs::make_vlen_utf8_codec},
}};

// A wrongly placed codec counts as invalid metadata, not as a decoding failure.
Error wrong_role(const Codec& codec) {
  return Error::make(Error::Kind::InvalidMetadata,
                     "codec \"" + std::string(codec.name()) + "\" used in the wrong position");
}

}  // namespace

// Every default decode method fails with wrong_role, so each codec overrides only the methods of
// its own kind.
Result<std::vector<uint8_t>> Codec::decode_bytes(ByteView, SizeBound) const {
  return wrong_role(*this);
}
Result<ChunkArray> Codec::decode_array(ChunkArray, const ChunkSpec&) const {
  return wrong_role(*this);
}
Result<ChunkArray> Codec::decode_to_array(ByteView, const ChunkSpec&) const {
  return wrong_role(*this);
}
Status Codec::decode_bytes_into(ByteView, std::span<uint8_t>) const { return wrong_role(*this); }

// Linear search over the fixed table. An unknown name gives nullptr, which make reports as
// UnknownCodec.
CodecFactory find_codec(std::string_view name) {
  for (const auto& r : kRegistry) {
    if (r.name == name) return r.factory;
  }
  return nullptr;
}

std::vector<std::string_view> codec_names() {
  std::vector<std::string_view> out;
  for (const auto& r : kRegistry) out.push_back(r.name);
  return out;
}

Error codec_error(std::string_view codec, std::string_view what) {
  return Error::make(Error::Kind::Codec, std::string(codec) + ": " + std::string(what));
}

Error config_error(std::string_view codec, std::string_view what) {
  return Error::make(Error::Kind::InvalidMetadata,
                     "invalid configuration of codec \"" + std::string(codec) + "\": " +
                         std::string(what));
}

Result<CodecEntry> read_codec_entry(const Value& entry) {
  // A bare name string is a codec with a null configuration. A missing or null "configuration"
  // also reaches the factory as null.
  if (entry.is_string()) return CodecEntry{entry.as_string(), Value()};
  const Value* name = entry.find("name");
  if (!name || !name->is_string()) {
    return Error::make(Error::Kind::InvalidMetadata, "codec entry without a \"name\"");
  }
  const Value* config = entry.find("configuration");
  if (config && !config->is_null() && !config->is_object()) {
    return config_error(name->as_string(), "\"configuration\" is not an object");
  }
  return CodecEntry{name->as_string(), config ? *config : Value()};
}

Result<CodecChain> CodecChain::make(const Value& codecs, const ChunkSpec& spec) {
  if (!codecs.is_array() || codecs.array_size() == 0) {
    return Error::make(Error::Kind::InvalidMetadata, "\"codecs\" must be a non-empty list");
  }
  CodecChain chain;
  chain.spec_ = spec;
  // current is the spec the next codec decodes to. It starts as the chunk's spec, and each
  // array-to-array codec replaces it with its encoded spec.
  ChunkSpec current = spec;
  for (std::size_t i = 0; i < codecs.array_size(); ++i) {
    auto entry = read_codec_entry(codecs.at(i));
    if (!entry) return std::move(entry).error();
    CodecFactory factory = find_codec(entry->name);
    if (!factory) {
      return Error::make(Error::Kind::UnknownCodec, "unknown codec \"" + entry->name + "\"");
    }
    auto codec = factory(entry->configuration, current);
    if (!codec) return std::move(codec).error();
    const SharedCodec& c = *codec;
    switch (c->kind()) {
      case Codec::Kind::ArrayToArray:
        // Example: ["zstd", "bytes"] fails at zstd, since a bytes-to-bytes codec may only follow
        // the array-to-bytes codec.
        if (chain.array_to_bytes_) return wrong_role(*c);
        chain.array_to_array_.push_back(c);
        // array_specs_[i] is what array-to-array codec i decodes to; the array-to-bytes case
        // pushes the last entry.
        chain.array_specs_.push_back(current);
        current = c->encoded_spec(current);
        break;
      case Codec::Kind::ArrayToBytes:
        if (chain.array_to_bytes_) return wrong_role(*c);
        chain.array_to_bytes_ = c;
        chain.array_specs_.push_back(current);
        break;
      case Codec::Kind::BytesToBytes:
        if (!chain.array_to_bytes_) return wrong_role(*c);
        chain.bytes_to_bytes_.push_back(c);
        break;
    }
  }
  if (!chain.array_to_bytes_) {
    return Error::make(Error::Kind::InvalidMetadata,
                       "the codecs have no array-to-bytes codec (such as \"bytes\")");
  }
  return chain;
}

namespace {

// Sizes of the encoded data after the array-to-bytes codec and after each bytes-to-bytes codec.
std::vector<std::optional<uint64_t>> stage_sizes(const SharedCodec& a2b, const ChunkSpec& spec,
                                                 const std::vector<SharedCodec>& b2b) {
  // sizes[0] is the array-to-bytes output and sizes[i+1] the output of bytes_to_bytes_[i]. Once
  // one stage is unknown, every later stage is unknown too.
  std::vector<std::optional<uint64_t>> sizes;
  sizes.reserve(b2b.size() + 1);
  std::optional<uint64_t> s;
  // The size is left unknown when the element size is zero or the chunk's byte count would
  // overflow.
  if (auto n = element_count(spec.shape); n && spec.data_type.size() != 0 &&
                                          *n <= UINT64_MAX / spec.data_type.size()) {
    s = a2b->encoded_size(spec, *n * spec.data_type.size());
  }
  sizes.push_back(s);
  for (const auto& c : b2b) {
    // Every bytes-to-bytes codec is given the spec that the array-to-bytes codec decodes to.
    if (s) s = c->encoded_size(spec, *s);
    sizes.push_back(s);
  }
  return sizes;
}

}  // namespace

std::optional<uint64_t> CodecChain::encoded_size() const {
  return stage_sizes(array_to_bytes_, array_specs_.back(), bytes_to_bytes_).back();
}

Result<ChunkArray> CodecChain::decode(ByteView encoded) const {
  const auto sizes = stage_sizes(array_to_bytes_, array_specs_.back(), bytes_to_bytes_);
  if (sizes.back() && encoded.size() != *sizes.back()) {
    return Error::make(Error::Kind::Codec, "chunk has " + std::to_string(encoded.size()) +
                                               " bytes, expected " +
                                               std::to_string(*sizes.back()));
  }
  std::vector<uint8_t> buffer;
  ByteView view = encoded;
  // Bytes-to-bytes codecs run last to first. Codec i must return sizes[i], the size it was fed
  // when encoding, or at most kMaxChunkBytes when that is unknown. Example: with sizes {40, 44}
  // and one codec, 44 input bytes must decode to exactly 40.
  for (std::size_t i = bytes_to_bytes_.size(); i-- > 0;) {
    const SizeBound bound{sizes[i], kMaxChunkBytes};
    auto decoded = bytes_to_bytes_[i]->decode_bytes(view, bound);
    if (!decoded) return std::move(decoded).error();
    if (!bound.allows(decoded->size())) {
      return codec_error(bytes_to_bytes_[i]->name(),
                         "decoded size " + std::to_string(decoded->size()) +
                             " differs from the expected size");
    }
    // buffer owns each stage's output. With no bytes-to-bytes codecs, view still borrows the
    // caller's data, so only an owned buffer can be handed over.
    buffer = std::move(*decoded);
    view = buffer;
  }
  auto array = bytes_to_bytes_.empty()
                   ? array_to_bytes_->decode_to_array(view, array_specs_.back())
                   : array_to_bytes_->decode_owned_to_array(std::move(buffer), array_specs_.back());
  if (!array) return array;
  // Array-to-array codecs also run in reverse, each given the spec it decodes to.
  for (std::size_t i = array_to_array_.size(); i-- > 0;) {
    array = array_to_array_[i]->decode_array(std::move(*array), array_specs_[i]);
    if (!array) return array;
  }
  if (array->shape != spec_.shape) {
    return Error::make(Error::Kind::Codec, "decoded chunk has the wrong shape");
  }
  return array;
}

bool CodecChain::decodes_into() const {
  // The direct path needs no array reshaping, numeric elements already laid out as in memory, and
  // at most one bytes-to-bytes codec that can write into a buffer.
  return array_to_array_.empty() && spec_.data_type.is_numeric() &&
         array_to_bytes_->passes_elements_through() &&
         (bytes_to_bytes_.empty() ||
          (bytes_to_bytes_.size() == 1 && bytes_to_bytes_[0]->decodes_into()));
}

// Call this only when decodes_into() is true. The array-to-bytes step is skipped because it passes
// elements through unchanged, and a single bytes-to-bytes codec writes into out itself.
Status CodecChain::decode_into(ByteView encoded, std::span<uint8_t> out) const {
  if (!bytes_to_bytes_.empty()) return bytes_to_bytes_[0]->decode_bytes_into(encoded, out);
  if (encoded.size() != out.size()) {
    return Error::make(Error::Kind::Codec, "chunk has " + std::to_string(encoded.size()) +
                                               " bytes, expected " + std::to_string(out.size()));
  }
  if (!out.empty()) std::memcpy(out.data(), encoded.data(), out.size());
  return {};
}

const ShardingCodec* CodecChain::sole_sharding() const {
  // Any other codec in the chain rules out range reads, so the result is nullptr. dynamic_cast
  // also gives nullptr when the array-to-bytes codec is not sharding.
  if (!array_to_array_.empty() || !bytes_to_bytes_.empty()) return nullptr;
  return dynamic_cast<const ShardingCodec*>(array_to_bytes_.get());
}

}  // namespace orvel_zarr::reader
