// PNG encoding of RGBA images for SVG output.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvel_core::png {

// An 8-bit RGBA PNG of `width` x `height` pixels, rows top first. Empty images and a pixel
// buffer of the wrong size end the request with a clear message.
std::vector<uint8_t> encode_rgba8(uint32_t width, uint32_t height,
                                  std::span<const uint8_t> pixels);

}  // namespace orvel_core::png
