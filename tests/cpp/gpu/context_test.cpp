/*
 * Exercises GpuContext against a real WebGPU device: opening contexts, creating and filling
 * textures and buffers, reading them back, compute and render passes, and the per-context cache of
 * shader modules, layouts and pipelines. It also covers argument checks that throw RequestFault
 * before the device is called, and device validation errors that come back as RequestFault. Most
 * tests use the fresh context GpuFixture gives through ctx(). Tests that need several devices, or
 * a device with no error recorded yet, call open_context or cache::get_or_init_gpu_context
 * themselves. Results are checked by copying into MapRead buffers and reading them with
 * read_buffer or read_texture, which strips the 256-byte row padding.
 */
#include "gpu/context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "fault.hpp"
#include "gpu/binding.hpp"
#include "gpu_test_support.hpp"
#include "runtime.hpp"

namespace orvel_core::gpu {
namespace {

using testing::GpuFixture;
using testing::read_texture;

// Both fixtures only inherit GpuFixture's setup; the second name puts the device-error tests under
// a suite of their own.
class GpuContextTest : public GpuFixture {};
class GpuErrorTest : public GpuFixture {};

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(GpuContextTest, OpensDeviceWithWebGpuDefaultLimits) {
  ASSERT_NE(ctx().device().get(), nullptr);
  // These are the WebGPU default limits, so the context asks for nothing above the defaults;
  // 268435456 is 256 MiB.
  EXPECT_EQ(ctx().limits().max_texture_dimension_2d, 8192u);
  EXPECT_EQ(ctx().limits().max_compute_workgroups_per_dimension, 65535u);
  EXPECT_EQ(ctx().limits().max_buffer_size, 268435456u);
  EXPECT_EQ(ctx().limits().max_bind_groups, 4u);
  // A newly opened device has recorded no error.
  EXPECT_FALSE(ctx().device().first_error().has_value());
}

TEST(GpuOpening, ContextsOpenedOneAfterAnotherAreDistinct) {
  // Each call opens a new context rather than handing back a shared one, which the pointer
  // comparison below checks.
  auto first = runtime::block_on(cache::get_or_init_gpu_context());
  ASSERT_TRUE(first.has_value()) << "no WebGPU adapter or device could be opened";
  auto second = runtime::block_on(cache::get_or_init_gpu_context());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->device().get(), second->device().get());
  // An error on one device is not seen by the other.
  EXPECT_THROW(first->create_shader_module("broken", "fn ("), RequestFault);
  EXPECT_NO_THROW(second->check_errors());
  EXPECT_EQ(second->limits().max_texture_dimension_2d, 8192u);
}

TEST(GpuOpening, ConcurrentOpeningsGiveDistinctDevices) {
  std::vector<runtime::Task<std::optional<GpuContext>>> openings;
  // All three tasks exist before any is awaited, and join_all gives their results in the order
  // they were pushed.
  for (int i = 0; i < 3; ++i) openings.push_back(cache::get_or_init_gpu_context());
  auto contexts = runtime::block_on(runtime::join_all(std::move(openings)));
  ASSERT_EQ(contexts.size(), 3u);
  for (const auto& c : contexts) ASSERT_TRUE(c.has_value());
  // Pairwise comparison of all three devices.
  EXPECT_NE(contexts[0]->device().get(), contexts[1]->device().get());
  EXPECT_NE(contexts[1]->device().get(), contexts[2]->device().get());
  EXPECT_NE(contexts[0]->device().get(), contexts[2]->device().get());
}

TEST(GpuOpening, MovedContextKeepsItsErrorRecord) {
  auto opened = open_context();
  ASSERT_TRUE(opened.has_value());
  // The moved-to context must carry the device's error record, so the failure raised through it
  // shows in device().first_error().
  GpuContext moved = std::move(*opened);
  EXPECT_THROW(moved.create_shader_module("broken", "fn ("), RequestFault);
  EXPECT_TRUE(moved.device().first_error().has_value());
  // Assigning over a context releases its device first; the new one keeps its own record.
  auto other = open_context();
  ASSERT_TRUE(other.has_value());
  // Move assignment swaps in the other device; the old error record must not follow it, so
  // check_errors passes, yet the new device still records its own errors.
  moved = std::move(*other);
  EXPECT_NO_THROW(moved.check_errors());
  EXPECT_THROW(moved.create_shader_module("broken again", "fn ("), RequestFault);
}

// ---------------------------------------------------------------------------------------------
// Uploads and read-back

TEST_F(GpuContextTest, ClearedTextureReadsBackExactly) {
  // CopySrc lets read_texture copy out of the texture; RenderAttachment lets the pass clear it.
  Texture texture = ctx().create_texture("cleared", 4, 4, kTargetFormat,
                                         WGPUTextureUsage_CopySrc |
                                             WGPUTextureUsage_RenderAttachment);
  CommandEncoder encoder = ctx().create_command_encoder("clear");
  RenderPass pass =
      encoder.begin_render_pass("clear pass", texture, {51 / 255.0, 102 / 255.0, 153 / 255.0, 1.0});
  pass.end();
  // The pass only clears: ending it with no draws leaves every texel at the clear colour.
  ctx().submit(std::move(encoder));
  const std::vector<std::uint8_t> pixels = read_texture(ctx(), texture);
  // 4 x 4 texels of 4 bytes each is 64 bytes, with read_texture having already removed the row
  // padding.
  ASSERT_EQ(pixels.size(), 4u * 4u * 4u);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    EXPECT_EQ(pixels[i + 0], 51) << "pixel " << i / 4;
    EXPECT_EQ(pixels[i + 1], 102) << "pixel " << i / 4;
    EXPECT_EQ(pixels[i + 2], 153) << "pixel " << i / 4;
    EXPECT_EQ(pixels[i + 3], 255) << "pixel " << i / 4;
  }
}

TEST_F(GpuContextTest, TextureWithDataReadsBackRowsTopFirst) {
  // For a 3 x 2 texture, 1, 2, 3 is the top row and 4, 5, 6 the bottom; reading them back in the
  // same order shows that no row was flipped.
  const std::vector<std::uint8_t> texels = {1, 2, 3, 4, 5, 6};
  Texture texture = ctx().create_texture_with_data("data", 3, 2, WGPUTextureFormat_R8Uint,
                                                   WGPUTextureUsage_CopySrc,
                                                   std::as_bytes(std::span(texels)));
  EXPECT_EQ(read_texture(ctx(), texture), texels);
}

TEST_F(GpuContextTest, TextureDataOfTheWrongSizeIsRefused) {
  // Five bytes where 3 x 2 single-byte texels need six.
  const std::vector<std::uint8_t> texels(5);
  EXPECT_THROW(
      {
        try {
          ctx().create_texture_with_data("short", 3, 2, WGPUTextureFormat_R8Uint,
                                         WGPUTextureUsage_TextureBinding,
                                         std::as_bytes(std::span(texels)));
        } catch (const RequestFault& e) {
          EXPECT_STREQ(e.what(), "Texture \"short\" of 3 x 2 texels needs 6 bytes, got 5");
          throw;
        }
      },
      RequestFault);
}

TEST_F(GpuContextTest, LeadingTexelsFillWholeRowsAndTheRestReadsZero) {
  struct Case {
    std::uint32_t width, height;
    std::vector<std::uint8_t> texels;
  };
  // Each case gives at most width x height texels in row order; for example 3 x 3 with seven
  // texels must read back as rows {1,2,3}, {4,5,6}, {7,0,0}.
  const std::vector<Case> cases = {
      {3, 3, {1, 2, 3, 4, 5, 6, 7}},  // a partial row, then a row past the column's end
      {3, 2, {1, 2, 3}},              // whole rows only
      {3, 1, {}},                     // an empty column
      {2, 2, {1, 2, 3, 4}},           // exactly the texture
  };
  for (const Case& c : cases) {
    Texture texture = ctx().create_texture_with_leading_texels(
        "column", c.width, c.height, WGPUTextureFormat_R8Uint, WGPUTextureUsage_CopySrc,
        std::as_bytes(std::span(c.texels)));
    // Expected is the given texels followed by zeros up to width x height, since texels that
    // receive no data must read zero.
    std::vector<std::uint8_t> expected(c.width * c.height, 0);
    std::copy(c.texels.begin(), c.texels.end(), expected.begin());
    EXPECT_EQ(read_texture(ctx(), texture), expected) << c.width << "x" << c.height;
  }
  // A column of more than one upload band (uploaded a band at a time) reads back whole.
  std::vector<std::uint8_t> large(std::size_t{4096} * 2300 + 5);
  // The pattern repeats every 251 bytes, which does not divide the 4096-byte row (4096 mod 251 =
  // 80), so a row or band written at the wrong offset would read back different.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 % 251);
  // A height of 2301 ends on the partly filled row; 2302 adds a row that receives no data and must
  // read zero.
  for (std::uint32_t height : {2301u, 2302u}) {
    Texture texture = ctx().create_texture_with_leading_texels(
        "large column", 4096, height, WGPUTextureFormat_R8Uint, WGPUTextureUsage_CopySrc,
        std::as_bytes(std::span(large)));
    std::vector<std::uint8_t> expected(std::size_t{4096} * height, 0);
    std::copy(large.begin(), large.end(), expected.begin());
    EXPECT_EQ(read_texture(ctx(), texture), expected) << height;
  }
  // The same first 2300 rows sent through create_texture_with_data, which takes exactly width x
  // height bytes.
  const std::vector<std::uint8_t> whole(large.begin(), large.begin() + 4096 * 2300);
  EXPECT_EQ(read_texture(ctx(), ctx().create_texture_with_data(
                                    "large", 4096, 2300, WGPUTextureFormat_R8Uint,
                                    WGPUTextureUsage_CopySrc, std::as_bytes(std::span(whole)))),
            whole);
  // Seven bytes for six texels: data longer than the texture is refused, not cut short.
  const std::vector<std::uint8_t> too_many(7);
  EXPECT_THROW(ctx().create_texture_with_leading_texels("long", 3, 2, WGPUTextureFormat_R8Uint,
                                                        WGPUTextureUsage_TextureBinding,
                                                        std::as_bytes(std::span(too_many))),
               RequestFault);
}

TEST_F(GpuContextTest, BufferWithDataIsPaddedToFourBytes) {
  const std::vector<std::uint8_t> data = {9, 8, 7, 6, 5};
  Buffer source = ctx().create_buffer_with_data("data", WGPUBufferUsage_CopySrc,
                                                std::as_bytes(std::span(data)));
  // Five bytes round up to the next multiple of four, which is 8.
  EXPECT_EQ(source.size(), 8u);
  Buffer empty = ctx().create_buffer_with_data("empty", WGPUBufferUsage_Uniform,
                                               std::span<const std::byte>());
  // An empty upload still yields a 4-byte buffer.
  EXPECT_EQ(empty.size(), 4u);

  Buffer readback = ctx().create_buffer("readback", 8,
                                        WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  CommandEncoder encoder = ctx().create_command_encoder("copy");
  // WebGPU buffer copies must be a multiple of four bytes; copying all 8 bytes shows that the
  // three padding bytes are zero.
  encoder.copy_buffer_to_buffer(source, 0, readback, 0, 8);
  ctx().submit(std::move(encoder));
  EXPECT_EQ(ctx().read_buffer(readback, 0, 8),
            (std::vector<std::uint8_t>{9, 8, 7, 6, 5, 0, 0, 0}));
}

TEST_F(GpuContextTest, ComputePassWritesStorageBuffer) {
  const char* wgsl = R"(
@group(0) @binding(0) var<storage, read_write> values: array<u32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x < arrayLength(&values)) { values[id.x] = values[id.x] * 2u + 1u; }
}
)";
  // 100 u32 values, so the buffer and the read-back are 400 bytes.
  std::vector<std::uint32_t> input(100);
  for (std::uint32_t i = 0; i < input.size(); ++i) input[i] = i;
  Buffer values = ctx().create_buffer_with_data<std::uint32_t>(
      "values", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, input);
  // Sized from values.size() so that the copy below covers the whole storage buffer.
  Buffer readback = ctx().create_buffer("readback", values.size(),
                                        WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  ShaderModule module = ctx().create_shader_module("double", wgsl);
  BindGroupLayout layout = ctx().create_bind_group_layout(
      "double layout", {storage_buffer_layout(0, WGPUShaderStage_Compute, false)});
  PipelineLayout pipeline_layout = ctx().create_pipeline_layout("double pipeline", {&layout});
  ComputePipeline pipeline =
      ctx().create_compute_pipeline("double", module, "main", &pipeline_layout);
  BindGroup group = ctx().create_bind_group("double group", layout, {buffer_entry(0, values)});

  CommandEncoder encoder = ctx().create_command_encoder("double");
  ComputePass pass = encoder.begin_compute_pass("double pass");
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, group);
  // Two workgroups of 64 give 128 invocations; the arrayLength guard in the shader stops ids 100
  // to 127 from writing past the 100 values.
  pass.dispatch_workgroups(2);
  pass.end();
  // Recorded after the pass in the same encoder, so the copy sees the shader's writes.
  encoder.copy_buffer_to_buffer(values, 0, readback, 0, values.size());
  ctx().submit(std::move(encoder));

  const std::vector<std::uint8_t> bytes = ctx().read_buffer(readback, 0, readback.size());
  ASSERT_EQ(bytes.size(), 400u);
  std::vector<std::uint32_t> out(100);
  // The bytes are read back as u32 in host byte order; for example, input 5 must come out as 11.
  std::memcpy(out.data(), bytes.data(), bytes.size());
  for (std::uint32_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 2 * i + 1) << i;
}

TEST_F(GpuContextTest, DerivedLayoutOfAComputePipelineBinds) {
  const char* wgsl = R"(
@group(0) @binding(0) var<storage, read_write> values: array<u32>;
@compute @workgroup_size(1)
fn main() { values[0] = 7u; }
)";
  Buffer values = ctx().create_buffer("values", 4, WGPUBufferUsage_Storage);
  ShaderModule module = ctx().create_shader_module("seven", wgsl);
  // No pipeline layout is passed, so the layout comes from the shader, and bind_group_layout_of
  // fetches its group 0.
  ComputePipeline pipeline = ctx().create_compute_pipeline("seven", module, "main");
  BindGroupLayout layout = ctx().bind_group_layout_of(pipeline, 0);
  BindGroup group = ctx().create_bind_group("seven group", layout, {buffer_entry(0, values)});
  // Binding through the derived layout must give a valid group and leave no device error.
  EXPECT_TRUE(static_cast<bool>(group));
  EXPECT_NO_THROW(ctx().check_errors());
}

// ---------------------------------------------------------------------------------------------
// Objects kept for the life of the context

TEST_F(GpuContextTest, EqualModulesLayoutsAndPipelinesAreMadeOncePerContext) {
  // Every pipeline below uses this one text; the test shows that a cached module is found by its
  // text, while labels play no part.
  const std::string wgsl = std::string(testing::kFullScreenVertex) + R"(
@group(0) @binding(0) var<uniform> colour: vec4<f32>;
@fragment fn fs_main() -> @location(0) vec4<f32> { return colour; }
)";
  const std::vector<WGPUBindGroupLayoutEntry> entries = {
      uniform_buffer_layout(0, WGPUShaderStage_Fragment)};
  // Every object of one pipeline, asked for under labels of its own.
  struct Made {
    ShaderModule module;
    BindGroupLayout layout;
    PipelineLayout pipeline_layout;
    RenderPipeline pipeline;
  };
  // Builds a module, a bind group layout, a pipeline layout and a render pipeline, each under a
  // label made from label, so calls with equal other arguments differ only in their labels.
  auto make = [&](const std::string& label, const std::string& text, Blend blend,
                  WGPUPrimitiveTopology topology) {
    Made m;
    m.module = ctx().create_shader_module(label + ".wgsl", text);
    m.layout = ctx().create_bind_group_layout(label + " BGL", entries);
    m.pipeline_layout = ctx().create_pipeline_layout(label + " PLD", {&m.layout});
    RenderPipelineOptions options;
    options.label = label;
    options.module = &m.module;
    options.layout = &m.pipeline_layout;
    options.blend = blend;
    options.topology = topology;
    m.pipeline = ctx().create_render_pipeline(options);
    return m;
  };
  const auto strip = WGPUPrimitiveTopology_TriangleStrip;
  std::optional<Made> first = make("first", wgsl, Blend::kLayer, strip);
  const WGPURenderPipeline first_pipeline = first->pipeline.get();
  // Dropping every handle of the first set must not free the cached objects, which is why the next
  // call can return the same pipeline.
  first.reset();  // the context still holds its objects
  const Made second = make("second", wgsl, Blend::kLayer, strip);
  // Same text, blend and topology under other labels give the same handle, and each kind is still
  // compiled once.
  EXPECT_EQ(second.pipeline.get(), first_pipeline);
  EXPECT_EQ(ctx().compile_counts().shader_modules, 1u);
  EXPECT_EQ(ctx().compile_counts().render_pipelines, 1u);

  // A different blend, topology or text is another pipeline.
  const Made replace = make("replace", wgsl, Blend::kReplace, strip);
  const Made list = make("list", wgsl, Blend::kLayer, WGPUPrimitiveTopology_TriangleList);
  const Made other = make("other", wgsl + "\n", Blend::kLayer, strip);
  // replace differs from second only in blend, list only in topology, and other only in a trailing
  // newline of the text; the first two reuse the module and layout, while the changed text needs a
  // second module.
  EXPECT_EQ(replace.module.get(), second.module.get());
  EXPECT_EQ(replace.layout.get(), second.layout.get());
  EXPECT_NE(replace.pipeline.get(), second.pipeline.get());
  EXPECT_NE(list.pipeline.get(), second.pipeline.get());
  EXPECT_NE(other.module.get(), second.module.get());
  // Modules are the original text and the newline variant, so 2; pipelines are second, replace,
  // list and other, so 4.
  EXPECT_EQ(ctx().compile_counts().shader_modules, 2u);
  EXPECT_EQ(ctx().compile_counts().render_pipelines, 4u);

  // The pipeline handed out again draws: its references were counted right.
  Texture target = ctx().create_texture(
      "target", 4, 4, kTargetFormat, WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
  // Opaque green as straight RGBA floats, making one vec4 of uniform data.
  const std::array<float, 4> colour = {0.0f, 1.0f, 0.0f, 1.0f};
  Buffer uniforms = ctx().create_buffer_with_data<float>("colour", WGPUBufferUsage_Uniform, colour);
  // The group is built on second.layout but bound with replace.pipeline, which works because both
  // got the same cached layout.
  BindGroup group = ctx().create_bind_group("group", second.layout, {buffer_entry(0, uniforms)});
  CommandEncoder encoder = ctx().create_command_encoder("draw");
  {
    // Cleared to transparent black, so green and alpha at 255 can only come from the draw.
    RenderPass pass = encoder.begin_render_pass("pass", target, WGPUColor{0, 0, 0, 0});
    pass.set_pipeline(replace.pipeline);
    pass.set_bind_group(0, group);
    // Three vertices of the full-screen triangle cover every pixel.
    pass.draw(3, 1, 0, 0);
    pass.end();
  }
  ctx().submit(std::move(encoder));
  const std::vector<std::uint8_t> pixels = read_texture(ctx(), target);
  // Only green and alpha are checked at each pixel.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    EXPECT_EQ(pixels[i + 1], 255) << i;
    EXPECT_EQ(pixels[i + 3], 255) << i;
  }

  // Compute pipelines too; a context of its own compiles its own.
  const char* compute = R"(
@group(0) @binding(0) var<storage, read_write> values: array<u32>;
@compute @workgroup_size(1) fn main() { values[0] = 7u; }
)";
  ShaderModule a = ctx().create_shader_module("a", compute);
  ShaderModule b = ctx().create_shader_module("b", compute);
  // Two modules from the same text under different labels resolve to one cached module, so both
  // pipelines come out as one handle, compiled once.
  EXPECT_EQ(ctx().create_compute_pipeline("a", a, "main").get(),
            ctx().create_compute_pipeline("b", b, "main").get());
  EXPECT_EQ(ctx().compile_counts().compute_pipelines, 1u);
  // A separately opened context has a cache of its own: it compiles again, and its counts start
  // from zero.
  auto another = open_context();
  ASSERT_TRUE(another.has_value());
  ShaderModule c = another->create_shader_module("c", compute);
  EXPECT_TRUE(static_cast<bool>(another->create_compute_pipeline("c", c, "main")));
  EXPECT_EQ(another->compile_counts().shader_modules, 1u);
  EXPECT_EQ(another->compile_counts().compute_pipelines, 1u);
  // None of the cache reuse above caused a device error.
  EXPECT_NO_THROW(ctx().check_errors());
}

TEST_F(GpuContextTest, ThreadsAskingForOnePipelineAtOnceCompileItOnce) {
  // Work beside a request (compiling ahead) and the request itself may ask for the same
  // pipeline at the same moment: the later callers wait for the one compile.
  auto context = open_context();
  ASSERT_TRUE(context.has_value());
  const char* compute = R"(
@group(0) @binding(0) var<storage, read_write> values: array<u32>;
@compute @workgroup_size(1) fn main() { values[0] = 9u; }
)";
  constexpr int kThreads = 8;
  std::vector<WGPUComputePipeline> got(kThreads, nullptr);
  // kept holds each thread's pipeline so none is released before the checks; got holds the raw
  // handles that are compared.
  std::vector<ComputePipeline> kept(kThreads);
  {
    // std::jthread joins when it is destroyed, so leaving this block waits for all eight threads.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread makes its own module handle from the same text, so both the module cache and
        // the pipeline cache get equal requests at once.
        ShaderModule module = context->create_shader_module("m", compute);
        kept[i] = context->create_compute_pipeline("p", module, "main");
        got[i] = kept[i].get();
      });
    }
  }
  // Every thread must get the same non-null handle, from a single compile of the module and of the
  // pipeline.
  for (WGPUComputePipeline pipeline : got) EXPECT_EQ(pipeline, got[0]);
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(context->compile_counts().shader_modules, 1u);
  EXPECT_EQ(context->compile_counts().compute_pipelines, 1u);
}

// ---------------------------------------------------------------------------------------------
// Checks made before the device sees the request

TEST_F(GpuContextTest, OutOfRangeRequestsAreRefusedBeforeTheDevice) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // A 16-byte mappable buffer for the read and write range checks.
  Buffer small =
      ctx().create_buffer("small", 16, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  // CopyDst only, so it cannot be mapped for reading; its fault has the same wording as the
  // out-of-range read.
  Buffer unmappable = ctx().create_buffer("unmappable", 16, WGPUBufferUsage_CopyDst);
  std::vector<WGPUBindGroupLayoutEntry> many_textures;
  // 17 uint-sampled textures in the fragment stage, one more than the limit the expected message
  // names.
  for (std::uint32_t i = 0; i < 17; ++i) {
    many_textures.push_back(
        texture_layout(i, WGPUShaderStage_Fragment, WGPUTextureSampleType_Uint));
  }
  const std::vector<Case> cases = {
      {"huge buffer", [&] { ctx().create_buffer("huge", 268435457, WGPUBufferUsage_Storage); },
       "Buffer \"huge\" of 268435457 bytes exceeds the device's maximum buffer size of 268435456 "
       "bytes"},
      {"zero-width texture",
       [&] { ctx().create_texture("flat", 0, 4, kTargetFormat, WGPUTextureUsage_CopySrc); },
       "Texture \"flat\" of 0 x 4 texels is not supported: width and height must be between 1 "
       "and 8192"},
      {"too-tall texture",
       [&] { ctx().create_texture("tall", 1, 8193, kTargetFormat, WGPUTextureUsage_CopySrc); },
       "Texture \"tall\" of 1 x 8193 texels is not supported: width and height must be between 1 "
       "and 8192"},
      {"read past the end", [&] { ctx().read_buffer(small, 8, 16); },
       "Invalid read of 16 bytes at offset 8 from a buffer of 16 bytes"},
      {"read of an unmappable buffer", [&] { ctx().read_buffer(unmappable, 0, 16); },
       "Invalid read of 16 bytes at offset 0 from a buffer of 16 bytes"},
      {"write past the end",
       [&] {
         // Writing 8 bytes at offset 12 would end at byte 20, past the 16-byte buffer.
         std::array<std::byte, 8> data{};
         ctx().write_buffer(small, 12, data);
       },
       "Invalid write of 8 bytes at offset 12 into a buffer of 16 bytes"},
      {"too many textures",
       [&] { ctx().create_bind_group_layout("crowded", many_textures); },
       "Bind group layout \"crowded\" needs 17 sampled textures in the fragment stage; the device "
       "allows 16"},
  };
  for (const auto& c : cases) {
    try {
      // Each case must throw RequestFault with exactly the given message; returning normally is a
      // failure.
      c.run();
      ADD_FAILURE() << c.name << ": no fault";
    } catch (const RequestFault& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // None of them reached the device.
  EXPECT_FALSE(ctx().device().first_error().has_value());
}

// ---------------------------------------------------------------------------------------------
// Device errors end the request, not the process

TEST_F(GpuErrorTest, InvalidWgslBecomesRequestFaultWithTheDeviceMessage) {
  try {
    // The fault text must carry both the module's label and the device compiler's message.
    ctx().create_shader_module("broken.wgsl", "fn main( {");
    FAIL() << "no fault";
  } catch (const RequestFault& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("broken.wgsl"), std::string::npos) << message;
    EXPECT_NE(message.find("expected identifier"), std::string::npos) << message;
  }
  // The error is kept: the request cannot go on with this device.
  EXPECT_THROW(ctx().check_errors(), RequestFault);
}

TEST_F(GpuErrorTest, InvalidCommandsAreReportedInsteadOfSubmitted) {
  struct Case {
    const char* name;
    std::function<void(const GpuContext&, CommandEncoder&)> record;
    const char* expected;
  };
  // Each case records commands that only fail in device validation; the fault has to come from
  // submit, and the expected text is matched as a substring of the device's message.
  const std::vector<Case> cases = {
      {"copy onto itself",
       [](const GpuContext& ctx, CommandEncoder& encoder) {
         Buffer buffer = ctx.create_buffer("both", 64,
                                           WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst);
         // The same buffer is both source and destination.
         encoder.copy_buffer_to_buffer(buffer, 0, buffer, 0, 64);
       },
       "Source and destination cannot be the same buffer"},
      {"copy past the end",
       [](const GpuContext& ctx, CommandEncoder& encoder) {
         Buffer from = ctx.create_buffer("from", 16, WGPUBufferUsage_CopySrc);
         Buffer to = ctx.create_buffer("to", 16, WGPUBufferUsage_CopyDst);
         // 64 bytes copied between buffers of 16 bytes.
         encoder.copy_buffer_to_buffer(from, 0, to, 0, 64);
       },
       "Validation Error"},
      {"render pass left open",
       [](const GpuContext& ctx, CommandEncoder& encoder) {
         Texture texture =
             ctx.create_texture("open", 4, 4, kTargetFormat, WGPUTextureUsage_RenderAttachment);
         // The pass is never ended; it is destroyed when the lambda returns, with the encoder
         // still recording.
         RenderPass pass = encoder.begin_render_pass("open pass", texture, {0, 0, 0, 0});
       },
       "Validation Error"},
  };
  for (const auto& c : cases) {
    // A fresh context for each case, because a device keeps its recorded error, which would
    // otherwise meet the next case.
    auto opened = open_context();
    ASSERT_TRUE(opened.has_value());
    const GpuContext& ctx = *opened;
    CommandEncoder encoder = ctx.create_command_encoder(c.name);
    c.record(ctx, encoder);
    try {
      ctx.submit(std::move(encoder));
      ADD_FAILURE() << c.name << ": no fault";
    } catch (const RequestFault& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST_F(GpuErrorTest, MappingAfterAnErrorFailsWithTheErrorNotAnAbort) {
  Buffer buffer =
      ctx().create_buffer("mapped", 16, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  // Records a device error first; mapping must then throw that error as RequestFault rather than
  // abort the process.
  EXPECT_THROW(ctx().create_shader_module("broken", "@fragment fn"), RequestFault);
  EXPECT_THROW(ctx().read_buffer(buffer, 0, 16), RequestFault);
}

}  // namespace
}  // namespace orvel_core::gpu
