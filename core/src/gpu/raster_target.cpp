/*
 * Prepares and reads back the image of one raster request. create checks the size against the
 * device limit, then makes the final texture that layers draw into, a second texture for
 * straight-alpha colour and a mappable buffer whose rows are padded to 256 bytes. Layers draw
 * through the pass from begin_layered_pass, which can flush and continue in a new encoder. finish
 * then runs a one-draw pass from the final texture into the second texture, copies that into the
 * buffer, submits, reads the mapped bytes and strips the row padding into the returned pixels.
 */
#include "gpu/raster_target.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fault.hpp"
#include "gpu/binding.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::gpu {

std::uint64_t padded_bytes_per_row(std::uint32_t width) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  // For example, width 100 gives 400 bytes, rounded up to 512; width 64 gives exactly 256; width 0
  // gives 0.
  return (row + 255) / 256 * 256;
}

void append_unpadded_rows(std::span<const std::uint8_t> padded, std::uint32_t width,
                          std::uint32_t height, std::uint64_t padded_row_bytes,
                          std::vector<std::uint8_t>& out) {
  const std::uint64_t row_bytes = std::uint64_t{width} * 4;
  // Returning on zero height first keeps height - 1 below from wrapping round.
  if (height == 0) return;
  // The last row needs only its own bytes, not its padding: width 100, height 3 and 512-byte rows
  // need 512 x 2 + 400 = 1424 bytes. A padded stride shorter than a real row would make rows
  // overlap.
  if (padded_row_bytes < row_bytes ||
      padded.size() < padded_row_bytes * (height - 1) + row_bytes) {
    fault("The read-back of " + std::to_string(width) + " x " + std::to_string(height) +
          " pixels got only " + std::to_string(padded.size()) + " bytes");
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto row = padded.subspan(y * padded_row_bytes, row_bytes);
    out.insert(out.end(), row.begin(), row.end());
  }
}

RasterTarget RasterTarget::create(const GpuContext& ctx, std::uint32_t width,
                                  std::uint32_t height) {
  const std::uint32_t max = ctx.limits().max_texture_dimension_2d;
  if (width == 0 || height == 0 || width > max || height > max) {
    fault("Invalid render size " + std::to_string(width) + " x " + std::to_string(height) +
          ": width and height must be between 1 and " + std::to_string(max));
  }
  RasterTarget target;
  target.width_ = width;
  target.height_ = height;
  // The output buffer below holds height full padded rows, so the copy's row stride always fits in
  // it.
  target.padded_row_bytes_ = padded_bytes_per_row(width);
  target.final_texture_ = ctx.create_texture(
      "Final Render Texture", width, height, kTargetFormat,
      WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding |
          WGPUTextureUsage_RenderAttachment);
  target.unpremultiplied_texture_ =
      ctx.create_texture("Un-premultiplied Render Texture", width, height, kTargetFormat,
                         WGPUTextureUsage_CopySrc | WGPUTextureUsage_RenderAttachment);
  target.output_buffer_ =
      ctx.create_buffer("Output Buffer", target.padded_row_bytes_ * height,
                        WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  return target;
}

RenderPass RasterTarget::begin_layered_pass(CommandEncoder& encoder) const {
  return encoder.begin_render_pass("Layered Render Pass", final_texture_,
                                   WGPUColor{0.0, 0.0, 0.0, 0.0});
}

RenderPass RasterTarget::begin_layered_pass(const GpuContext& ctx, CommandEncoder& encoder) const {
  RenderPass pass = begin_layered_pass(encoder);
  // Each part waits for the one before it, not for itself: the device draws one part while the
  // next is recorded and submitted.
  pass.set_restart([this, &ctx, &encoder, previous = std::optional<std::uint64_t>()]() mutable {
    // The lambda is mutable so that previous survives between flushes. At the first flush its work
    // is submitted and nothing is waited for; at the second, its work is submitted and then the
    // first flush's work is waited for, and so on.
    const std::uint64_t index = ctx.submit_numbered(std::move(encoder));
    if (previous) ctx.wait_for(*previous);
    previous = index;
    // Assigning through the captured reference replaces the caller's encoder, so the caller
    // finishes the last part from the same variable.
    encoder = ctx.create_command_encoder("Render Encoder");
    return encoder.continue_render_pass("Layered Render Pass", final_texture_);
  });
  return pass;
}

std::vector<std::uint8_t> RasterTarget::finish(const GpuContext& ctx, CommandEncoder encoder,
                                               std::size_t reserve_extra) const {
  const std::string_view source = embedded_shader("unpremultiply.wgsl");
  // An empty source is taken to mean the shader was not embedded.
  if (source.empty()) fault("The un-premultiply shader is missing from the build");
  ShaderModule module = ctx.create_shader_module("layers/shaders/unpremultiply.wgsl", source);
  BindGroupLayout layout = ctx.create_bind_group_layout(
      "Un-premultiply Bind Group Layout",
      {texture_layout(0, WGPUShaderStage_Fragment, WGPUTextureSampleType_Float)});
  TextureView source_view = final_texture_.create_view();
  BindGroup group =
      ctx.create_bind_group("Un-premultiply Bind Group", layout, {texture_entry(0, source_view)});
  PipelineLayout pipeline_layout =
      ctx.create_pipeline_layout("Un-premultiply Pipeline Layout", {&layout});
  RenderPipelineOptions options;
  options.label = "Un-premultiply Pipeline";
  options.module = &module;
  options.layout = &pipeline_layout;
  options.topology = WGPUPrimitiveTopology_TriangleList;
  options.blend = Blend::kReplace;
  RenderPipeline pipeline = ctx.create_render_pipeline(options);

  {
    RenderPass pass = encoder.begin_render_pass("Un-premultiply Pass", unpremultiplied_texture_,
                                                WGPUColor{0.0, 0.0, 0.0, 0.0});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.draw(3, 1, 0, 0);
    // The pass is ended and released inside this scope, before the copy is recorded on the same
    // encoder.
    pass.end();
  }
  encoder.copy_texture_to_buffer(unpremultiplied_texture_, output_buffer_,
                                 static_cast<std::uint32_t>(padded_row_bytes_));
  ctx.submit(std::move(encoder));

  std::vector<std::uint8_t> pixels;
  // Room for reserve_extra more bytes lets the caller append, e.g. a status byte, without the
  // vector growing again.
  pixels.reserve(std::size_t{width_} * 4 * height_ + reserve_extra);
  ctx.read_mapped(output_buffer_, 0, output_buffer_.size(), "Failed to map texture for reading",
                  [&](std::span<const std::uint8_t> padded) {
                    append_unpadded_rows(padded, width_, height_, padded_row_bytes_, pixels);
                  });
  ctx.check_errors();
  return pixels;
}

}  // namespace orvel_core::gpu
