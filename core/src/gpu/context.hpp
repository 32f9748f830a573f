// The GPU device and queue of one request, and everything the engine does with them.
//
// Each request opens its own `GpuContext` (see cache::get_or_init_gpu_context) and lends it by
// reference to its layers and reductions. Objects made from a context belong to its device:
// use them only while the context lives (dropping them later is harmless).
//
// Errors: every device gets an uncaptured-error handler that keeps the first message. Work on
// the device never aborts the process; `check_errors` throws `RequestFault` with that message,
// and every call below checks after its work, so a fault surfaces where it was caused (a WGSL
// compilation error in create_shader_module, invalid commands in submit). The implementation
// aborts on submitting an invalid command buffer and on reading an unmapped buffer, so
// `submit` and `read_mapped` check before doing either. The first error stays: once a device
// has reported one, every later check throws it.
//
// The calls are const and may come from any thread. Waiting blocks the calling thread (device
// polling): call from worker threads, never from the Python thread.
//
// Shader modules, bind group layouts, pipeline layouts and pipelines are kept for the life of
// the context and handed out again for an equal request (the same WGSL text, the same
// entries, the same descriptor; labels aside): on a software driver each pipeline is a
// compile, and the layers of one request (tiles, parts, sub-layers) mostly ask for the same
// few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/encoding.hpp"
#include "gpu/handle.hpp"
#include "gpu/resources.hpp"

namespace orvel_core::gpu {

// The colour format of the raster target and of every layer pipeline.
inline constexpr WGPUTextureFormat kTargetFormat = WGPUTextureFormat_RGBA8Unorm;

// The limits the device was created with (the WebGPU defaults, not the adapter's).
struct DeviceLimits {
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint32_t max_compute_workgroups_per_dimension = 0;
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_bind_groups = 0;
  std::uint32_t max_bindings_per_bind_group = 0;
  std::uint32_t max_sampled_textures_per_shader_stage = 0;
  std::uint32_t max_samplers_per_shader_stage = 0;
  std::uint32_t max_storage_buffers_per_shader_stage = 0;
  std::uint32_t max_uniform_buffers_per_shader_stage = 0;
  std::uint64_t max_storage_buffer_binding_size = 0;
  std::uint64_t max_uniform_buffer_binding_size = 0;
  std::uint32_t max_compute_invocations_per_workgroup = 0;
  std::uint32_t max_compute_workgroup_size_x = 0;
  std::uint32_t max_compute_workgroup_storage_size = 0;
};

// An open device with its error record. Move-only; the record outlives the device handle.
class Device {
 public:
  struct ErrorRecord;

  Device();
  Device(Device&&) noexcept;
  Device& operator=(Device&&) noexcept;
  ~Device();

  WGPUDevice get() const { return handle_.get(); }
  const DeviceLimits& limits() const { return limits_; }

  // Throws RequestFault with the first error the device reported; does nothing otherwise.
  void check_errors() const;
  // The first error message, if any (thread-safe).
  std::optional<std::string> first_error() const;

  // Requests a device from `adapter` with default limits and the error handlers installed.
  static std::optional<Device> request(WGPUInstance instance, WGPUAdapter adapter);

 private:
  std::unique_ptr<ErrorRecord> errors_;
  Handle<WGPUDevice, wgpuDeviceRelease> handle_;
  DeviceLimits limits_;
};

// How a layer pipeline combines its fragments with the target.
enum class Blend {
  // Colour src-alpha / one-minus-src-alpha, alpha one / one-minus-src-alpha: the shared
  // blend of all layers, accumulating premultiplied colour over the transparent start.
  kLayer,
  // No blending: the output replaces the target.
  kReplace,
};

struct RenderPipelineOptions {
  std::string_view label;
  const ShaderModule* module = nullptr;
  std::string_view vertex_entry = "vs_main";
  std::string_view fragment_entry = "fs_main";
  // nullptr derives the layout from the shader (see bind_group_layout_of).
  const PipelineLayout* layout = nullptr;
  // Vertex buffer layouts (their attribute arrays must outlive the call); empty for the
  // instanced layers that read everything from bindings.
  std::vector<WGPUVertexBufferLayout> vertex_buffers;
  WGPUPrimitiveTopology topology = WGPUPrimitiveTopology_TriangleStrip;
  Blend blend = Blend::kLayer;
};

// How many objects a context has compiled (made anew rather than handed out again).
struct CompileCounts {
  std::uint64_t shader_modules = 0;
  std::uint64_t render_pipelines = 0;
  std::uint64_t compute_pipelines = 0;
};

// A request holds its context in shared ownership: work that runs beside the request on the
// same device (compiling ahead) keeps it open through `shared_from_this` until that work ends.
class GpuContext : public std::enable_shared_from_this<GpuContext> {
 public:
  GpuContext(Device device, Queue queue);
  GpuContext(GpuContext&&) noexcept;
  GpuContext& operator=(GpuContext&& other) noexcept;
  ~GpuContext();

  const Device& device() const { return device_; }
  const DeviceLimits& limits() const { return device_.limits(); }
  void check_errors() const { device_.check_errors(); }

  // Buffers. Sizes above the device's max buffer size are refused with a RequestFault.
  Buffer create_buffer(std::string_view label, std::uint64_t size, WGPUBufferUsage usage) const;
  // A buffer holding `data` (written through the queue; CopyDst is added to `usage`). The size
  // is rounded up to a multiple of 4 bytes and is at least 4, so empty data still binds.
  Buffer create_buffer_with_data(std::string_view label, WGPUBufferUsage usage,
                                 std::span<const std::byte> data) const;
  template <typename T>
  Buffer create_buffer_with_data(std::string_view label, WGPUBufferUsage usage,
                                 std::span<const T> values) const {
    return create_buffer_with_data(label, usage, std::as_bytes(values));
  }
  // Writes `data` at `offset` (both multiples of 4 bytes) through the queue.
  void write_buffer(const Buffer& buffer, std::uint64_t offset,
                    std::span<const std::byte> data) const;

  // Textures: 2D, one mip level, one sample. Width and height must be 1..max 2D dimension.
  Texture create_texture(std::string_view label, std::uint32_t width, std::uint32_t height,
                         WGPUTextureFormat format, WGPUTextureUsage usage) const;
  // A texture holding `texels` (rows top first, tightly packed, width x height texels of the
  // format's size), written through the queue; CopyDst is added to `usage`.
  Texture create_texture_with_data(std::string_view label, std::uint32_t width,
                                   std::uint32_t height, WGPUTextureFormat format,
                                   WGPUTextureUsage usage, std::span<const std::byte> texels) const;
  // The same for a column of texels that may end before the texture does: the whole rows are
  // written straight from `texels` and only the rows after them go through a zero-padded copy,
  // so a large column is never copied whole. `texels` holds whole texels.
  Texture create_texture_with_leading_texels(std::string_view label, std::uint32_t width,
                                             std::uint32_t height, WGPUTextureFormat format,
                                             WGPUTextureUsage usage,
                                             std::span<const std::byte> texels) const;

  Sampler create_sampler(std::string_view label, WGPUFilterMode filter,
                         WGPUAddressMode address = WGPUAddressMode_ClampToEdge) const;

  // Compiles WGSL (once per context for equal text); a compilation error ends the request
  // with the device's message.
  ShaderModule create_shader_module(std::string_view label, std::string_view wgsl) const;

  // Binding counts above the device's per-stage limits are refused with a RequestFault.
  BindGroupLayout create_bind_group_layout(
      std::string_view label, const std::vector<WGPUBindGroupLayoutEntry>& entries) const;
  BindGroup create_bind_group(std::string_view label, const BindGroupLayout& layout,
                              const std::vector<WGPUBindGroupEntry>& entries) const;
  PipelineLayout create_pipeline_layout(
      std::string_view label, const std::vector<const BindGroupLayout*>& layouts) const;
  // One colour target of kTargetFormat, no depth, one sample, no culling.
  RenderPipeline create_render_pipeline(const RenderPipelineOptions& options) const;
  ComputePipeline create_compute_pipeline(std::string_view label, const ShaderModule& module,
                                          std::string_view entry_point,
                                          const PipelineLayout* layout = nullptr) const;
  // The layout of group `index` of a pipeline made without an explicit layout.
  BindGroupLayout bind_group_layout_of(const RenderPipeline& pipeline, std::uint32_t index) const;
  BindGroupLayout bind_group_layout_of(const ComputePipeline& pipeline,
                                       std::uint32_t index) const;

  CommandEncoder create_command_encoder(std::string_view label) const;
  // Finishes the encoder and submits it. Device errors (including invalid commands in the
  // encoder) end the request before submission; errors of the submission after it.
  void submit(CommandEncoder encoder) const;
  // The same, returning the submission's number for `wait_for`.
  std::uint64_t submit_numbered(CommandEncoder encoder) const;
  // Blocks until all submitted work is done.
  void wait_idle() const;
  // Blocks until the submission numbered `index` is done (later ones may still run).
  void wait_for(std::uint64_t index) const;

  // Maps `size` bytes of `buffer` at `offset` for reading (offset a multiple of 8, size of 4),
  // waits for the submitted work, hands the bytes to `consume` and unmaps. A failed mapping
  // ends the request with `map_failure_message`.
  void read_mapped(const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
                   std::string_view map_failure_message,
                   const std::function<void(std::span<const std::uint8_t>)>& consume) const;
  std::vector<std::uint8_t> read_buffer(
      const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
      std::string_view map_failure_message = "Failed to map buffer for reading") const;

  CompileCounts compile_counts() const;

  // Keeps `held` until the device is closed (after it): what bounds the devices open at once.
  void hold_until_closed(std::shared_ptr<void> held) { held_ = std::move(held); }

 private:
  struct ObjectCache;

  RenderPipeline make_render_pipeline(const RenderPipelineOptions& options) const;
  // Writes `rows` whole rows of `texture` from `first_row` on through the queue.
  void write_texture_rows(const Texture& texture, std::uint32_t first_row, std::uint32_t rows,
                          std::span<const std::byte> data) const;

  // Throws std::bad_alloc when the address space left under the process's limit is too small for
  // a call that may allocate `bytes` in the driver (see gpu/headroom.hpp).
  void ensure_headroom(std::uint64_t bytes = 0) const;

  // Members are dropped in reverse order: the kept objects, then the queue, then the device,
  // then what was held for it.
  std::shared_ptr<void> held_;
  Device device_;
  Queue queue_;
  std::unique_ptr<ObjectCache> cache_;
};

// Opens a new instance, takes the first adapter, and requests a device and its queue with the
// default limits. Blocking. Absent when there is no adapter or the device cannot be created.
std::optional<GpuContext> open_context();

}  // namespace orvel_core::gpu
