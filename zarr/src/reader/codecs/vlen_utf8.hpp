// "vlen-utf8": variable-length UTF-8 texts (also the version 2 object codec of the same
// id).
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_vlen_utf8_codec(const orvel_core::json::Value& configuration,
                                         const ChunkSpec& decoded);

}  // namespace orvel_zarr::reader::codecs
