// "lz4": an LZ4 block after a 4-byte little-endian decoded size (the numcodecs framing).
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_lz4_codec(const orvel_core::json::Value& configuration,
                                   const ChunkSpec& decoded);

}  // namespace orvel_zarr::reader::codecs
