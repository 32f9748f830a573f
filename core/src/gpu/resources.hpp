// Buffers and textures: owned handles that remember the size and format they were made with,
// so that copies and read-backs can be checked before they reach the device.
#pragma once

#include <cstdint>
#include <string_view>

#include "gpu/handle.hpp"

namespace orvel_core::gpu {

class Buffer {
 public:
  Buffer() = default;
  Buffer(WGPUBuffer raw, std::uint64_t size, WGPUBufferUsage usage)
      : handle_(raw), size_(size), usage_(usage) {}

  WGPUBuffer get() const { return handle_.get(); }
  explicit operator bool() const { return static_cast<bool>(handle_); }
  std::uint64_t size() const { return size_; }
  WGPUBufferUsage usage() const { return usage_; }

 private:
  Handle<WGPUBuffer, wgpuBufferRelease> handle_;
  std::uint64_t size_ = 0;
  WGPUBufferUsage usage_ = WGPUBufferUsage_None;
};

// A 2D texture with one mip level and one sample.
class Texture {
 public:
  Texture() = default;
  Texture(WGPUTexture raw, std::uint32_t width, std::uint32_t height, WGPUTextureFormat format)
      : handle_(raw), width_(width), height_(height), format_(format) {}

  WGPUTexture get() const { return handle_.get(); }
  explicit operator bool() const { return static_cast<bool>(handle_); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  WGPUTextureFormat format() const { return format_; }

  // A view of the whole texture. The view keeps the texture alive on the device side.
  TextureView create_view(std::string_view label = {}) const;

 private:
  Handle<WGPUTexture, wgpuTextureRelease> handle_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  WGPUTextureFormat format_ = WGPUTextureFormat_Undefined;
};

// Bytes per texel of the formats the engine uploads; 0 for formats it does not know.
std::uint32_t texel_size(WGPUTextureFormat format);

// A label or entry-point name as the C API takes it (the view must outlive the call).
inline WGPUStringView to_string_view(std::string_view text) {
  return WGPUStringView{text.empty() ? nullptr : text.data(), text.size()};
}

}  // namespace orvel_core::gpu
