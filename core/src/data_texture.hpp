// Columns on the GPU: a column becomes a single-channel 2D texture of its own width (8, 16 or 32
// bits; 64-bit columns narrowed), read in shaders with textureLoad at flat_texel_coord.
#pragma once

#include <string_view>

#include "gpu/context.hpp"
#include "numeric_data.hpp"

namespace orvel_core::data_texture {

using numeric_data::TexelKind;

struct DataTexture {
  gpu::TextureView view;  // keeps the texture alive
  TexelKind texel_kind = TexelKind::R32Float;
};

// A view of a texture and the sample type its binding declares.
struct PreparedColorTexture {
  gpu::TextureView view;
  WGPUTextureSampleType sample_type = WGPUTextureSampleType_UnfilterableFloat;
};

WGPUTextureFormat texture_format(TexelKind kind);
// Uint for the unsigned kinds, Sint for the signed ones, UnfilterableFloat for R32Float.
WGPUTextureSampleType sample_type(TexelKind kind);

// Uploads `column` by the data-texture rule. A column needing more rows than the device allows
// ends the request with a message naming `label`.
DataTexture create_data_texture(const gpu::GpuContext& gpu, const NumericData& column,
                                std::string_view label);
PreparedColorTexture prepare_column_texture(const gpu::GpuContext& gpu, const NumericData& column,
                                            std::string_view label);

}  // namespace orvel_core::data_texture
