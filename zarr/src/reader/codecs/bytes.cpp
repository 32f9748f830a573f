/*
 * Decodes the "bytes" array-to-bytes codec: a chunk's raw bytes become a ChunkArray of fixed-size
 * elements, byte-swapped when the stored order differs from the host's. make_bytes_codec rejects
 * text types and reads "endian", which may be omitted only for one-byte types. It then builds a
 * codec whose swap flag is fixed at creation. Decoding takes ownership of the bytes, checks their
 * count against shape times element size, and reverses each element in place when needed.
 */
#include "reader/codecs/bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvel_zarr::reader::codecs {

namespace {

class BytesCodec final : public Codec {
 public:
  explicit BytesCodec(bool swap) : swap_(swap) {}
  Kind kind() const override { return Kind::ArrayToBytes; }
  std::string_view name() const override { return "bytes"; }
  // Without a swap, the stored bytes already are the decoded elements.
  bool passes_elements_through() const override { return !swap_; }
  std::optional<uint64_t> encoded_size(const ChunkSpec&, uint64_t decoded_size) const override {
    return decoded_size;
  }
  Result<ChunkArray> decode_to_array(ByteView encoded, const ChunkSpec& spec) const override {
    // The borrowed view is copied into an owned vector, so both entry points share one
    // implementation.
    return decode_owned_to_array(std::vector<uint8_t>(encoded.begin(), encoded.end()), spec);
  }

  Result<ChunkArray> decode_owned_to_array(std::vector<uint8_t> encoded,
                                           const ChunkSpec& spec) const override {
    const std::size_t size = spec.data_type.size();
    auto n = element_count(spec.shape);
    if (!n) return std::move(n).error();
    // A zero element size, or a chunk whose byte count would exceed kMaxChunkBytes, is refused
    // before n * size is formed, so that product cannot overflow.
    if (size == 0 || *n > kMaxChunkBytes / size) {
      return Error::make(Error::Kind::LimitExceeded, "chunk is larger than the reader's bound");
    }
    if (encoded.size() != *n * size) {
      return codec_error("bytes", "chunk has " + std::to_string(encoded.size()) +
                                      " bytes, expected " + std::to_string(*n * size));
    }
    ChunkArray out;
    out.shape = spec.shape;
    out.bytes = std::move(encoded);
    // Complex values are two floats, so Complex64 (size 8) reverses each 4-byte half separately
    // rather than all 8 bytes.
    if (swap_ && size > 1) {
      // Complex elements swap each of their two parts.
      const std::size_t part = spec.data_type.kind == DataTypeKind::Complex64 ||
                                       spec.data_type.kind == DataTypeKind::Complex128
                                   ? size / 2
                                   : size;
      for (std::size_t i = 0; i + part <= out.bytes.size(); i += part) {
        std::reverse(out.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                     out.bytes.begin() + static_cast<std::ptrdiff_t>(i + part));
      }
    }
    return out;
  }

 private:
  bool swap_;
};

}  // namespace

Result<SharedCodec> make_bytes_codec(const orvel_core::json::Value& configuration,
                                     const ChunkSpec& decoded) {
  if (decoded.data_type.is_string()) {
    return config_error("bytes", "variable-length text needs a text codec such as \"vlen-utf8\"");
  }
  const auto* endian = configuration.find("endian");
  bool big = false;
  if (endian && !endian->is_null()) {
    if (!endian->is_string() || (endian->as_string() != "little" && endian->as_string() != "big")) {
      return config_error("bytes", "\"endian\" must be \"little\" or \"big\"");
    }
    big = endian->as_string() == "big";
  } else if (decoded.data_type.size() > 1) {
    return config_error("bytes", "\"endian\" is required for multi-byte data types");
  }
  const bool native_big = std::endian::native == std::endian::big;
  // The codec swaps exactly when the declared order differs from the host's. Big-endian data on a
  // little-endian host gives swap true.
  return SharedCodec(std::make_shared<BytesCodec>(big != native_big));
}

}  // namespace orvel_zarr::reader::codecs
