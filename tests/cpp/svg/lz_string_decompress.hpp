// Test-only inverse of the 16-bit LZ-String compression, for round-trip checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel_test {

// The UTF-16 units encoded by `units`, or nothing when the stream is malformed.
std::optional<std::u16string> lz_string_decompress(const std::vector<uint16_t>& units);

}  // namespace orvel_test
