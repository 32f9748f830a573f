// PNG encoding of RGBA images for SVG output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvel_core::png {

// Default: the encoder's own compression level and filters. Fast: the fastest level, with each
// row's filter still chosen adaptively (among None, Sub and Up).
enum class Compression : uint8_t { Default, Fast };

// An 8-bit RGBA PNG of `width` x `height` pixels, rows top first. Empty images and a pixel
// buffer of the wrong size end the request with a clear message.
std::vector<uint8_t> encode_rgba8(uint32_t width, uint32_t height,
                                  std::span<const uint8_t> pixels,
                                  Compression compression = Compression::Default);

}  // namespace orvel_core::png
