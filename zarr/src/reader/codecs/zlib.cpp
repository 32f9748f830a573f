/*
 * Decompresses zlib streams for the codec chain. ZlibCodec hands each decode to inflate_bounded,
 * which grows its output buffer in steps and fails once the output goes past the bound's maximum.
 * The factory ignores its configuration and chunk spec, so every instance behaves the same.
 */
#include "reader/codecs/zlib.hpp"

#include <zlib.h>

#include <algorithm>

namespace orvel_zarr::reader::codecs {

Result<std::vector<uint8_t>> inflate_bounded(std::string_view codec, ByteView encoded,
                                             SizeBound bound, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return codec_error(codec, "cannot start inflate");
  // Calls inflateEnd on every return after a successful inflateInit2, so no early error return
  // leaks zlib's internal state.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  const uint64_t max = bound.max();
  std::vector<uint8_t> out;
  std::size_t produced = 0;
  std::size_t offered = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // The buffer is full. If it is already larger than max, the stream holds more than allowed.
    // Otherwise it grows by the largest of 64 KiB, its own size and twice the input, but never
    // past max + 1. With max 100, it is resized to 101 bytes; filling all 101 trips the check on
    // the next pass.
    if (produced == out.size()) {
      if (out.size() > max) return codec_error(codec, "decoded data exceeds the expected size");
      const std::size_t grow = std::max<std::size_t>({64 * 1024, out.size(), encoded.size() * 2});
      out.resize(static_cast<std::size_t>(std::min<uint64_t>(out.size() + grow, max + 1)));
    }
    // zlib counts in 32-bit units: feed long inputs in pieces.
    if (zs.avail_in == 0 && offered < encoded.size()) {
      const std::size_t piece = std::min<std::size_t>(encoded.size() - offered, 1u << 30);
      zs.next_in = const_cast<Bytef*>(encoded.data() + offered);
      zs.avail_in = static_cast<uInt>(piece);
      offered += piece;
    }
    // avail_out is a 32-bit count as well, so a huge buffer is offered in slices of at most 1 GiB.
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    // No progress is possible with all input consumed and the stream not yet ended. Z_BUF_ERROR
    // with input left only means more room is needed, and the loop grows the buffer.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offered == encoded.size()) {
      return codec_error(codec, "truncated stream");
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return codec_error(codec, zs.msg ? zs.msg : "corrupt stream");
    }
  }
  // A stream can end having written exactly max + 1 bytes without the in-loop check firing, so the
  // size is checked again here.
  if (produced > max) return codec_error(codec, "decoded data exceeds the expected size");
  out.resize(produced);
  return out;
}

namespace {

class ZlibCodec final : public Codec {
 public:
  Kind kind() const override { return Kind::BytesToBytes; }
  std::string_view name() const override { return "zlib"; }
  Result<std::vector<uint8_t>> decode_bytes(ByteView encoded, SizeBound bound) const override {
    // Window bits 15 expects a zlib header, as opposed to the gzip header taken with 31.
    return inflate_bounded("zlib", encoded, bound, 15);
  }
};

}  // namespace

Result<SharedCodec> make_zlib_codec(const orvel_core::json::Value&, const ChunkSpec&) {
  return SharedCodec(std::make_shared<ZlibCodec>());
}

}  // namespace orvel_zarr::reader::codecs
