/*
 * Decodes the "vlen-utf8" array-to-bytes codec into a ChunkArray of strings. The chunk starts with
 * a little-endian u32 item count, which must equal the element count of the chunk's shape. Each
 * item follows as a u32 length and then its bytes. make_vlen_utf8_codec allows the codec only for
 * text data types.
 */
#include "reader/codecs/vlen_utf8.hpp"

namespace orvel_zarr::reader::codecs {

namespace {

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Layout: item count, then for each item its byte length and its bytes (all lengths u32 LE).
class VlenUtf8Codec final : public Codec {
 public:
  Kind kind() const override { return Kind::ArrayToBytes; }
  std::string_view name() const override { return "vlen-utf8"; }
  Result<ChunkArray> decode_to_array(ByteView encoded, const ChunkSpec& spec) const override {
    auto n = element_count(spec.shape);
    if (!n) return std::move(n).error();
    // The element count is bounded before reserve, so a large shape cannot force a large
    // allocation.
    if (*n > kMaxReadStrings) {
      return Error::make(Error::Kind::LimitExceeded, "chunk holds too many text elements");
    }
    if (encoded.size() < 4) return codec_error("vlen-utf8", "chunk shorter than its header");
    // The count is widened to 64 bits to compare with the element count; any mismatch is refused
    // before any item is read.
    const uint64_t count = read_u32(encoded.data());
    if (count != *n) {
      return codec_error("vlen-utf8", "chunk holds " + std::to_string(count) + " items, expected " +
                                          std::to_string(*n));
    }
    ChunkArray out;
    out.shape = spec.shape;
    out.strings.reserve(*n);
    std::size_t pos = 4;
    for (uint64_t i = 0; i < count; ++i) {
      // pos never exceeds encoded.size(), so these subtractions cannot wrap, and each check guards
      // the read that follows.
      if (encoded.size() - pos < 4) return codec_error("vlen-utf8", "truncated chunk");
      const uint32_t len = read_u32(encoded.data() + pos);
      pos += 4;
      if (encoded.size() - pos < len) return codec_error("vlen-utf8", "truncated chunk");
      // Strings are copied as given; their bytes are not checked as UTF-8 here.
      out.strings.emplace_back(reinterpret_cast<const char*>(encoded.data() + pos), len);
      pos += len;
    }
    return out;
  }
};

}  // namespace

Result<SharedCodec> make_vlen_utf8_codec(const orvel_core::json::Value&, const ChunkSpec& decoded) {
  if (!decoded.data_type.is_string()) {
    return config_error("vlen-utf8", "only text arrays can use this codec");
  }
  return SharedCodec(std::make_shared<VlenUtf8Codec>());
}

}  // namespace orvel_zarr::reader::codecs
