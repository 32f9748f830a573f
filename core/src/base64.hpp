// Base64 (standard alphabet, with padding), for data URIs in SVG output.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvel_core::base64 {

std::string encode(std::span<const uint8_t> bytes);

}  // namespace orvel_core::base64
