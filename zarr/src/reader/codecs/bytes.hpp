// "bytes": fixed-size elements in little- or big-endian order.
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_bytes_codec(const orvel_core::json::Value& configuration,
                                     const ChunkSpec& decoded);

}  // namespace orvel_zarr::reader::codecs
