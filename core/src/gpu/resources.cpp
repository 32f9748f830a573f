/*
 * Creates whole-texture views under a DriverCall and gives the byte size of one texel for the
 * formats the engine uploads.
 */
#include "gpu/resources.hpp"

#include "gpu/driver_calls.hpp"

namespace orvel_core::gpu {

TextureView Texture::create_view(std::string_view label) const {
  const DriverCall in_driver;
  // The default descriptor leaves format, dimension and ranges unset, so the view takes them from
  // the texture.
  WGPUTextureViewDescriptor descriptor = WGPU_TEXTURE_VIEW_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  return TextureView(wgpuTextureCreateView(get(), &descriptor));
}

std::uint32_t texel_size(WGPUTextureFormat format) {
  switch (format) {
    case WGPUTextureFormat_R8Unorm:
    case WGPUTextureFormat_R8Uint:
    case WGPUTextureFormat_R8Sint:
      return 1;
    case WGPUTextureFormat_R16Uint:
    case WGPUTextureFormat_R16Sint:
    case WGPUTextureFormat_R16Float:
    case WGPUTextureFormat_RG8Unorm:
      return 2;
    case WGPUTextureFormat_R32Uint:
    case WGPUTextureFormat_R32Sint:
    case WGPUTextureFormat_R32Float:
    case WGPUTextureFormat_RGBA8Unorm:
    case WGPUTextureFormat_RGBA8UnormSrgb:
    case WGPUTextureFormat_RGBA8Uint:
    case WGPUTextureFormat_RG16Float:
      return 4;
    // Bytes are channels times channel size: RGBA16Float is 4 channels of 2 bytes, hence 8.
    case WGPUTextureFormat_RG32Float:
    case WGPUTextureFormat_RGBA16Float:
      return 8;
    case WGPUTextureFormat_RGBA32Float:
    case WGPUTextureFormat_RGBA32Uint:
      return 16;
    // Callers can read 0 as a format this table does not know.
    default:
      return 0;
  }
}

}  // namespace orvel_core::gpu
