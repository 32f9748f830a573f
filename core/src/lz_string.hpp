// LZ-String compression of SVG output. The text is compressed as UTF-16 code units with 16 bits
// per output unit; each output unit is written as two bytes, high byte first, so that the bytes
// match what an LZ-String `compressToUint8Array` of the same text gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_core::lz_string {

// UTF-16 code units of UTF-8 text (characters beyond U+FFFF as surrogate pairs). A byte that
// does not start a valid UTF-8 sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// The 16-bit form of the compression, end-of-stream marker and final flush included.
std::vector<uint16_t> compress(std::u16string_view units);

// The compressed UTF-16 units of `text`, two bytes each, high byte first.
std::vector<uint8_t> compress_to_uint8_array(std::string_view text);

}  // namespace orvel_core::lz_string
