/*
 * Opens one WebGPU device for a request and wraps the calls that make its buffers, textures,
 * samplers, shaders, layouts and pipelines, write to them, submit work and read results back.
 * open_context finds an adapter, trying a Vulkan-only instance before every back end. It requests
 * a Device whose callbacks store the first device error in an ErrorRecord, then hands the device
 * and its queue to a GpuContext. Most calls run under a DriverCall guard, check limits or
 * address-space headroom, and call check_errors so a recorded error ends the request. Shader
 * modules, layouts and pipelines are shared through an ObjectCache keyed by descriptor bytes.
 */
#include "gpu/context.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "fault.hpp"
#include "gpu/driver_calls.hpp"
#include "gpu/headroom.hpp"
#include "json.hpp"

namespace orvel_core::gpu {

// Holds the first message that any of the device's error or loss callbacks reports; later messages
// are dropped while one is held. The record lives on the heap, so the address handed to the
// callbacks stays put when the Device is moved.
struct Device::ErrorRecord {
  mutable std::mutex mutex;
  std::optional<std::string> first;

  // Called from the implementation's callbacks: must not throw.
  void record(std::string message) noexcept {
    std::lock_guard lock(mutex);
    if (!first) first = std::move(message);
  }
};

namespace {

// An absent view gives an empty string. A length of WGPU_STRLEN means the text is null-terminated;
// any other length is taken as given.
std::string to_string(WGPUStringView view) {
  if (view.data == nullptr) return {};
  if (view.length == WGPU_STRLEN) return std::string(view.data);
  return std::string(view.data, view.length);
}

// Drops trailing newlines, carriage returns and spaces, so a message ending in a newline and a
// space loses both.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

void on_uncaptured_error(WGPUDevice const*, WGPUErrorType, WGPUStringView message,
                         void* userdata1, void*) {
  // Building the message can throw, for example on allocation failure. The catch records a fixed
  // text so that no exception leaves the callback into the implementation.
  try {
    static_cast<Device::ErrorRecord*>(userdata1)->record(trimmed(to_string(message)));
  } catch (...) {
    static_cast<Device::ErrorRecord*>(userdata1)->record("GPU error (message unavailable)");
  }
}

// A lost device (driver reset, out of memory) ends the request that owns it; releasing the
// device ourselves is not a loss.
void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message,
                    void* userdata1, void*) {
  // A null userdata1 also returns early, so a loss report without a record does nothing.
  if (reason == WGPUDeviceLostReason_Destroyed ||
      reason == WGPUDeviceLostReason_CallbackCancelled || userdata1 == nullptr) {
    return;
  }
  try {
    static_cast<Device::ErrorRecord*>(userdata1)->record("GPU device lost: " +
                                                         trimmed(to_string(message)));
  } catch (...) {
    static_cast<Device::ErrorRecord*>(userdata1)->record("GPU device lost");
  }
}

// Copies the limits that the rest of this file checks against. When the query fails, the fields
// keep DeviceLimits' own defaults.
DeviceLimits read_limits(WGPUDevice device) {
  const DriverCall in_driver;
  WGPULimits raw = WGPU_LIMITS_INIT;
  DeviceLimits limits;
  if (wgpuDeviceGetLimits(device, &raw) != WGPUStatus_Success) return limits;
  limits.max_texture_dimension_2d = raw.maxTextureDimension2D;
  limits.max_compute_workgroups_per_dimension = raw.maxComputeWorkgroupsPerDimension;
  limits.max_buffer_size = raw.maxBufferSize;
  limits.max_bind_groups = raw.maxBindGroups;
  limits.max_bindings_per_bind_group = raw.maxBindingsPerBindGroup;
  limits.max_sampled_textures_per_shader_stage = raw.maxSampledTexturesPerShaderStage;
  limits.max_samplers_per_shader_stage = raw.maxSamplersPerShaderStage;
  limits.max_storage_buffers_per_shader_stage = raw.maxStorageBuffersPerShaderStage;
  limits.max_uniform_buffers_per_shader_stage = raw.maxUniformBuffersPerShaderStage;
  limits.max_storage_buffer_binding_size = raw.maxStorageBufferBindingSize;
  limits.max_uniform_buffer_binding_size = raw.maxUniformBufferBindingSize;
  limits.max_compute_invocations_per_workgroup = raw.maxComputeInvocationsPerWorkgroup;
  limits.max_compute_workgroup_size_x = raw.maxComputeWorkgroupSizeX;
  limits.max_compute_workgroup_storage_size = raw.maxComputeWorkgroupStorageSize;
  return limits;
}

// Wraps a label in double quotes for fault messages, so a label grid appears as "grid".
std::string quoted(std::string_view label) { return "\"" + std::string(label) + "\""; }

// The adapter and device requests answer inside the call with this implementation; the loop
// covers implementations that answer later.
template <typename Done>
void wait_for_instance(WGPUInstance instance, const Done& done) {
  const DriverCall in_driver;
  // Gives up after 60 seconds. The caller recognises a timeout by done() still being false
  // afterwards.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    wgpuInstanceProcessEvents(instance);
    // Sleeps for 1 ms only while still waiting, so an answer delivered by this very poll returns
    // without delay.
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Shared between read_mapped and the map callback. status starts as an error value and is read
// only after done is set.
struct MapState {
  std::atomic<bool> done{false};
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
  std::string message;
};

}  // namespace
// ---------------------------------------------------------------------------------------------
// Kept objects

namespace {

// A new reference to a kept object.
ShaderModule share(const ShaderModule& kept) {
  const DriverCall in_driver;
  // The cache keeps its own reference. AddRef gives the caller a second one, so releasing the
  // returned handle leaves the kept object alive.
  wgpuShaderModuleAddRef(kept.get());
  return ShaderModule(kept.get());
}
BindGroupLayout share(const BindGroupLayout& kept) {
  const DriverCall in_driver;
  wgpuBindGroupLayoutAddRef(kept.get());
  return BindGroupLayout(kept.get());
}
PipelineLayout share(const PipelineLayout& kept) {
  const DriverCall in_driver;
  wgpuPipelineLayoutAddRef(kept.get());
  return PipelineLayout(kept.get());
}
RenderPipeline share(const RenderPipeline& kept) {
  const DriverCall in_driver;
  wgpuRenderPipelineAddRef(kept.get());
  return RenderPipeline(kept.get());
}
ComputePipeline share(const ComputePipeline& kept) {
  const DriverCall in_driver;
  wgpuComputePipelineAddRef(kept.get());
  return ComputePipeline(kept.get());
}

// The bytes of a descriptor's fields, as the key of the object it makes.
class Key {
 public:
  // Appends the raw bytes of a trivially copyable value, such as an enum, a count, a flag or an
  // address.
  template <typename T>
  Key& add(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    text_.append(reinterpret_cast<const char*>(&value), sizeof(T));
    return *this;
  }
  Key& add(std::string_view text) {
    // The length goes first so keys stay unambiguous. The fields "ab","c" and "a","bc" concatenate
    // to the same text but differ in their length prefixes.
    add(text.size());
    text_.append(text);
    return *this;
  }
  // Callable only on an rvalue, as std::move(key).take(), because it moves the bytes out.
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// Owns the kept objects by map and key, the set of their addresses, the counts of objects made and
// the keys currently being made, all guarded by one mutex.
struct GpuContext::ObjectCache {
  std::mutex mutex;
  std::unordered_map<std::string, ShaderModule> modules;
  std::unordered_map<std::string, BindGroupLayout> bind_group_layouts;
  std::unordered_map<std::string, PipelineLayout> pipeline_layouts;
  std::unordered_map<std::string, RenderPipeline> render_pipelines;
  std::unordered_map<std::string, ComputePipeline> compute_pipelines;
  // Every kept object: keys name the objects they refer to by address, which is only unique
  // while the object lives, so a descriptor naming an object not kept here is not kept either.
  std::unordered_set<const void*> kept;
  // Only shader modules, render pipelines and compute pipelines are counted; the two layout maps
  // pass no counter to get_or_make.
  CompileCounts counts;

  bool is_kept(const void* object) {
    std::lock_guard lock(mutex);
    // A null object counts as kept, so an absent layout can take part in a key as a null address.
    return object == nullptr || kept.contains(object);
  }

  // The kept object of `key`, else `make()` kept under it. `made` counts the objects made.
  // A caller asking for an object another thread is making waits for it rather than compiling
  // it a second time; if that making fails, the caller makes it itself.
  template <typename H, typename Make>
  H get_or_make(std::unordered_map<std::string, H>& map, std::string key, std::uint64_t* made,
                const Make& make) {
    {
      std::unique_lock lock(mutex);
      for (;;) {
        // A hit returns a new reference while the map keeps its own.
        if (auto it = map.find(key); it != map.end()) return share(it->second);
        // The making set is chosen by the map's address, so equal keys in different maps never
        // wait on each other.
        if (!making[&map].contains(key)) break;
        // Woken by every finished making. The loop checks the map again first, so a waiter either
        // returns the new object or, if that making failed, finds the key free and makes the
        // object itself.
        made_one.wait(lock);
      }
      making[&map].insert(key);
    }
    struct EndMaking {
      ObjectCache& cache;
      const void* kind;
      const std::string& key;
      ~EndMaking() {
        {
          std::lock_guard lock(cache.mutex);
          cache.making[kind].erase(key);
        }
        cache.made_one.notify_all();
      }
    };
    // Ends the making on every exit, including when make() throws, so no waiter sleeps forever.
    const EndMaking end{*this, &map, key};
    H object = make();  // throws when the device reported an error: nothing is kept then
    // This lock is declared after end, so it is released first on return, before end's destructor
    // takes the same mutex; the opposite order would deadlock.
    std::lock_guard lock(mutex);
    if (made != nullptr) ++*made;
    auto [it, inserted] = map.try_emplace(key, std::move(object));
    // Registering the address lets later descriptors that name this object be keyed and cached.
    if (inserted) kept.insert(it->second.get());
    return share(it->second);
  }

  // The keys some thread is making, by the map they go to.
  std::unordered_map<const void*, std::unordered_set<std::string>> making;
  std::condition_variable made_one;
};

// ---------------------------------------------------------------------------------------------
// Device

Device::Device() = default;
Device::Device(Device&& other) noexcept = default;

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    // The old device goes before its error record: its callbacks point there.
    handle_.reset();
    errors_ = std::move(other.errors_);
    handle_ = std::move(other.handle_);
    limits_ = other.limits_;
  }
  return *this;
}

// The handle is released before the members are destroyed, so the device goes before the error
// record its callbacks point at, whatever order the members are declared in.
Device::~Device() { handle_.reset(); }

void Device::check_errors() const {
  // Ends the request as a RequestFault carrying the recorded text, such as the validation message
  // for a bad descriptor.
  if (auto message = first_error()) fault(*message);
}

std::optional<std::string> Device::first_error() const {
  // A Device without a record, such as a default-constructed one, reports no error.
  if (!errors_) return std::nullopt;
  std::lock_guard lock(errors_->mutex);
  // Returns a copy taken under the lock, because the callbacks write the record under the same
  // lock.
  return errors_->first;
}

std::optional<Device> Device::request(WGPUInstance instance, WGPUAdapter adapter) {
  const DriverCall in_driver;
  Device device;
  // Made before the descriptor so that both callbacks receive the record's final address.
  device.errors_ = std::make_unique<ErrorRecord>();

  WGPUDeviceDescriptor descriptor = WGPU_DEVICE_DESCRIPTOR_INIT;
  descriptor.requiredLimits = nullptr;  // the WebGPU defaults
  // Loss reports are delivered inside event-processing calls on this instance or device.
  descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowProcessEvents;
  descriptor.deviceLostCallbackInfo.callback = on_device_lost;
  descriptor.deviceLostCallbackInfo.userdata1 = device.errors_.get();
  // Uncaptured errors are the route by which validation failures of later creating calls reach
  // check_errors.
  descriptor.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
  descriptor.uncapturedErrorCallbackInfo.userdata1 = device.errors_.get();

  struct Outcome {
    std::atomic<bool> done{false};
    WGPUDevice device = nullptr;
  };
  // Shared with the callback through a heap-allocated shared_ptr that the callback deletes, so a
  // late answer still writes into live memory.
  auto outcome = std::make_shared<Outcome>();
  WGPURequestDeviceCallbackInfo callback = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView,
                         void* userdata1, void*) {
    auto* box = static_cast<std::shared_ptr<Outcome>*>(userdata1);
    (*box)->device = status == WGPURequestDeviceStatus_Success ? device : nullptr;
    // A device handed over with a failing status is released here, since nothing else will own it.
    if (status != WGPURequestDeviceStatus_Success && device != nullptr) wgpuDeviceRelease(device);
    (*box)->done.store(true);
    delete box;
  };
  callback.userdata1 = new std::shared_ptr<Outcome>(outcome);
  wgpuAdapterRequestDevice(adapter, &descriptor, callback);
  // This implementation answers inside the call. A device answered after we gave up is never
  // released, and its handlers point at a freed record: only a stuck driver gets there, so
  // keep the record alive in that case.
  wait_for_instance(instance, [&] { return outcome->done.load(); });
  if (!outcome->done.load()) {
    device.errors_.release();
    return std::nullopt;
  }
  // A request that finished but failed gives no device, and the record is freed with the local
  // Device.
  if (outcome->device == nullptr) return std::nullopt;

  // The handle takes over the device's reference, which Device's destructor or move assignment
  // releases.
  device.handle_ = Handle<WGPUDevice, wgpuDeviceRelease>(outcome->device);
  device.limits_ = read_limits(outcome->device);
  return device;
}

// ---------------------------------------------------------------------------------------------
// GpuContext

GpuContext::GpuContext(Device device, Queue queue)
    : device_(std::move(device)),
      queue_(std::move(queue)),
      cache_(std::make_unique<ObjectCache>()) {
  const DriverCall in_driver;
  // Pairs with the forget_device calls in move assignment and in the destructor.
  if (device_.get() != nullptr) track_device(device_.get());
}

GpuContext::GpuContext(GpuContext&& other) noexcept = default;

GpuContext& GpuContext::operator=(GpuContext&& other) noexcept {
  if (this != &other) {
    const DriverCall in_driver;
    // The old kept objects and queue before the old device and its error record, and what was
    // held for the old device after it.
    if (device_.get() != nullptr) forget_device(device_.get());
    cache_.reset();
    queue_.reset();
    device_ = std::move(other.device_);
    queue_ = std::move(other.queue_);
    cache_ = std::move(other.cache_);
    held_ = std::move(other.held_);
  }
  return *this;
}

GpuContext::~GpuContext() {
  // A context without a device has nothing to forget or release.
  if (!device_.get()) return;
  const DriverCall in_driver;
  forget_device(device_.get());
  // Kept objects and the queue go before the device, the same order as in move assignment.
  cache_.reset();
  queue_.reset();
  // Assigning an empty Device releases the device and then its error record, while the DriverCall
  // guard is still held.
  device_ = Device();
}

CompileCounts GpuContext::compile_counts() const {
  // Without a cache nothing was counted, so the default counts are returned.
  if (!cache_) return {};
  std::lock_guard lock(cache_->mutex);
  return cache_->counts;
}

void GpuContext::ensure_headroom(std::uint64_t bytes) const {
  const DriverCall in_driver;
  // The fast path: when there is enough address space, no polling is done.
  if (has_address_space_headroom(bytes)) return;
  // Objects an ended request released are freed only when the device is next maintained.
  wgpuDevicePoll(device_.get(), true, nullptr);
  // Fails as std::bad_alloc rather than a RequestFault when polling did not free enough.
  if (!has_address_space_headroom(bytes)) throw std::bad_alloc();
}

Buffer GpuContext::create_buffer(std::string_view label, std::uint64_t size,
                                 WGPUBufferUsage usage) const {
  const DriverCall in_driver;
  // Checked before the headroom test and the create call, so an oversized request ends with a
  // message naming the limit. For example, 2^29 bytes against a 2^28 maximum faults here.
  if (size > limits().max_buffer_size) {
    fault("Buffer " + quoted(label) + " of " + std::to_string(size) +
          " bytes exceeds the device's maximum buffer size of " +
          std::to_string(limits().max_buffer_size) + " bytes");
  }
  ensure_headroom(size);
  WGPUBufferDescriptor descriptor = WGPU_BUFFER_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  descriptor.usage = usage;
  descriptor.size = size;
  descriptor.mappedAtCreation = false;
  Buffer buffer(wgpuDeviceCreateBuffer(device_.get(), &descriptor), size, usage);
  // Creation failures reach the error record through the uncaptured-error callback rather than
  // through the returned handle, so the check follows the call.
  check_errors();
  return buffer;
}

Buffer GpuContext::create_buffer_with_data(std::string_view label, WGPUBufferUsage usage,
                                           std::span<const std::byte> data) const {
  // Rounds the size up to a multiple of 4 with a minimum of 4: 0 bytes give 4, 5 give 8, and 8
  // give 8.
  const std::uint64_t size = data.size() < 4 ? 4 : (std::uint64_t{data.size()} + 3) / 4 * 4;
  Buffer buffer = create_buffer(label, size, usage | WGPUBufferUsage_CopyDst);
  const std::size_t whole = data.size() / 4 * 4;
  // The 4-aligned front goes in one write; for 5 bytes that is bytes 0 to 3.
  if (whole > 0) write_buffer(buffer, 0, data.first(whole));
  if (whole < data.size()) {
    // The last 1 to 3 bytes are padded with zeros to a full 4-byte write at offset whole, because
    // write_buffer accepts only multiples of 4.
    std::byte tail[4] = {};
    std::memcpy(tail, data.data() + whole, data.size() - whole);
    write_buffer(buffer, whole, std::span<const std::byte>(tail, 4));
  }
  return buffer;
}

void GpuContext::write_buffer(const Buffer& buffer, std::uint64_t offset,
                              std::span<const std::byte> data) const {
  const DriverCall in_driver;
  // offset is compared before the subtraction, so buffer.size() - offset never wraps. Writing 8
  // bytes at offset 12 into a 16-byte buffer passes the offset test and fails the length test,
  // because 8 is greater than 4.
  if (offset % 4 != 0 || data.size() % 4 != 0 || offset > buffer.size() ||
      data.size() > buffer.size() - offset) {
    fault("Invalid write of " + std::to_string(data.size()) + " bytes at offset " +
          std::to_string(offset) + " into a buffer of " + std::to_string(buffer.size()) +
          " bytes");
  }
  // A write that passed the checks but has no data does nothing, for example zero bytes at offset
  // 16 of a 16-byte buffer.
  if (data.empty()) return;
  wgpuQueueWriteBuffer(queue_.get(), buffer.get(), offset, data.data(), data.size());
  check_errors();
}

Texture GpuContext::create_texture(std::string_view label, std::uint32_t width,
                                   std::uint32_t height, WGPUTextureFormat format,
                                   WGPUTextureUsage usage) const {
  const DriverCall in_driver;
  const std::uint32_t max = limits().max_texture_dimension_2d;
  // A zero side or a side above the device limit faults before any headroom check or creation.
  if (width == 0 || height == 0 || width > max || height > max) {
    fault("Texture " + quoted(label) + " of " + std::to_string(width) + " x " +
          std::to_string(height) +
          " texels is not supported: width and height must be between 1 and " +
          std::to_string(max));
  }
  // A 1024 x 1024 texture asks for 16 MiB of headroom, whatever its format.
  ensure_headroom(std::uint64_t{width} * height * 16);  // at most 16 bytes a texel
  WGPUTextureDescriptor descriptor = WGPU_TEXTURE_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  descriptor.usage = usage;
  descriptor.dimension = WGPUTextureDimension_2D;
  descriptor.size = WGPUExtent3D{width, height, 1};
  descriptor.format = format;
  descriptor.mipLevelCount = 1;
  descriptor.sampleCount = 1;
  Texture texture(wgpuDeviceCreateTexture(device_.get(), &descriptor), width, height, format);
  check_errors();
  return texture;
}

Texture GpuContext::create_texture_with_data(std::string_view label, std::uint32_t width,
                                             std::uint32_t height, WGPUTextureFormat format,
                                             WGPUTextureUsage usage,
                                             std::span<const std::byte> texels) const {
  // A texel size of 0 marks a format that this upload path cannot size, so it is refused before
  // anything is made.
  const std::uint32_t bytes_per_texel = texel_size(format);
  if (bytes_per_texel == 0) {
    fault("Texture " + quoted(label) + " has a format that cannot be uploaded");
  }
  // CopyDst is added because the texels arrive by a queue write.
  Texture texture = create_texture(label, width, height, format, usage | WGPUTextureUsage_CopyDst);
  const std::uint64_t row_bytes = std::uint64_t{width} * bytes_per_texel;
  const std::uint64_t expected = row_bytes * height;
  // A 3 x 2 texture of 4-byte texels has 12-byte rows and needs exactly 24 bytes. The check comes
  // after creation, so on a mismatch the fault unwinds past the new texture.
  if (texels.size() != expected) {
    fault("Texture " + quoted(label) + " of " + std::to_string(width) + " x " +
          std::to_string(height) + " texels needs " + std::to_string(expected) +
          " bytes, got " + std::to_string(texels.size()));
  }
  // Rows start at 0 and cover the whole height; write_texture_rows splits large uploads into
  // bands.
  write_texture_rows(texture, 0, height, texels);
  // Catches errors from an upload that fits in one band, which write_texture_rows does not check
  // itself.
  check_errors();
  return texture;
}

void GpuContext::write_texture_rows(const Texture& texture, std::uint32_t first_row,
                                    std::uint32_t rows, std::span<const std::byte> data) const {
  const DriverCall in_driver;
  // Rows are tightly packed: bytesPerRow is the texel row itself with no padding, so 100 texels of
  // 4 bytes give 400.
  const std::uint64_t row_bytes = std::uint64_t{texture.width()} * texel_size(texture.format());
  // Each write is staged in a copy of its bytes until a submission retires it: a large
  // upload goes in bands, each retired before the next is staged, so that the copies of a
  // large column never exist all at once.
  constexpr std::uint64_t kBandBytes = std::uint64_t{8} << 20;
  // Rows per band: with 4096-byte rows, 8 MiB holds 2048 rows. Rows larger than 8 MiB give one row
  // per band, and the inner max guards against a zero row size.
  const std::uint32_t band_rows = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, kBandBytes / std::max<std::uint64_t>(row_bytes, 1)));
  // A write that fits in one band is left queued for the caller's next submission. Only banded
  // writes submit and wait here; 5000 rows of 4096 bytes go as 2048, 2048 and 904.
  const bool banded = rows > band_rows;
  for (std::uint32_t done = 0; done < rows;) {
    const std::uint32_t n = std::min(band_rows, rows - done);
    WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    destination.texture = texture.get();
    destination.mipLevel = 0;
    destination.origin = {0, first_row + done, 0};
    destination.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    layout.offset = 0;
    layout.bytesPerRow = static_cast<std::uint32_t>(row_bytes);
    layout.rowsPerImage = n;
    WGPUExtent3D extent{texture.width(), n, 1};
    // Callers pass exactly rows times row_bytes bytes, and each band takes the next slice from the
    // front.
    const auto band = data.subspan(done * row_bytes, n * row_bytes);
    wgpuQueueWriteTexture(queue_.get(), &destination, band.data(), band.size(), &layout, &extent);
    done += n;
    if (banded) {
      check_errors();
      // An empty submission followed by a waiting poll retires this band's staged copy before the
      // next band is staged.
      wgpuQueueSubmit(queue_.get(), 0, nullptr);
      wgpuDevicePoll(device_.get(), true, nullptr);
    }
  }
}

Texture GpuContext::create_texture_with_leading_texels(std::string_view label,
                                                      std::uint32_t width, std::uint32_t height,
                                                      WGPUTextureFormat format,
                                                      WGPUTextureUsage usage,
                                                      std::span<const std::byte> texels) const {
  const std::uint32_t bytes_per_texel = texel_size(format);
  if (bytes_per_texel == 0) {
    fault("Texture " + quoted(label) + " has a format that cannot be uploaded");
  }
  const std::uint64_t row_bytes = std::uint64_t{width} * bytes_per_texel;
  const std::uint64_t expected = row_bytes * height;
  // Accepts any whole number of texels up to the full size. A texture 4 texels wide with 4-byte
  // texels and 3 rows takes 0 to 48 bytes in steps of 4.
  if (texels.size() > expected || texels.size() % bytes_per_texel != 0) {
    fault("Texture " + quoted(label) + " of " + std::to_string(width) + " x " +
          std::to_string(height) + " texels cannot hold " + std::to_string(texels.size()) +
          " bytes");
  }
  // A complete column takes the ordinary path.
  if (texels.size() == expected) {
    return create_texture_with_data(label, width, height, format, usage, texels);
  }
  Texture texture = create_texture(label, width, height, format, usage | WGPUTextureUsage_CopyDst);
  // With 20 of those 48 bytes, one full 16-byte row is written first.
  const auto full_rows = static_cast<std::uint32_t>(texels.size() / row_bytes);
  if (full_rows > 0) write_texture_rows(texture, 0, full_rows, texels.first(full_rows * row_bytes));
  // The rest: the partial row (or an empty column's one row) and any rows after it, as zeros
  // where the column has ended, as a fresh texture would read.
  const std::uint32_t rest_rows = height - full_rows;
  // The remaining 2 rows become 32 zero bytes, with the 4 leftover bytes copied to the front, and
  // are written as rows 1 and 2.
  std::vector<std::byte> rest(rest_rows * row_bytes, std::byte{0});
  const auto tail = texels.subspan(full_rows * row_bytes);
  std::copy(tail.begin(), tail.end(), rest.begin());
  write_texture_rows(texture, full_rows, rest_rows, rest);
  check_errors();
  return texture;
}

Sampler GpuContext::create_sampler(std::string_view label, WGPUFilterMode filter,
                                   WGPUAddressMode address) const {
  const DriverCall in_driver;
  WGPUSamplerDescriptor descriptor = WGPU_SAMPLER_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  descriptor.addressModeU = address;
  descriptor.addressModeV = address;
  descriptor.addressModeW = address;
  descriptor.magFilter = filter;
  descriptor.minFilter = filter;
  // Textures made here have one mip level, so the mipmap filter only needs to be a valid value.
  descriptor.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  Sampler sampler(wgpuDeviceCreateSampler(device_.get(), &descriptor));
  check_errors();
  return sampler;
}

ShaderModule GpuContext::create_shader_module(std::string_view label, std::string_view wgsl) const {
  const DriverCall in_driver;
  // Headroom is checked only when a module is actually made; a cache hit reuses a kept module.
  auto make = [&] {
    ensure_headroom();
    WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
    source.code = WGPUStringView{wgsl.data(), wgsl.size()};
    WGPUShaderModuleDescriptor descriptor = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    descriptor.nextInChain = &source.chain;
    descriptor.label = to_string_view(label);
    ShaderModule module(wgpuDeviceCreateShaderModule(device_.get(), &descriptor));
    check_errors();
    return module;
  };
  // Without a cache, every call compiles.
  if (!cache_) return make();
  // The key is the source text alone, so the same WGSL under another label returns the module made
  // first, which carries the first label.
  return cache_->get_or_make(cache_->modules, std::string(wgsl), &cache_->counts.shader_modules,
                             make);
}

BindGroupLayout GpuContext::create_bind_group_layout(
    std::string_view label, const std::vector<WGPUBindGroupLayoutEntry>& entries) const {
  const DriverCall in_driver;
  // Checked here so that a layer with too many columns gets a message naming the limit
  // instead of the device's validation report.
  struct StageCount {
    WGPUShaderStage stage;
    const char* name;
    std::uint32_t uniform = 0, storage = 0, textures = 0, samplers = 0;
  };
  StageCount stages[] = {{WGPUShaderStage_Vertex, "vertex"},
                         {WGPUShaderStage_Fragment, "fragment"},
                         {WGPUShaderStage_Compute, "compute"}};
  const DeviceLimits& lim = limits();
  // An entry visible to two stages counts in both. A uniform buffer seen by the vertex and
  // fragment stages adds one to each stage's uniform count.
  for (const auto& entry : entries) {
    // Bindings are numbered from 0, so the limit is exclusive: with a limit of 1000, binding 999
    // is the highest allowed.
    if (entry.binding >= lim.max_bindings_per_bind_group) {
      fault("Bind group layout " + quoted(label) + " uses binding " +
            std::to_string(entry.binding) + "; the device allows bindings below " +
            std::to_string(lim.max_bindings_per_bind_group));
    }
    for (auto& s : stages) {
      if ((entry.visibility & s.stage) == 0) continue;
      if (entry.buffer.type == WGPUBufferBindingType_Uniform) ++s.uniform;
      if (entry.buffer.type == WGPUBufferBindingType_Storage ||
          entry.buffer.type == WGPUBufferBindingType_ReadOnlyStorage) {
        ++s.storage;
      }
      // Both BindingNotUsed and Undefined mean the entry binds no texture; any other sample type
      // counts as one.
      if (entry.texture.sampleType != WGPUTextureSampleType_BindingNotUsed &&
          entry.texture.sampleType != WGPUTextureSampleType_Undefined) {
        ++s.textures;
      }
      if (entry.sampler.type != WGPUSamplerBindingType_BindingNotUsed &&
          entry.sampler.type != WGPUSamplerBindingType_Undefined) {
        ++s.samplers;
      }
    }
  }
  auto check = [&](const StageCount& s, std::uint32_t count, std::uint32_t max,
                   const char* what) {
    if (count > max) {
      fault("Bind group layout " + quoted(label) + " needs " + std::to_string(count) + " " +
            what + " in the " + s.name + " stage; the device allows " + std::to_string(max));
    }
  };
  // The first stage and kind found over its limit ends the request, checked in the order vertex,
  // fragment, compute.
  for (const auto& s : stages) {
    check(s, s.uniform, lim.max_uniform_buffers_per_shader_stage, "uniform buffers");
    check(s, s.storage, lim.max_storage_buffers_per_shader_stage, "storage buffers");
    check(s, s.textures, lim.max_sampled_textures_per_shader_stage, "sampled textures");
    check(s, s.samplers, lim.max_samplers_per_shader_stage, "samplers");
  }

  auto make = [&] {
    WGPUBindGroupLayoutDescriptor descriptor = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    descriptor.label = to_string_view(label);
    descriptor.entryCount = entries.size();
    descriptor.entries = entries.data();
    BindGroupLayout layout(wgpuDeviceCreateBindGroupLayout(device_.get(), &descriptor));
    check_errors();
    return layout;
  };
  // The key covers every entry field the layout depends on except the label, so a later match
  // receives the layout made first, with its label.
  Key key;
  for (const auto& e : entries) {
    if (e.nextInChain != nullptr || e.buffer.nextInChain != nullptr ||
        e.sampler.nextInChain != nullptr || e.texture.nextInChain != nullptr ||
        e.storageTexture.nextInChain != nullptr || !cache_) {
      return make();  // extensions the key does not describe
    }
    // visibility is widened to 64 bits so its bytes in the key have a fixed width.
    key.add(e.binding)
        .add(static_cast<std::uint64_t>(e.visibility))
        .add(e.buffer.type)
        .add(e.buffer.hasDynamicOffset)
        .add(e.buffer.minBindingSize)
        .add(e.sampler.type)
        .add(e.texture.sampleType)
        .add(e.texture.viewDimension)
        .add(e.texture.multisampled)
        .add(e.storageTexture.access)
        .add(e.storageTexture.format)
        .add(e.storageTexture.viewDimension);
  }
  return cache_->get_or_make(cache_->bind_group_layouts, std::move(key).take(), nullptr, make);
}

BindGroup GpuContext::create_bind_group(std::string_view label, const BindGroupLayout& layout,
                                        const std::vector<WGPUBindGroupEntry>& entries) const {
  const DriverCall in_driver;
  WGPUBindGroupDescriptor descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  descriptor.layout = layout.get();
  descriptor.entryCount = entries.size();
  descriptor.entries = entries.data();
  // Bind groups are never kept: each call makes a new one.
  BindGroup group(wgpuDeviceCreateBindGroup(device_.get(), &descriptor));
  check_errors();
  return group;
}

PipelineLayout GpuContext::create_pipeline_layout(
    std::string_view label, const std::vector<const BindGroupLayout*>& layouts) const {
  const DriverCall in_driver;
  // More layouts than the device's bind group limit fault here with the limit in the message, for
  // example 5 layouts against a limit of 4.
  if (layouts.size() > limits().max_bind_groups) {
    fault("Pipeline layout " + quoted(label) + " needs " + std::to_string(layouts.size()) +
          " bind groups; the device allows " + std::to_string(limits().max_bind_groups));
  }
  std::vector<WGPUBindGroupLayout> raw;
  raw.reserve(layouts.size());
  // A null pointer in the list stays a null slot in the descriptor.
  for (const auto* layout : layouts) raw.push_back(layout != nullptr ? layout->get() : nullptr);
  auto make = [&] {
    WGPUPipelineLayoutDescriptor descriptor = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    descriptor.label = to_string_view(label);
    descriptor.bindGroupLayoutCount = raw.size();
    descriptor.bindGroupLayouts = raw.data();
    PipelineLayout layout(wgpuDeviceCreatePipelineLayout(device_.get(), &descriptor));
    check_errors();
    return layout;
  };
  Key key;
  for (WGPUBindGroupLayout layout : raw) {
    // A layout the cache does not keep, such as one from bind_group_layout_of, makes the pipeline
    // layout fresh, since its address could later name a different object.
    if (!cache_ || !cache_->is_kept(layout)) return make();
    // Keyed by the layouts' addresses in order, so the same layouts in a different order give a
    // different key.
    key.add(static_cast<const void*>(layout));
  }
  return cache_->get_or_make(cache_->pipeline_layouts, std::move(key).take(), nullptr, make);
}

RenderPipeline GpuContext::create_render_pipeline(const RenderPipelineOptions& options) const {
  // Held before the object cache is: a thread never waits for a fork while holding the cache.
  const DriverCall in_driver;
  // Both a null pointer and an empty module end the request before anything is keyed.
  if (options.module == nullptr || !*options.module) {
    fault("Render pipeline " + quoted(options.label) + " has no shader module");
  }
  auto make = [&] { return make_render_pipeline(options); };
  // The pipeline is made uncached when the module or a given layout is not kept. A null layout is
  // allowed and is keyed as a null address.
  if (!cache_ || !cache_->is_kept(options.module->get()) ||
      (options.layout != nullptr && !cache_->is_kept(options.layout->get()))) {
    return make();
  }
  Key key;
  // The label is left out of the key, so a later match receives the first pipeline, with that
  // pipeline's label.
  key.add(static_cast<const void*>(options.module->get()))
      .add(options.vertex_entry)
      .add(options.fragment_entry)
      .add(static_cast<const void*>(options.layout != nullptr ? options.layout->get() : nullptr))
      .add(options.topology)
      .add(options.blend)
      .add(options.vertex_buffers.size());
  // Counts precede lists, as with strings, so the boundaries between buffers and between their
  // attributes stay unambiguous in the key.
  for (const auto& buffer : options.vertex_buffers) {
    if (buffer.nextInChain != nullptr) return make();
    key.add(buffer.stepMode).add(buffer.arrayStride).add(buffer.attributeCount);
    for (std::size_t i = 0; i < buffer.attributeCount; ++i) {
      const auto& a = buffer.attributes[i];
      if (a.nextInChain != nullptr) return make();
      key.add(a.format).add(a.offset).add(a.shaderLocation);
    }
  }
  return cache_->get_or_make(cache_->render_pipelines, std::move(key).take(),
                             &cache_->counts.render_pipelines, make);
}

RenderPipeline GpuContext::make_render_pipeline(const RenderPipelineOptions& options) const {
  const DriverCall in_driver;
  // Headroom is checked only here, so cache hits skip it.
  ensure_headroom();
  WGPUBlendState layer_blend;
  // Color is blended as src·srcAlpha + dst·(1 − srcAlpha) and alpha as src + dst·(1 − srcAlpha).
  // Red at alpha 0.5 over opaque blue gives color (0.5, 0, 0.5) with alpha 1.
  layer_blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha,
                       WGPUBlendFactor_OneMinusSrcAlpha};
  layer_blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_One,
                       WGPUBlendFactor_OneMinusSrcAlpha};
  WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
  target.format = kTargetFormat;
  // Any other blend value writes the fragment's color unchanged.
  target.blend = options.blend == Blend::kLayer ? &layer_blend : nullptr;
  target.writeMask = WGPUColorWriteMask_All;

  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = options.module->get();
  fragment.entryPoint = to_string_view(options.fragment_entry);
  // One color target in kTargetFormat, and no depth or stencil attachment.
  fragment.targetCount = 1;
  fragment.targets = &target;

  WGPURenderPipelineDescriptor descriptor = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(options.label);
  descriptor.layout = options.layout != nullptr ? options.layout->get() : nullptr;
  descriptor.vertex.module = options.module->get();
  descriptor.vertex.entryPoint = to_string_view(options.vertex_entry);
  descriptor.vertex.bufferCount = options.vertex_buffers.size();
  descriptor.vertex.buffers = options.vertex_buffers.data();
  descriptor.primitive.topology = options.topology;
  descriptor.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
  descriptor.primitive.frontFace = WGPUFrontFace_CCW;
  // Nothing is culled, so winding order never drops a triangle.
  descriptor.primitive.cullMode = WGPUCullMode_None;
  descriptor.depthStencil = nullptr;
  descriptor.multisample.count = 1;
  // One sample, with every sample bit enabled.
  descriptor.multisample.mask = ~0u;
  descriptor.multisample.alphaToCoverageEnabled = false;
  descriptor.fragment = &fragment;
  RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(device_.get(), &descriptor));
  check_errors();
  return pipeline;
}

ComputePipeline GpuContext::create_compute_pipeline(std::string_view label,
                                                    const ShaderModule& module,
                                                    std::string_view entry_point,
                                                    const PipelineLayout* layout) const {
  const DriverCall in_driver;
  auto make = [&] {
    ensure_headroom();
    WGPUComputePipelineDescriptor descriptor = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    descriptor.label = to_string_view(label);
    descriptor.layout = layout != nullptr ? layout->get() : nullptr;
    descriptor.compute.module = module.get();
    descriptor.compute.entryPoint = to_string_view(entry_point);
    ComputePipeline pipeline(wgpuDeviceCreateComputePipeline(device_.get(), &descriptor));
    check_errors();
    return pipeline;
  };
  // A null module, a module the cache does not keep, or a given layout that is not kept all make
  // the pipeline fresh.
  if (!cache_ || !module || !cache_->is_kept(module.get()) ||
      (layout != nullptr && !cache_->is_kept(layout->get()))) {
    return make();
  }
  Key key;
  // The key is the module address, the entry point and the layout address; the label is not part
  // of it.
  key.add(static_cast<const void*>(module.get()))
      .add(entry_point)
      .add(static_cast<const void*>(layout != nullptr ? layout->get() : nullptr));
  return cache_->get_or_make(cache_->compute_pipelines, std::move(key).take(),
                             &cache_->counts.compute_pipelines, make);
}

BindGroupLayout GpuContext::bind_group_layout_of(const RenderPipeline& pipeline,
                                                 std::uint32_t index) const {
  const DriverCall in_driver;
  // The returned layout is not registered as kept, so pipeline layouts built from it are made
  // fresh every time.
  BindGroupLayout layout(wgpuRenderPipelineGetBindGroupLayout(pipeline.get(), index));
  check_errors();
  return layout;
}

BindGroupLayout GpuContext::bind_group_layout_of(const ComputePipeline& pipeline,
                                                 std::uint32_t index) const {
  const DriverCall in_driver;
  BindGroupLayout layout(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), index));
  check_errors();
  return layout;
}

CommandEncoder GpuContext::create_command_encoder(std::string_view label) const {
  const DriverCall in_driver;
  WGPUCommandEncoderDescriptor descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  descriptor.label = to_string_view(label);
  // No error check here: encoding errors surface in submit_numbered, which checks after finishing
  // the encoder.
  return CommandEncoder(wgpuDeviceCreateCommandEncoder(device_.get(), &descriptor));
}

// Discards the submission index.
void GpuContext::submit(CommandEncoder encoder) const { submit_numbered(std::move(encoder)); }

std::uint64_t GpuContext::submit_numbered(CommandEncoder encoder) const {
  const DriverCall in_driver;
  // An error from earlier work ends the request before anything is finished or submitted.
  check_errors();
  ensure_headroom();
  CommandBuffer commands = encoder.finish();
  // Submitting an invalid command buffer aborts the process in this implementation; the
  // reasons it is invalid were reported to the error handler while finishing.
  check_errors();
  WGPUCommandBuffer raw = commands.get();
  const WGPUSubmissionIndex index = wgpuQueueSubmitForIndex(queue_.get(), 1, &raw);
  check_errors();
  // Passing this index to wait_for waits for this submission only.
  return index;
}

void GpuContext::wait_idle() const {
  const DriverCall in_driver;
  // A null submission index waits for all submitted work.
  wgpuDevicePoll(device_.get(), true, nullptr);
  check_errors();
}

void GpuContext::wait_for(std::uint64_t index) const {
  const DriverCall in_driver;
  const WGPUSubmissionIndex submission = index;
  wgpuDevicePoll(device_.get(), true, &submission);
  check_errors();
}

void GpuContext::read_mapped(
    const Buffer& buffer, std::uint64_t offset, std::uint64_t size,
    std::string_view map_failure_message,
    const std::function<void(std::span<const std::uint8_t>)>& consume) const {
  const DriverCall in_driver;
  // WebGPU's mapping rules apply: the buffer needs MapRead, the offset must be a multiple of 8 and
  // the size a multiple of 4, so offset 4 fails. The offset is compared before the subtraction so
  // that the range test cannot wrap.
  if (!buffer || (buffer.usage() & WGPUBufferUsage_MapRead) == 0 || offset % 8 != 0 ||
      size % 4 != 0 || offset > buffer.size() || size > buffer.size() - offset) {
    fault("Invalid read of " + std::to_string(size) + " bytes at offset " +
          std::to_string(offset) + " from a buffer of " + std::to_string(buffer.size()) +
          " bytes");
  }
  // An error recorded earlier ends the request with its own message rather than as a failed map.
  check_errors();
  if (size == 0) {
    // An empty read maps nothing, and consume sees an empty span.
    consume({});
    return;
  }
  // The state is shared with the callback so that an answer arriving after we gave up
  // writes into live memory; the callback frees its own reference.
  auto state = std::make_shared<MapState>();
  WGPUBufferMapCallbackInfo callback = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1,
                         void*) {
    auto* box = static_cast<std::shared_ptr<MapState>*>(userdata1);
    (*box)->status = status;
    try {
      (*box)->message = to_string(message);
    } catch (...) {
    }
    (*box)->done.store(true);
    delete box;
  };
  callback.userdata1 = new std::shared_ptr<MapState>(state);
  wgpuBufferMapAsync(buffer.get(), WGPUMapMode_Read, static_cast<std::size_t>(offset),
                     static_cast<std::size_t>(size), callback);
  // Each poll waits for the queue to drain; the mapping is answered by the poll after the
  // last submission that uses the buffer.
  for (int polls = 0; !state->done.load(); ++polls) {
    // After 1000 polls the read ends with the caller's message; the shared state stays alive for a
    // later answer.
    if (polls == 1000) fault(std::string(map_failure_message));
    wgpuDevicePoll(device_.get(), true, nullptr);
  }
  check_errors();
  // A map that finished with any status other than success also ends the request with the caller's
  // message.
  if (state->status != WGPUMapAsyncStatus_Success) fault(std::string(map_failure_message));

  // Unmaps on every exit after a successful map, including when consume throws; a failed map never
  // reaches this point.
  struct Unmap {
    WGPUBuffer buffer;
    ~Unmap() { wgpuBufferUnmap(buffer); }
  } unmap{buffer.get()};
  const void* mapped = wgpuBufferGetConstMappedRange(buffer.get(), static_cast<std::size_t>(offset),
                                                     static_cast<std::size_t>(size));
  if (mapped == nullptr) {
    unwrap_failed("the mapped range of the buffer is not available");
  }
  // The span is valid only inside consume, because the buffer is unmapped as soon as consume
  // returns.
  consume(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped),
                                        static_cast<std::size_t>(size)));
}

std::vector<std::uint8_t> GpuContext::read_buffer(const Buffer& buffer, std::uint64_t offset,
                                                  std::uint64_t size,
                                                  std::string_view map_failure_message) const {
  std::vector<std::uint8_t> bytes;
  // The bytes are copied out because the mapped range goes away when read_mapped returns.
  read_mapped(buffer, offset, size, map_failure_message,
              [&](std::span<const std::uint8_t> mapped) {
                bytes.assign(mapped.begin(), mapped.end());
              });
  check_errors();
  return bytes;
}

namespace {

// The driver library named by one Vulkan driver manifest, resolved as the loader resolves it:
// a bare file name goes through the library search path, a relative path is relative to the
// manifest's folder.
std::optional<std::string> manifest_library(const std::filesystem::path& manifest) {
  // A manifest that cannot be opened is skipped.
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const auto root = json::Value::parse(text.str());
    const auto* icd = root.find("ICD");
    const auto* path = icd != nullptr ? icd->find("library_path") : nullptr;
    if (path == nullptr || !path->is_string()) return std::nullopt;
    std::string library = path->as_string();
    // A bare name such as libdriver.so, or an absolute path, is returned as written; lib/driver.so
    // in /etc/vulkan/icd.d becomes /etc/vulkan/icd.d/lib/driver.so.
    if (library.find('/') == std::string::npos || library.front() == '/') return library;
    return (manifest.parent_path() / library).string();
  } catch (...) {
    return std::nullopt;  // a broken manifest is the loader's to report, not ours
  }
}

std::vector<std::filesystem::path> driver_manifests() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  auto add_file_list = [&](const char* list) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto item = rest.substr(0, colon);
      // Empty items, from doubled or trailing colons, are skipped.
      if (!item.empty()) files.emplace_back(std::string(item));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  };
  // VK_DRIVER_FILES takes precedence over VK_ICD_FILENAMES. The first one that is set and
  // non-empty is used alone, without searching any folder.
  for (const char* variable : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
    if (const char* list = std::getenv(variable); list != nullptr && *list != '\0') {
      add_file_list(list);
      return files;
    }
  }
  std::vector<std::string> folders;
  auto add_roots = [&](const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string_view rest(value != nullptr && *value != '\0' ? value : fallback);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto item = rest.substr(0, colon);
      if (!item.empty()) folders.push_back(std::string(item) + "/vulkan/icd.d");
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  };
  // The search order is each XDG config folder, then /etc/vulkan/icd.d, then each XDG data folder.
  // With both variables unset, that is /etc/xdg/vulkan/icd.d, /etc/vulkan/icd.d,
  // /usr/local/share/vulkan/icd.d and /usr/share/vulkan/icd.d.
  add_roots("XDG_CONFIG_DIRS", "/etc/xdg");
  folders.push_back("/etc/vulkan/icd.d");
  add_roots("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (const auto& folder : folders) {
    // A missing folder gives an empty range through the error_code instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      // Every .json file is taken; manifest_library drops those it cannot read or parse.
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
  }
  return files;
}

// Every instance loads the Vulkan loader and each installed driver, and releasing the instance
// unloads them again; reloading and relocating them (the software driver carries LLVM) is most
// of the cost of opening a device. Holding one reference to each for the life of the process
// keeps later instances from paying it. Instances themselves stay per request.
void keep_vulkan_libraries_loaded() {
  // Runs once per process, whatever thread opens the first context.
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NODELETE keeps each library mapped even after the instance's own unload, and the
    // handles are never stored or closed.
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
    // Without the loader, no driver is preloaded.
    if (dlopen("libvulkan.so.1", kFlags) == nullptr) return;
    for (const auto& manifest : driver_manifests()) {
      if (auto library = manifest_library(manifest)) dlopen(library->c_str(), kFlags);
    }
  });
}

// The first adapter of an instance with the given back ends (nullptr: every back end the
// implementation offers), with the instance it belongs to.
std::optional<std::pair<Instance, Adapter>> first_adapter(const WGPUInstanceBackend* backends) {
  const DriverCall in_driver;
  // The extras are chained only when back ends are given; otherwise the instance is created with
  // no descriptor and uses the implementation's defaults.
  WGPUInstanceExtras extras = {};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  WGPUInstanceDescriptor descriptor = WGPU_INSTANCE_DESCRIPTOR_INIT;
  if (backends != nullptr) {
    extras.backends = *backends;
    descriptor.nextInChain = &extras.chain;
  }
  Instance instance(wgpuCreateInstance(backends != nullptr ? &descriptor : nullptr));
  if (!instance) return std::nullopt;

  struct Outcome {
    std::atomic<bool> done{false};
    WGPUAdapter adapter = nullptr;
  };
  auto outcome = std::make_shared<Outcome>();
  WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  // No power preference, no fallback adapter and no surface: the implementation picks the adapter.
  options.powerPreference = WGPUPowerPreference_Undefined;
  options.forceFallbackAdapter = false;
  options.compatibleSurface = nullptr;
  WGPURequestAdapterCallbackInfo callback = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView,
                         void* userdata1, void*) {
    auto* box = static_cast<std::shared_ptr<Outcome>*>(userdata1);
    (*box)->adapter = status == WGPURequestAdapterStatus_Success ? adapter : nullptr;
    // An adapter handed over with a failing status is released here, since nothing else will own
    // it.
    if (status != WGPURequestAdapterStatus_Success && adapter != nullptr) {
      wgpuAdapterRelease(adapter);
    }
    (*box)->done.store(true);
    delete box;
  };
  callback.userdata1 = new std::shared_ptr<Outcome>(outcome);
  wgpuInstanceRequestAdapter(instance.get(), &options, callback);
  wait_for_instance(instance.get(), [&] { return outcome->done.load(); });
  // A timeout or a failed request gives no adapter, and the instance is released on return.
  if (!outcome->done.load() || outcome->adapter == nullptr) return std::nullopt;
  return std::pair<Instance, Adapter>(std::move(instance), Adapter(outcome->adapter));
}

// Mesa's implicit Vulkan layer that orders devices by the display's GPU connects to Wayland
// and X on every instance, and on a machine without a display that prints "error:
// XDG_RUNTIME_DIR is invalid ..." to stderr. Without a display (and without the user's own
// choice of device or of the layer) it has nothing to choose by, so it is switched off.
void quiet_headless_device_selection() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "MESA_VK_DEVICE_SELECT", "NODEVICE_SELECT"}) {
      // If any of these is set, there is a display or an explicit choice, and the environment is
      // left alone.
      if (std::getenv(name) != nullptr) return;
    }
    // An overwrite flag of 0 keeps any existing value. open_context calls this before creating its
    // first instance, so the layer sees the setting.
    setenv("NODEVICE_SELECT", "1", 0);
  });
}

}  // namespace

std::optional<GpuContext> open_context() {
  const DriverCall in_driver;
  quiet_headless_device_selection();
  // The implementation lists Vulkan adapters before OpenGL ES ones, so a Vulkan-only instance
  // finds the same first adapter at a third of the cost of starting every back end; only when
  // it finds none is the default instance (every back end) asked.
  keep_vulkan_libraries_loaded();
  const WGPUInstanceBackend vulkan = WGPUInstanceBackend_Vulkan;
  auto found = first_adapter(&vulkan);
  if (!found) found = first_adapter(nullptr);
  // With no adapter on any back end, the caller gets no context.
  if (!found) return std::nullopt;
  auto& [instance, adapter] = *found;

  // Device::request can wait up to 60 seconds, and a timeout or refusal gives no context.
  auto device = Device::request(instance.get(), adapter.get());
  if (!device) return std::nullopt;
  // The queue is fetched from the device and owned by the context alongside it.
  Queue queue(wgpuDeviceGetQueue(device->get()));
  // The adapter and instance are released here; the device keeps alive what it needs.
  return GpuContext(std::move(*device), std::move(queue));
}

}  // namespace orvel_core::gpu
