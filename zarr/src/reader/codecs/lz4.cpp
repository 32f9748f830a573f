/*
 * Decodes the numcodecs LZ4 framing: a 4-byte little-endian decoded size followed by one raw LZ4
 * block. The declared size is checked against the caller's bound before the output is allocated.
 * LZ4_decompress_safe then fills the buffer, and the result is accepted only if it is exactly the
 * declared length.
 */
#include "reader/codecs/lz4.hpp"

#include <lz4.h>

#include <climits>

namespace orvel_zarr::reader::codecs {

namespace {

class Lz4Codec final : public Codec {
 public:
  Kind kind() const override { return Kind::BytesToBytes; }
  std::string_view name() const override { return "lz4"; }
  Result<std::vector<uint8_t>> decode_bytes(ByteView encoded, SizeBound bound) const override {
    if (encoded.size() < 4) return codec_error("lz4", "chunk shorter than its header");
    const uint8_t* p = encoded.data();
    const uint32_t size = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    // The LZ4 block API takes int lengths, so a declared size above INT_MAX is refused even when
    // the bound would allow it.
    if (!bound.allows(size) || size > static_cast<uint32_t>(INT_MAX)) {
      return codec_error("lz4", "header declares " + std::to_string(size) +
                                    " bytes, more or other than expected");
    }
    // The compressed length is limited to int for the same reason; the subtraction cannot wrap
    // because the size is at least 4 here.
    if (encoded.size() - 4 > static_cast<std::size_t>(INT_MAX)) {
      return codec_error("lz4", "chunk too large");
    }
    std::vector<uint8_t> out(size);
    // The safe decoder stops at the given output capacity and returns a negative value on
    // malformed input instead of writing past the buffer.
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p + 4),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(encoded.size() - 4), static_cast<int>(size));
    if (n < 0) return codec_error("lz4", "corrupt block");
    // A block that decodes to fewer bytes than the header declares is refused; that would
    // otherwise leave zeroed bytes at the end.
    if (static_cast<uint32_t>(n) != size) {
      return codec_error("lz4", "decoded size differs from the header's");
    }
    return out;
  }
};

}  // namespace

Result<SharedCodec> make_lz4_codec(const orvel_core::json::Value&, const ChunkSpec&) {
  return SharedCodec(std::make_shared<Lz4Codec>());
}

}  // namespace orvel_zarr::reader::codecs
