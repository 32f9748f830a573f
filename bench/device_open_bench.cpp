// An empty 400x300 raster request against the bare cost of a WebGPU device: a loop of instance,
// adapter and device creation and release straight through wgpu-native, as the engine asks for
// them (Vulkan back end). The bare loop runs first, before the engine has opened anything, so it
// pays what a process pays without the engine's help.
#include <webgpu.h>
#include <wgpu.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "params.hpp"
#include "render.hpp"
#include "runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 20;

struct Flag {
  std::atomic<bool> done{false};
  void* value = nullptr;
};

void bare_device_cycle() {
  WGPUInstanceExtras extras = {};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = WGPUInstanceBackend_Vulkan;
  WGPUInstanceDescriptor descriptor = WGPU_INSTANCE_DESCRIPTOR_INIT;
  descriptor.nextInChain = &extras.chain;
  WGPUInstance instance = wgpuCreateInstance(&descriptor);

  Flag adapter_flag;
  WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  WGPURequestAdapterCallbackInfo adapter_cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  adapter_cb.callback = [](WGPURequestAdapterStatus, WGPUAdapter adapter, WGPUStringView,
                           void* flag, void*) {
    static_cast<Flag*>(flag)->value = adapter;
    static_cast<Flag*>(flag)->done = true;
  };
  adapter_cb.userdata1 = &adapter_flag;
  wgpuInstanceRequestAdapter(instance, &options, adapter_cb);
  while (!adapter_flag.done) wgpuInstanceProcessEvents(instance);
  auto adapter = static_cast<WGPUAdapter>(adapter_flag.value);

  Flag device_flag;
  WGPUDeviceDescriptor device_descriptor = WGPU_DEVICE_DESCRIPTOR_INIT;
  WGPURequestDeviceCallbackInfo device_cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  device_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  device_cb.callback = [](WGPURequestDeviceStatus, WGPUDevice device, WGPUStringView, void* flag,
                          void*) {
    static_cast<Flag*>(flag)->value = device;
    static_cast<Flag*>(flag)->done = true;
  };
  device_cb.userdata1 = &device_flag;
  wgpuAdapterRequestDevice(adapter, &device_descriptor, device_cb);
  while (!device_flag.done) wgpuInstanceProcessEvents(instance);
  auto device = static_cast<WGPUDevice>(device_flag.value);
  WGPUQueue queue = wgpuDeviceGetQueue(device);

  wgpuQueueRelease(queue);
  wgpuDeviceRelease(device);
  wgpuAdapterRelease(adapter);
  wgpuInstanceRelease(instance);
}

template <typename F>
double median_ms(F&& once) {
  std::vector<double> times;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  using namespace orvel_core;
  bare_device_cycle();  // the first instance also pays one-off process costs
  const double bare = median_ms(bare_device_cycle);

  params::RenderParams request;
  request.width = 400;
  request.height = 300;
  const auto empty_request = [&] {
    auto out = runtime::block_on(render::render(request, std::nullopt));
    if (out.size() != 400u * 300u * 4u + 1u) std::abort();
  };
  empty_request();
  const double engine = median_ms(empty_request);

  std::printf(
      "empty 400x300 raster request %.2f ms, bare device loop %.2f ms, ratio request/bare %.2f "
      "(goal <= 1.3)\n",
      engine, bare, engine / bare);
  return 0;
}
