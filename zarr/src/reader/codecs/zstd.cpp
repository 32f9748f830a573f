/*
 * Decompresses Zstandard frames, reusing one decompression context per thread. When the frame
 * header states its content size, ZstdCodec checks that size against the expected one before
 * decoding in a single call. When the header leaves the size out, both entry points fall back to
 * decode_streaming, which grows a buffer up to the bound. decode_bytes_into fills a caller's
 * buffer of exactly the decoded size, while decode_bytes returns a new vector.
 */
#include "reader/codecs/zstd.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace orvel_zarr::reader::codecs {

namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// One decompression context per thread: contexts are costly to make and not thread-safe.
ZSTD_DCtx* thread_context() {
  // Created once on each thread's first call and freed when that thread exits. If creation fails,
  // the pointer stays null and every caller checks for that.
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

Result<std::vector<uint8_t>> decode_streaming(ByteView encoded, SizeBound bound) {
  ZSTD_DCtx* ctx = thread_context();
  if (!ctx) return codec_error("zstd", "cannot make a decompression context");
  // Clears any half-finished frame left by an earlier failed call on this thread, so the new input
  // starts from a clean frame boundary.
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);
  std::vector<uint8_t> out;
  const uint64_t max = bound.max();
  ZSTD_inBuffer in{encoded.data(), encoded.size(), 0};
  std::size_t produced = 0;
  std::size_t last = 1;
  while (true) {
    // Same growth rule as the zlib path: grow to at most max + 1 bytes, so filling the buffer
    // exactly past max shows the output is too large.
    if (produced == out.size()) {
      if (out.size() > max) return codec_error("zstd", "decoded data exceeds the expected size");
      const std::size_t grow = std::max<std::size_t>(ZSTD_DStreamOutSize(), out.size());
      out.resize(static_cast<std::size_t>(std::min<uint64_t>(out.size() + grow, max + 1)));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(last)) return codec_error("zstd", ZSTD_getErrorName(last));
    const bool progress = o.pos != produced;
    produced = o.pos;
    // Stops only when a frame has just completed (return value 0) and every input byte has been
    // consumed.
    if (last == 0 && in.pos == in.size) break;
    // With all input consumed, no new output and free room left, the frame cannot finish, so the
    // input was cut short.
    if (in.pos == in.size && !progress && produced < out.size()) {
      return codec_error("zstd", "truncated frame");
    }
  }
  if (produced > max) return codec_error("zstd", "decoded data exceeds the expected size");
  out.resize(produced);
  return out;
}

class ZstdCodec final : public Codec {
 public:
  Kind kind() const override { return Kind::BytesToBytes; }
  std::string_view name() const override { return "zstd"; }
  bool decodes_into() const override { return true; }
  Status decode_bytes_into(ByteView encoded, std::span<uint8_t> out) const override {
    const unsigned long long size = ZSTD_getFrameContentSize(encoded.data(), encoded.size());
    if (size == ZSTD_CONTENTSIZE_ERROR) return codec_error("zstd", "invalid frame");
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
      // Passing out.size() as both values of the bound keeps streaming to that size; the exact
      // length is then checked before copying.
      auto decoded = decode_streaming(encoded, SizeBound{out.size(), out.size()});
      if (!decoded) return std::move(decoded).error();
      if (decoded->size() != out.size()) return codec_error("zstd", "decoded size differs");
      // Skips memcpy for an empty span, whose data pointer may be null.
      if (!out.empty()) std::memcpy(out.data(), decoded->data(), out.size());
      return {};
    }
    // A declared size that differs from the caller's buffer is refused before any decoding.
    if (size != out.size()) {
      return codec_error("zstd", "frame declares " + std::to_string(size) + " bytes, expected " +
                                     std::to_string(out.size()));
    }
    ZSTD_DCtx* ctx = thread_context();
    if (!ctx) return codec_error("zstd", "cannot make a decompression context");
    const std::size_t n =
        ZSTD_decompressDCtx(ctx, out.data(), out.size(), encoded.data(), encoded.size());
    if (ZSTD_isError(n)) return codec_error("zstd", ZSTD_getErrorName(n));
    if (n != size) return codec_error("zstd", "decoded size differs from the frame's");
    return {};
  }

  Result<std::vector<uint8_t>> decode_bytes(ByteView encoded, SizeBound bound) const override {
    const unsigned long long size = ZSTD_getFrameContentSize(encoded.data(), encoded.size());
    if (size == ZSTD_CONTENTSIZE_ERROR) return codec_error("zstd", "invalid frame");
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) return decode_streaming(encoded, bound);
    // The declared size is checked before the vector is allocated, so a frame header cannot make
    // this allocate beyond the bound.
    if (!bound.allows(size)) {
      return codec_error("zstd", "frame declares " + std::to_string(size) +
                                     " bytes, more or other than expected");
    }
    std::vector<uint8_t> out(static_cast<std::size_t>(size));
    ZSTD_DCtx* ctx = thread_context();
    if (!ctx) return codec_error("zstd", "cannot make a decompression context");
    const std::size_t n =
        ZSTD_decompressDCtx(ctx, out.data(), out.size(), encoded.data(), encoded.size());
    if (ZSTD_isError(n)) return codec_error("zstd", ZSTD_getErrorName(n));
    if (n != size) return codec_error("zstd", "decoded size differs from the frame's");
    return out;
  }
};

}  // namespace

Result<SharedCodec> make_zstd_codec(const orvel_core::json::Value&, const ChunkSpec&) {
  return SharedCodec(std::make_shared<ZstdCodec>());
}

}  // namespace orvel_zarr::reader::codecs
