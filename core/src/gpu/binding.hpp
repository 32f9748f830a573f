// Entries of bind group layouts and bind groups, for the common binding kinds. Pass the lists
// to `GpuContext::create_bind_group_layout` and `GpuContext::create_bind_group`.
#pragma once

#include <cstdint>

#include "gpu/handle.hpp"
#include "gpu/resources.hpp"

namespace orvel_core::gpu {

// Layout entries. `visibility` is a combination of WGPUShaderStage_Vertex, _Fragment, _Compute.
WGPUBindGroupLayoutEntry uniform_buffer_layout(std::uint32_t binding, WGPUShaderStage visibility);
WGPUBindGroupLayoutEntry storage_buffer_layout(std::uint32_t binding, WGPUShaderStage visibility,
                                               bool read_only);
// A 2D, single-sampled texture. Data textures read with textureLoad take Uint, Sint or
// UnfilterableFloat (R32Float and Rgba32Float cannot be filtered); images sampled through a
// filtering sampler take Float.
WGPUBindGroupLayoutEntry texture_layout(std::uint32_t binding, WGPUShaderStage visibility,
                                        WGPUTextureSampleType sample_type);
WGPUBindGroupLayoutEntry sampler_layout(std::uint32_t binding, WGPUShaderStage visibility,
                                        WGPUSamplerBindingType type);

// Bind group entries: the whole buffer, a texture view or a sampler at `binding`.
WGPUBindGroupEntry buffer_entry(std::uint32_t binding, const Buffer& buffer);
WGPUBindGroupEntry texture_entry(std::uint32_t binding, const TextureView& view);
WGPUBindGroupEntry sampler_entry(std::uint32_t binding, const Sampler& sampler);

}  // namespace orvel_core::gpu
