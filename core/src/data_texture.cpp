/*
 * Turns a numeric column into a GPU data texture. plan_texel_upload picks the texel kind and a
 * width and height within the device's 2D limit, and texture_format maps that kind to a
 * single-channel WebGPU format. The texels are then uploaded as the texture's leading texels.
 * prepare_column_texture pairs the resulting view with the sample type its binding must declare,
 * which comes from the kind's WGSL scalar.
 */
#include "data_texture.hpp"

#include <vector>

namespace orvel_core::data_texture {

WGPUTextureFormat texture_format(TexelKind kind) {
  switch (kind) {
    case TexelKind::R8Uint:
      return WGPUTextureFormat_R8Uint;
    case TexelKind::R16Uint:
      return WGPUTextureFormat_R16Uint;
    case TexelKind::R32Uint:
      return WGPUTextureFormat_R32Uint;
    case TexelKind::R8Sint:
      return WGPUTextureFormat_R8Sint;
    case TexelKind::R16Sint:
      return WGPUTextureFormat_R16Sint;
    case TexelKind::R32Sint:
      return WGPUTextureFormat_R32Sint;
    case TexelKind::R32Float:
      return WGPUTextureFormat_R32Float;
  }
  // Reached only by a value outside the listed enumerators, since the switch names every one of
  // them.
  return WGPUTextureFormat_R32Float;
}

// Integer texels cannot be filtered in WebGPU, and R32Float is declared unfilterable too, so no
// filtering sampler can be bound to any data texture.
WGPUTextureSampleType sample_type(TexelKind kind) {
  switch (numeric_data::wgsl_scalar(kind)) {
    case numeric_data::WgslScalar::U32:
      return WGPUTextureSampleType_Uint;
    case numeric_data::WgslScalar::I32:
      return WGPUTextureSampleType_Sint;
    case numeric_data::WgslScalar::F32:
      return WGPUTextureSampleType_UnfilterableFloat;
  }
  return WGPUTextureSampleType_UnfilterableFloat;
}

DataTexture create_data_texture(const gpu::GpuContext& gpu, const NumericData& column,
                                std::string_view label) {
  const numeric_data::TexelUpload up =
      numeric_data::plan_texel_upload(column, gpu.limits().max_texture_dimension_2d, label);
  // The last partial row (and an empty column's one texel) reads as zeros.
  gpu::Texture texture = gpu.create_texture_with_leading_texels(
      label, up.width, up.height, texture_format(up.kind), WGPUTextureUsage_TextureBinding,
      up.texels);
  return DataTexture{texture.create_view(), up.kind};
}

PreparedColorTexture prepare_column_texture(const gpu::GpuContext& gpu, const NumericData& column,
                                            std::string_view label) {
  DataTexture t = create_data_texture(gpu, column, label);
  return PreparedColorTexture{std::move(t.view), sample_type(t.texel_kind)};
}

}  // namespace orvel_core::data_texture
