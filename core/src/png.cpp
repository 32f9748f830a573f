/*
 * Encodes 8-bit RGBA pixels to PNG bytes through libspng, in one fixed order: validate the size,
 * create an encoder context writing to memory, set options and the header, encode and finalize,
 * then copy the library's buffer into a vector. Every failure goes through fault with a message.
 */
#include "png.hpp"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fault.hpp"

namespace orvel_core::png {

namespace {
struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Each row still takes the best of several filters, but only of the three cheapest to try:
// trying Average and Paeth as well costs more than the deflate pass itself.
constexpr int kFastFilters =
    SPNG_FILTER_CHOICE_NONE | SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP;

[[noreturn]] void encode_failed(int error) {
  fault(std::string("PNG encoding failed: ") + spng_strerror(error));
}
}  // namespace

std::vector<uint8_t> encode_rgba8(uint32_t width, uint32_t height,
                                  std::span<const uint8_t> pixels, Compression compression) {
  if (width == 0 || height == 0) fault("PNG encoding needs a non-empty image");
  // The product is formed in 64 bits: 70000 x 70000 x 4 would overflow 32.
  if (pixels.size() != uint64_t{width} * height * 4) {
    fault("PNG encoding needs " + std::to_string(uint64_t{width} * height * 4) +
          " bytes of RGBA pixels, got " + std::to_string(pixels.size()));
  }
  // The deleter frees the context when ctx leaves scope.
  std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) fault("PNG encoding failed: out of memory");
  // Without buffer output there would be no PNG buffer to fetch afterwards.
  if (int e = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) encode_failed(e);
  // Default sets no options and keeps the library's own level and filters.
  if (compression == Compression::Fast) {
    if (int e = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1)) encode_failed(e);
    if (int e = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kFastFilters)) {
      encode_failed(e);
    }
  }
  // Zero-initialised, so compression, filter and interlace methods are all 0: deflate, adaptive
  // filtering, no interlace.
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) encode_failed(e);
  // SPNG_FMT_PNG takes the pixels as already in the header's format, with no conversion; FINALIZE
  // ends the stream.
  if (int e = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE)) {
    encode_failed(e);
  }
  std::size_t length = 0;
  int error = 0;
  // The buffer is ours after this call.
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  // On a null buffer, error holds the library's reason.
  if (!buffer) encode_failed(error);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> out(bytes, bytes + length);
  // Freed only after the copy; the caller owns nothing but the vector.
  std::free(buffer);
  return out;
}

}  // namespace orvel_core::png
