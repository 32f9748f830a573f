/*
 * Wraps WebGPU command recording. A CommandEncoder begins render and compute passes, records
 * copies and finishes into a CommandBuffer, while RenderPass and ComputePass record state and
 * draws into their own pass encoders. Every method that reaches the C API holds a DriverCall for
 * the length of that call, so a fork never lands while the driver is inside one. Both kinds of
 * render pass are opened through one helper that either clears the target or keeps its pixels. A
 * RenderPass given a restart function can end itself, have its work submitted and go on recording
 * in the pass that restart returns.
 */
#include "gpu/encoding.hpp"

#include "gpu/driver_calls.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "fault.hpp"

namespace orvel_core::gpu {

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  const DriverCall in_driver;
  wgpuRenderPassEncoderSetPipeline(handle_.get(), pipeline.get());
}

void RenderPass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  const DriverCall in_driver;
  wgpuRenderPassEncoderSetBindGroup(handle_.get(), index, group.get(), 0, nullptr);
}

void RenderPass::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer) {
  const DriverCall in_driver;
  wgpuRenderPassEncoderSetVertexBuffer(handle_.get(), slot, buffer.get(), 0, buffer.size());
}

void RenderPass::set_index_buffer(const Buffer& buffer, WGPUIndexFormat format) {
  const DriverCall in_driver;
  wgpuRenderPassEncoderSetIndexBuffer(handle_.get(), buffer.get(), format, 0, buffer.size());
}

void RenderPass::set_viewport(float x, float y, float width, float height) {
  const DriverCall in_driver;
  // Checked here rather than left to the device, so a bad size faults at this call and the message
  // carries its numbers, e.g. a width of 0 from an empty plot area; NaN and infinity both fail
  // isfinite.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) ||
      width <= 0.0f || height <= 0.0f) {
    fault("Invalid viewport at (" + std::to_string(x) + ", " + std::to_string(y) + ") of " +
          std::to_string(width) + " x " + std::to_string(height) + " pixels");
  }
  wgpuRenderPassEncoderSetViewport(handle_.get(), x, y, width, height, 0.0f, 1.0f);
}

void RenderPass::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                  std::uint32_t height) {
  const DriverCall in_driver;
  // x and y are clamped first so that target_width_ - x and target_height_ - y can never wrap
  // below zero. For a 100 x 80 target, x = 90 with width 50 gives width 10; x = 150 becomes 100
  // with width 0, an empty rectangle.
  x = std::min(x, target_width_);
  y = std::min(y, target_height_);
  width = std::min(width, target_width_ - x);
  height = std::min(height, target_height_ - y);
  wgpuRenderPassEncoderSetScissorRect(handle_.get(), x, y, width, height);
}

void RenderPass::draw(std::uint32_t vertex_count, std::uint32_t instance_count,
                      std::uint32_t first_vertex, std::uint32_t first_instance) {
  const DriverCall in_driver;
  wgpuRenderPassEncoderDraw(handle_.get(), vertex_count, instance_count, first_vertex,
                            first_instance);
}

void RenderPass::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count,
                              std::uint32_t first_index, std::int32_t base_vertex,
                              std::uint32_t first_instance) {
  const DriverCall in_driver;
  wgpuRenderPassEncoderDrawIndexed(handle_.get(), index_count, instance_count, first_index,
                                   base_vertex, first_instance);
}

void RenderPass::end() {
  const DriverCall in_driver;
  // Covers both a second end and a pass with no encoder (default-constructed, or left empty by a
  // flush whose restart faulted), so neither reaches the driver.
  if (ended_ || !handle_) return;
  ended_ = true;
  wgpuRenderPassEncoderEnd(handle_.get());
}

void RenderPass::flush() {
  if (!can_flush()) return;
  end();
  // Drops the ended encoder now, so if restart faults this pass holds no handle and a later end
  // returns at once.
  handle_ = {};
  // A fault while restarting leaves this pass ended, so nothing records into a released one.
  RenderPass next = restart_();
  // Only the handle is taken from the new pass; this pass keeps its own restart function and
  // target size, so later flushes go through the same restart.
  handle_ = std::move(next.handle_);
  // Clearing ended_ lets can_flush and end work again on the new encoder.
  ended_ = false;
}

void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
  const DriverCall in_driver;
  wgpuComputePassEncoderSetPipeline(handle_.get(), pipeline.get());
}

void ComputePass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  const DriverCall in_driver;
  wgpuComputePassEncoderSetBindGroup(handle_.get(), index, group.get(), 0, nullptr);
}

void ComputePass::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  const DriverCall in_driver;
  wgpuComputePassEncoderDispatchWorkgroups(handle_.get(), x, y, z);
}

void ComputePass::end() {
  const DriverCall in_driver;
  if (ended_ || !handle_) return;
  ended_ = true;
  wgpuComputePassEncoderEnd(handle_.get());
}

namespace {

RenderPass begin_pass(WGPUCommandEncoder encoder, std::string_view label, const Texture& target,
                      WGPULoadOp load, WGPUColor clear) {
  // One hold covers both the view creation and the begin; the DriverCall inside create_view nests
  // in it and counts as the same hold.
  const DriverCall in_driver;
  // The pass keeps the view alive on the device side.
  TextureView view = target.create_view();
  WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
  attachment.view = view.get();
  attachment.loadOp = load;
  attachment.storeOp = WGPUStoreOp_Store;
  attachment.clearValue = clear;
  WGPURenderPassDescriptor descriptor = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  descriptor.colorAttachmentCount = 1;
  descriptor.colorAttachments = &attachment;
  // The target's size goes into the pass so that set_scissor_rect can clamp to it.
  return RenderPass(wgpuCommandEncoderBeginRenderPass(encoder, &descriptor), target.width(),
                    target.height());
}

}  // namespace

RenderPass CommandEncoder::begin_render_pass(std::string_view label, const Texture& target,
                                             WGPUColor clear) {
  return begin_pass(handle_.get(), label, target, WGPULoadOp_Clear, clear);
}

RenderPass CommandEncoder::continue_render_pass(std::string_view label, const Texture& target) {
  // Under a Load op the clear colour is ignored.
  return begin_pass(handle_.get(), label, target, WGPULoadOp_Load, WGPUColor{0.0, 0.0, 0.0, 0.0});
}

ComputePass CommandEncoder::begin_compute_pass(std::string_view label) {
  const DriverCall in_driver;
  WGPUComputePassDescriptor descriptor = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  return ComputePass(wgpuCommandEncoderBeginComputePass(handle_.get(), &descriptor));
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                                           const Buffer& destination,
                                           std::uint64_t destination_offset, std::uint64_t size) {
  const DriverCall in_driver;
  wgpuCommandEncoderCopyBufferToBuffer(handle_.get(), source.get(), source_offset,
                                       destination.get(), destination_offset, size);
}

void CommandEncoder::copy_texture_to_buffer(const Texture& source, const Buffer& destination,
                                            std::uint32_t bytes_per_row) {
  const DriverCall in_driver;
  WGPUTexelCopyTextureInfo from = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
  from.texture = source.get();
  from.mipLevel = 0;
  from.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo to = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
  to.buffer = destination.get();
  to.layout.offset = 0;
  to.layout.bytesPerRow = bytes_per_row;
  // A copy of a single layer, so rows per image may stay undefined; the extent is the whole of mip
  // level 0, and bytes_per_row must be at least one row of texels.
  to.layout.rowsPerImage = WGPU_COPY_STRIDE_UNDEFINED;
  WGPUExtent3D extent{source.width(), source.height(), 1};
  wgpuCommandEncoderCopyTextureToBuffer(handle_.get(), &from, &to, &extent);
}

CommandBuffer CommandEncoder::finish() {
  const DriverCall in_driver;
  WGPUCommandBufferDescriptor descriptor = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
  return CommandBuffer(wgpuCommandEncoderFinish(handle_.get(), &descriptor));
}

}  // namespace orvel_core::gpu
