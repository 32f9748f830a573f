/*
 * Fills WebGPU bind group layout entries and bind group entries for uniform buffers, storage
 * buffers, 2D textures and samplers. Each public builder starts from a helper that applies the
 * library's default initializer and sets only the binding number (and, for layouts, the
 * visibility). It then fills the one member its binding kind uses.
 */
#include "gpu/binding.hpp"

namespace orvel_core::gpu {

namespace {

WGPUBindGroupLayoutEntry layout_entry(std::uint32_t binding, WGPUShaderStage visibility) {
  // Starting from the default initializer leaves every other binding kind at the header's
  // defaults, so each caller below sets only the member for its own kind.
  WGPUBindGroupLayoutEntry entry = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
  entry.binding = binding;
  entry.visibility = visibility;
  return entry;
}

WGPUBindGroupEntry group_entry(std::uint32_t binding) {
  WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
  entry.binding = binding;
  return entry;
}

}  // namespace

WGPUBindGroupLayoutEntry uniform_buffer_layout(std::uint32_t binding, WGPUShaderStage visibility) {
  auto entry = layout_entry(binding, visibility);
  entry.buffer.type = WGPUBufferBindingType_Uniform;
  return entry;
}

WGPUBindGroupLayoutEntry storage_buffer_layout(std::uint32_t binding, WGPUShaderStage visibility,
                                               bool read_only) {
  auto entry = layout_entry(binding, visibility);
  // true gives read-only storage; false gives read-write storage.
  entry.buffer.type =
      read_only ? WGPUBufferBindingType_ReadOnlyStorage : WGPUBufferBindingType_Storage;
  return entry;
}

WGPUBindGroupLayoutEntry texture_layout(std::uint32_t binding, WGPUShaderStage visibility,
                                        WGPUTextureSampleType sample_type) {
  auto entry = layout_entry(binding, visibility);
  entry.texture.sampleType = sample_type;
  // Fixed to 2D and single-sampled, so arrays, cube maps and multisampled textures cannot be
  // described with this builder.
  entry.texture.viewDimension = WGPUTextureViewDimension_2D;
  entry.texture.multisampled = false;
  return entry;
}

WGPUBindGroupLayoutEntry sampler_layout(std::uint32_t binding, WGPUShaderStage visibility,
                                        WGPUSamplerBindingType type) {
  auto entry = layout_entry(binding, visibility);
  entry.sampler.type = type;
  return entry;
}

WGPUBindGroupEntry buffer_entry(std::uint32_t binding, const Buffer& buffer) {
  auto entry = group_entry(binding);
  entry.buffer = buffer.get();
  // Binds the whole buffer: offset 0 and the size the Buffer recorded at creation. A 256-byte
  // buffer binds bytes 0 to 255.
  entry.offset = 0;
  entry.size = buffer.size();
  return entry;
}

WGPUBindGroupEntry texture_entry(std::uint32_t binding, const TextureView& view) {
  auto entry = group_entry(binding);
  entry.textureView = view.get();
  return entry;
}

WGPUBindGroupEntry sampler_entry(std::uint32_t binding, const Sampler& sampler) {
  auto entry = group_entry(binding);
  entry.sampler = sampler.get();
  return entry;
}

}  // namespace orvel_core::gpu
