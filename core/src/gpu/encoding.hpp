// Command recording: the encoder of one submission and the render and compute passes in it.
// Recording never fails at once: the device reports invalid commands when the encoder is
// finished, and `GpuContext::submit` turns that report into a request fault.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "gpu/handle.hpp"
#include "gpu/resources.hpp"

namespace orvel_core::gpu {

class RenderPass {
 public:
  RenderPass() = default;
  RenderPass(WGPURenderPassEncoder raw, std::uint32_t target_width, std::uint32_t target_height)
      : handle_(raw), target_width_(target_width), target_height_(target_height) {}

  // Size of the colour attachment in pixels.
  std::uint32_t target_width() const { return target_width_; }
  std::uint32_t target_height() const { return target_height_; }

  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer);
  void set_index_buffer(const Buffer& buffer, WGPUIndexFormat format);
  // Pixels of the target, origin at its top-left corner; depth range 0..1. The device refuses
  // a width or height that is not positive and finite (a RequestFault here): callers skip
  // drawing when their plot area is empty.
  void set_viewport(float x, float y, float width, float height);
  // Clamped to the target, so a rectangle reaching past its edges is cut, never refused.
  void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);
  void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1,
            std::uint32_t first_vertex = 0, std::uint32_t first_instance = 0);
  void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1,
                    std::uint32_t first_index = 0, std::int32_t base_vertex = 0,
                    std::uint32_t first_instance = 0);
  // Ends the pass; further calls do nothing. A pass must be ended before its encoder is
  // submitted.
  void end();
  bool ended() const { return ended_; }

  // A pass given a way to restart can run what was recorded so far before it goes on: `flush`
  // ends it, hands the rest to `restart` (which submits the work, may wait for earlier work and
  // begins a pass over the same target that keeps its pixels) and records into that pass from
  // then on.
  // Viewport, scissor, pipeline and bind group must be set again after a flush.
  void set_restart(std::function<RenderPass()> restart) { restart_ = std::move(restart); }
  bool can_flush() const { return restart_ && !ended_; }
  void flush();

 private:
  Handle<WGPURenderPassEncoder, wgpuRenderPassEncoderRelease> handle_;
  std::uint32_t target_width_ = 0;
  std::uint32_t target_height_ = 0;
  bool ended_ = false;
  std::function<RenderPass()> restart_;
};

class ComputePass {
 public:
  ComputePass() = default;
  explicit ComputePass(WGPUComputePassEncoder raw) : handle_(raw) {}

  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
  void end();
  bool ended() const { return ended_; }

 private:
  Handle<WGPUComputePassEncoder, wgpuComputePassEncoderRelease> handle_;
  bool ended_ = false;
};

class CommandEncoder {
 public:
  CommandEncoder() = default;
  explicit CommandEncoder(WGPUCommandEncoder raw) : handle_(raw) {}

  WGPUCommandEncoder get() const { return handle_.get(); }

  // One colour attachment (a view of the whole `target`), cleared to `clear` at the start and
  // stored at the end; no depth.
  RenderPass begin_render_pass(std::string_view label, const Texture& target, WGPUColor clear);
  // The same, keeping what `target` holds instead of clearing it.
  RenderPass continue_render_pass(std::string_view label, const Texture& target);
  ComputePass begin_compute_pass(std::string_view label);
  void copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                             const Buffer& destination, std::uint64_t destination_offset,
                             std::uint64_t size);
  // Copies the whole texture into `destination` from offset 0, `bytes_per_row` apart (a
  // multiple of 256).
  void copy_texture_to_buffer(const Texture& source, const Buffer& destination,
                              std::uint32_t bytes_per_row);
  // Ends recording. Used by `GpuContext::submit`.
  CommandBuffer finish();

 private:
  Handle<WGPUCommandEncoder, wgpuCommandEncoderRelease> handle_;
};

}  // namespace orvel_core::gpu
