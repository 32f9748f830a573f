// "zlib": zlib-compressed bytes (version 2 compressor id), and the bounded inflate that gzip
// shares.
#pragma once

#include "reader/codec.hpp"

namespace orvel_zarr::reader::codecs {

Result<SharedCodec> make_zlib_codec(const orvel_core::json::Value& configuration,
                                    const ChunkSpec& decoded);

// Inflates a zlib (window_bits 15) or gzip (window_bits 31) stream within `bound`.
Result<std::vector<uint8_t>> inflate_bounded(std::string_view codec, ByteView encoded,
                                             SizeBound bound, int window_bits);

}  // namespace orvel_zarr::reader::codecs
