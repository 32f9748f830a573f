/*
 * Decodes gzip-wrapped chunks by passing them, with the caller's size bound, to the bounded
 * inflater shared with the zlib codec; the codec has no configuration and no state.
 */
#include "reader/codecs/gzip.hpp"

#include "reader/codecs/zlib.hpp"

namespace orvel_zarr::reader::codecs {

namespace {

class GzipCodec final : public Codec {
 public:
  Kind kind() const override { return Kind::BytesToBytes; }
  std::string_view name() const override { return "gzip"; }
  Result<std::vector<uint8_t>> decode_bytes(ByteView encoded, SizeBound bound) const override {
    return inflate_bounded("gzip", encoded, bound, 16 + 15);
  }
};

}  // namespace

Result<SharedCodec> make_gzip_codec(const orvel_core::json::Value&, const ChunkSpec&) {
  return SharedCodec(std::make_shared<GzipCodec>());
}

}  // namespace orvel_zarr::reader::codecs
