// A fast 128-bit fingerprint of a byte buffer, for memo keys that must change when the data
// they were computed from changes. Not cryptographic: it tells apart values a request hands in,
// it does not resist crafted collisions.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace orvel_core::content_hash {

// 32 lower-case hex digits. Reads the buffer once, eight bytes at a time on four lanes.
std::string hash_128(std::span<const std::byte> bytes);

}  // namespace orvel_core::content_hash
