// Helpers shared by the GPU tests: they run on whatever adapter the machine offers (Mesa's
// software Vulkan driver in CI) and fail, never skip, when there is none.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/context.hpp"
#include "gpu/raster_target.hpp"

namespace orvel_core::gpu::testing {

// Opens a context for every test; a machine without an adapter fails the test.
class GpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    opened = open_context();
    ASSERT_TRUE(opened.has_value()) << "no WebGPU adapter or device could be opened";
  }
  const GpuContext& ctx() const { return *opened; }

  std::optional<GpuContext> opened;
};

// A full-screen triangle; each draw's fragments are limited by the scissor rectangle.
inline constexpr const char* kFullScreenVertex = R"(
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0),
                                    vec2<f32>(-1.0, 3.0));
  return vec4<f32>(corners[i], 0.0, 1.0);
}
)";

// Copies a whole RGBA8 or single-byte texture into a read-back buffer and returns its rows
// without padding.
inline std::vector<std::uint8_t> read_texture(const GpuContext& ctx, const Texture& texture) {
  const std::uint64_t row = std::uint64_t{texture.width()} * texel_size(texture.format());
  const std::uint64_t padded = (row + 255) / 256 * 256;
  Buffer buffer = ctx.create_buffer("test read-back", padded * texture.height(),
                                    WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  CommandEncoder encoder = ctx.create_command_encoder("test copy");
  encoder.copy_texture_to_buffer(texture, buffer, static_cast<std::uint32_t>(padded));
  ctx.submit(std::move(encoder));
  std::vector<std::uint8_t> bytes = ctx.read_buffer(buffer, 0, buffer.size());
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < texture.height(); ++y) {
    out.insert(out.end(), bytes.begin() + y * padded, bytes.begin() + y * padded + row);
  }
  return out;
}

}  // namespace orvel_core::gpu::testing
