// "blosc": c-blosc 1.x frames with any inner compressor and shuffle; the header is
// validated before the frame is decompressed.
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_blosc_codec(const orvel_core::json::Value& configuration,
                                     const ChunkSpec& decoded);

}  // namespace orvel_zarr::reader::codecs
