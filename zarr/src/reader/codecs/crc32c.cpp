/*
 * Computes CRC-32C with a 256-entry lookup table built at compile time, and provides the "crc32c"
 * bytes-to-bytes codec. The codec splits off the last four bytes as a little-endian stored
 * checksum, recomputes the checksum over the rest, and returns a copy of the body only when the
 * two match. crc32c is also exported for other callers.
 */
#include "reader/codecs/crc32c.hpp"

#include <array>

namespace orvel_zarr::reader::codecs {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Entry i is the reflected, LSB-first CRC of the single byte i, shifted out bit by bit.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = make_table();

class Crc32cCodec final : public Codec {
 public:
  Kind kind() const override { return Kind::BytesToBytes; }
  std::string_view name() const override { return "crc32c"; }
  std::optional<uint64_t> encoded_size(const ChunkSpec&, uint64_t decoded_size) const override {
    // Encoding appends four checksum bytes, so the encoded size is fixed whenever the decoded size
    // is.
    return decoded_size + 4;
  }
  Result<std::vector<uint8_t>> decode_bytes(ByteView encoded, SizeBound) const override {
    if (encoded.size() < 4) return codec_error("crc32c", "chunk shorter than its checksum");
    // Any input of at least four bytes is split into a body and a trailer. An input of exactly
    // four bytes checks an empty body.
    const ByteView body = encoded.first(encoded.size() - 4);
    const uint8_t* t = encoded.data() + body.size();
    const uint32_t stored = static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 |
                            static_cast<uint32_t>(t[2]) << 16 | static_cast<uint32_t>(t[3]) << 24;
    if (crc32c(body) != stored) return codec_error("crc32c", "checksum mismatch");
    return std::vector<uint8_t>(body.begin(), body.end());
  }
};

}  // namespace

uint32_t crc32c(ByteView data) {
  // Starts with all bits set and inverts the final value; this is the standard pre- and
  // post-conditioning for this CRC.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Result<SharedCodec> make_crc32c_codec(const orvel_core::json::Value&, const ChunkSpec&) {
  return SharedCodec(std::make_shared<Crc32cCodec>());
}

}  // namespace orvel_zarr::reader::codecs
