// "crc32c": a CRC-32C (Castagnoli) checksum appended to the bytes, verified on decoding.
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_crc32c_codec(const orvel_core::json::Value& configuration,
                                      const ChunkSpec& decoded);

// CRC-32C of `data`.
uint32_t crc32c(ByteView data);

}  // namespace orvel_zarr::reader::codecs
