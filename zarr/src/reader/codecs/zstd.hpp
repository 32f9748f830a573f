// "zstd": Zstandard-compressed bytes.
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

// Makes a zstd codec; the definition ignores both arguments, so every codec behaves alike.
Result<SharedCodec> make_zstd_codec(const orvel_core::json::Value& configuration,
                                    const ChunkSpec& decoded);

}  // namespace orvel_zarr::reader::codecs
