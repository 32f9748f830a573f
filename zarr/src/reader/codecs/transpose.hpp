// "transpose": the chunk is stored with its axes permuted (also version 2 "F" order).
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_transpose_codec(const orvel_core::json::Value& configuration,
                                         const ChunkSpec& decoded);

}  // namespace orvel_zarr::reader::codecs
