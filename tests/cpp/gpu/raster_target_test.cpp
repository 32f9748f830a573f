/*
 * Tests RasterTarget and its row helpers. padded_bytes_per_row and append_unpadded_rows convert
 * between GPU rows aligned to 256 bytes and tightly packed RGBA8 rows. RasterTarget::create checks
 * a size, begin_layered_pass opens a render pass on the target, and finish takes the context and
 * the encoder and returns packed straight-alpha pixels. Each drawing test records into a pass from
 * begin_layered_pass and ends it before handing the encoder to finish. The fixture's draw_flat
 * paints solid colours into scissor rectangles so that pixel results can be predicted, and checks
 * that involve blending or un-premultiplying allow one unit of rounding.
 */
#include "gpu/raster_target.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fault.hpp"
#include "gpu/binding.hpp"
#include "gpu_test_support.hpp"

namespace orvel_core::gpu {
namespace {

using testing::GpuFixture;
using testing::kFullScreenVertex;

class GpuRasterTest : public GpuFixture {
 protected:
  // Draws one flat colour per rectangle into `pass`, through a uniform buffer and a bind
  // group that are dropped before the pass ends (the pass must keep them alive).
  void draw_flat(RenderPass& pass, Blend blend,
                 const std::vector<std::pair<std::array<float, 4>, std::array<std::uint32_t, 4>>>&
                     rects) {
    // A full-screen triangle plus a fragment shader that returns the uniform colour unchanged, so
    // each draw reaches only as far as its scissor rectangle.
    const std::string wgsl = std::string(kFullScreenVertex) + R"(
struct Colour { value: vec4<f32> }
@group(0) @binding(0) var<uniform> colour: Colour;
@fragment
fn fs_main() -> @location(0) vec4<f32> { return colour.value; }
)";
    ShaderModule module = ctx().create_shader_module("flat", wgsl);
    BindGroupLayout layout = ctx().create_bind_group_layout(
        "flat layout", {uniform_buffer_layout(0, WGPUShaderStage_Fragment)});
    PipelineLayout pipeline_layout = ctx().create_pipeline_layout("flat pipeline", {&layout});
    RenderPipelineOptions options;
    options.label = "flat";
    options.module = &module;
    options.layout = &pipeline_layout;
    options.topology = WGPUPrimitiveTopology_TriangleList;
    options.blend = blend;
    RenderPipeline pipeline = ctx().create_render_pipeline(options);
    pass.set_pipeline(pipeline);
    for (const auto& [colour, rect] : rects) {
      // A new uniform buffer and bind group for each rectangle, both released at the end of the
      // iteration while the pass is still open.
      Buffer uniform = ctx().create_buffer_with_data<float>("flat colour", WGPUBufferUsage_Uniform,
                                                            colour);
      BindGroup group = ctx().create_bind_group("flat group", layout, {buffer_entry(0, uniform)});
      pass.set_bind_group(0, group);
      // The scissor is x, y, width, height, taken from rects as given.
      pass.set_scissor_rect(rect[0], rect[1], rect[2], rect[3]);
      pass.draw(3);
    }
  }
};

TEST(GpuRasterRows, PaddedRowBytesAreMultiplesOf256) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {1, 256}, {3, 256}, {64, 256}, {65, 512}, {100, 512}, {8192, 32768}};
  for (const auto& [width, padded] : cases) {
    EXPECT_EQ(padded_bytes_per_row(width), padded) << width;
  }
}

TEST(GpuRasterRows, UnpaddingDropsRowTailsAndChecksTheLength) {
  std::vector<std::uint8_t> padded(256 + 8, 0);
  for (int i = 0; i < 8; ++i) {
    padded[i] = static_cast<std::uint8_t>(1 + i);
    padded[256 + i] = static_cast<std::uint8_t>(11 + i);
  }
  padded[8] = 99;  // padding of the first row
  std::vector<std::uint8_t> out;
  // Two rows of two pixels keep 8 bytes of each 256-byte row, so the 99 in the first row's padding
  // is dropped.
  append_unpadded_rows(padded, 2, 2, 256, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17,
                                            18}));
  std::vector<std::uint8_t> more;
  // 263 bytes is one short of the 264 that the last row needs (256 + 8), so the call throws.
  EXPECT_THROW(append_unpadded_rows(std::span(padded).first(263), 2, 2, 256, more),
               RequestFault);
}

TEST_F(GpuRasterTest, InvalidSizesAreRefusedBeforeAnyGpuWork) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 4}, {4, 0}, {0, 0}, {8193, 1}, {1, 8193}};
  for (const auto& [width, height] : cases) {
    try {
      RasterTarget::create(ctx(), width, height);
      ADD_FAILURE() << width << " x " << height << ": no fault";
    } catch (const RequestFault& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid render size " + std::to_string(width) + " x " +
                                           std::to_string(height) +
                                           ": width and height must be between 1 and 8192");
    }
  }
  // The refusal comes before any device call, so no error is recorded.
  EXPECT_FALSE(ctx().device().first_error().has_value());
}

TEST_F(GpuRasterTest, UntouchedTargetReadsBackTransparentBlack) {
  RasterTarget target = RasterTarget::create(ctx(), 4, 4);
  CommandEncoder encoder = ctx().create_command_encoder("Render Encoder");
  RenderPass pass = target.begin_layered_pass(encoder);
  pass.end();
  // With 1 as the last argument, the returned vector must have room for at least one more byte
  // than it holds.
  const std::vector<std::uint8_t> pixels = target.finish(ctx(), std::move(encoder), 1);
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(4 * 4 * 4, 0));
  EXPECT_GE(pixels.capacity(), pixels.size() + 1);
}

// Expected straight colour of a premultiplied texel, as the target rounds it.
std::array<int, 4> unpremultiplied(const std::array<int, 4>& p) {
  // Alpha 0 returns the texel unchanged, e.g. {51,0,0,0}; otherwise each channel is divided by
  // alpha, capped at 1 and rounded, so {51,26,0,102} gives 0.5 → 128 and 26/102 → 65.
  if (p[3] == 0) return p;
  std::array<int, 4> out;
  for (int c = 0; c < 3; ++c) {
    const double v = std::min(1.0, (p[c] / 255.0) / (p[3] / 255.0));
    out[c] = static_cast<int>(std::lround(v * 255.0));
  }
  out[3] = p[3];
  return out;
}

TEST_F(GpuRasterTest, UnpremultiplyPassRestoresStraightAlpha) {
  // Premultiplied texels written as they are (no blending), one per pixel.
  const std::vector<std::array<int, 4>> premultiplied = {
      {0, 0, 0, 0},       {51, 26, 0, 102},  {128, 64, 0, 128}, {255, 255, 255, 255},
      {10, 20, 30, 40},   {1, 1, 1, 2},      {51, 0, 0, 0},     {0, 0, 255, 255},
  };
  // One pixel per premultiplied texel, all in a single row.
  const auto width = static_cast<std::uint32_t>(premultiplied.size());
  RasterTarget target = RasterTarget::create(ctx(), width, 1);
  CommandEncoder encoder = ctx().create_command_encoder("Render Encoder");
  RenderPass pass = target.begin_layered_pass(encoder);
  std::vector<std::pair<std::array<float, 4>, std::array<std::uint32_t, 4>>> rects;
  for (std::uint32_t x = 0; x < width; ++x) {
    const auto& p = premultiplied[x];
    // Bytes go in as n/255 floats and are drawn with Blend::kReplace, so the stored texel is this
    // premultiplied value as it stands.
    rects.push_back({{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f}, {x, 0, 1, 1}});
  }
  draw_flat(pass, Blend::kReplace, rects);
  pass.end();
  // finish hands back straight colour; each byte must be within 1 of unpremultiplied().
  const std::vector<std::uint8_t> pixels = target.finish(ctx(), std::move(encoder));
  ASSERT_EQ(pixels.size(), width * 4);
  for (std::uint32_t x = 0; x < width; ++x) {
    const auto expected = unpremultiplied(premultiplied[x]);
    for (int c = 0; c < 4; ++c) {
      EXPECT_LE(std::abs(pixels[x * 4 + c] - expected[c]), 1)
          << "pixel " << x << " channel " << c << ": got " << int(pixels[x * 4 + c])
          << ", expected " << expected[c];
    }
  }
}

TEST_F(GpuRasterTest, LayerBlendAccumulatesPremultipliedColour) {
  RasterTarget target = RasterTarget::create(ctx(), 2, 1);
  CommandEncoder encoder = ctx().create_command_encoder("Render Encoder");
  RenderPass pass = target.begin_layered_pass(encoder);
  // Pixel 0: one half-transparent orange over transparent black.
  // Pixel 1: opaque blue, then half-transparent red over it.
  draw_flat(pass, Blend::kLayer,
            {{{1.0f, 0.5f, 0.0f, 0.5f}, {0, 0, 1, 1}},
             {{0.0f, 0.0f, 1.0f, 1.0f}, {1, 0, 1, 1}},
             {{1.0f, 0.0f, 0.0f, 0.5f}, {1, 0, 1, 1}}});
  pass.end();
  const std::vector<std::uint8_t> pixels = target.finish(ctx(), std::move(encoder));
  // Pixel 0 reads straight orange at alpha 128; pixel 1 reads an even mix of red and blue, fully
  // opaque.
  const std::array<int, 8> expected = {255, 128, 0, 128, 128, 0, 128, 255};
  ASSERT_EQ(pixels.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_LE(std::abs(pixels[i] - expected[i]), 1)
        << "byte " << i << ": got " << int(pixels[i]) << ", expected " << expected[i];
  }
}

TEST_F(GpuRasterTest, ScissorReachingPastTheTargetIsCutToIt) {
  RasterTarget target = RasterTarget::create(ctx(), 4, 2);
  CommandEncoder encoder = ctx().create_command_encoder("Render Encoder");
  RenderPass pass = target.begin_layered_pass(encoder);
  // The pass reports the target's own size.
  EXPECT_EQ(pass.target_width(), 4u);
  EXPECT_EQ(pass.target_height(), 2u);
  draw_flat(pass, Blend::kReplace,
            {{{1.0f, 1.0f, 1.0f, 1.0f}, {2, 1, 100, 100}},
             {{1.0f, 0.0f, 0.0f, 1.0f}, {9, 9, 5, 5}}});  // wholly outside: draws nothing
  pass.end();
  const std::vector<std::uint8_t> pixels = target.finish(ctx(), std::move(encoder));
  ASSERT_EQ(pixels.size(), 4u * 2u * 4u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      // The clipped white rectangle covers only x 2 to 3 on row 1; the rectangle at (9, 9) covers
      // nothing, so every other byte stays 0.
      const std::uint8_t expected = (x >= 2 && y >= 1) ? 255 : 0;
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(pixels[(y * 4 + x) * 4 + c], expected) << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

TEST_F(GpuRasterTest, DegenerateViewportIsAFaultNotADeviceError) {
  RasterTarget target = RasterTarget::create(ctx(), 4, 4);
  CommandEncoder encoder = ctx().create_command_encoder("Render Encoder");
  RenderPass pass = target.begin_layered_pass(encoder);
  const std::vector<std::array<float, 4>> cases = {
      {0, 0, 0, 4}, {0, 0, 4, -1}, {NAN, 0, 4, 4}, {0, 0, INFINITY, 4}};
  for (const auto& v : cases) {
    EXPECT_THROW(pass.set_viewport(v[0], v[1], v[2], v[3]), RequestFault)
        << v[0] << " " << v[1] << " " << v[2] << " " << v[3];
  }
  // A viewport partly outside the target is accepted, and finish still raises no fault.
  pass.set_viewport(-2.0f, 1.5f, 10.0f, 3.0f);  // partly outside the target is fine
  pass.end();
  EXPECT_NO_THROW(target.finish(ctx(), std::move(encoder)));
}

// A cancelled request drops its open pass and encoder at a suspension point, in either order.
TEST_F(GpuRasterTest, DroppingAnOpenPassAndItsEncoderLeavesTheDeviceUsable) {
  RasterTarget target = RasterTarget::create(ctx(), 2, 2);
  {
    // The encoder and its still-open pass are dropped together at the end of the scope.
    CommandEncoder encoder = ctx().create_command_encoder("dropped first");
    RenderPass pass = target.begin_layered_pass(encoder);
  }
  {
    std::optional<CommandEncoder> encoder = ctx().create_command_encoder("dropped last");
    RenderPass pass = target.begin_layered_pass(*encoder);
    // The encoder is released while its pass is still alive.
    encoder.reset();
  }
  // A normal pass afterwards must read back all zeros, so neither drop left the device unusable.
  CommandEncoder encoder = ctx().create_command_encoder("Render Encoder");
  RenderPass pass = target.begin_layered_pass(encoder);
  pass.end();
  EXPECT_EQ(target.finish(ctx(), std::move(encoder)), std::vector<std::uint8_t>(2 * 2 * 4, 0));
}

// Each pixel's colour encodes its position, so a misplaced or mirrored row shows.
TEST_F(GpuRasterTest, ReadBackDropsRowPaddingAndKeepsTopRowFirst) {
  const std::string wgsl = std::string(kFullScreenVertex) + R"(
@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
  let p = floor(position.xy);
  return vec4<f32>(p.x / 255.0, p.y / 255.0, 7.0 / 255.0, 1.0);
}
)";
  // Width 64 is exactly 256 bytes per row, 65 and 100 need padding, and 3 and 1 are mostly
  // padding; every size stays below 256, so x and y fit in one byte.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {
      {3, 2}, {65, 3}, {64, 2}, {100, 2}, {1, 5}};
  for (const auto& [width, height] : sizes) {
    RasterTarget target = RasterTarget::create(ctx(), width, height);
    CommandEncoder encoder = ctx().create_command_encoder("Render Encoder");
    RenderPass pass = target.begin_layered_pass(encoder);
    {
      // The module and pipeline are released at the end of this block, before pass.end(), so the
      // pass has to keep them alive.
      ShaderModule module = ctx().create_shader_module("position colour", wgsl);
      RenderPipelineOptions options;
      options.label = "position colour";
      options.module = &module;
      // No layout is given; it comes from the shader, which has no bindings.
      options.topology = WGPUPrimitiveTopology_TriangleList;
      RenderPipeline pipeline = ctx().create_render_pipeline(options);
      pass.set_pipeline(pipeline);
      pass.draw(3);
    }
    pass.end();
    const std::vector<std::uint8_t> pixels = target.finish(ctx(), std::move(encoder));
    ASSERT_EQ(pixels.size(), std::size_t{width} * height * 4) << width << " x " << height;
    int mismatches = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        // floor of the pixel centre gives x and y, which come back as bytes x and y after the
        // divide by 255, with blue 7 and alpha 255.
        const std::array<int, 4> expected = {static_cast<int>(x), static_cast<int>(y), 7, 255};
        for (int c = 0; c < 4; ++c) {
          // Only the first five mismatches per size are reported one by one; the total is checked
          // after the loops.
          if (pixels[i + c] != expected[c] && ++mismatches <= 5) {
            ADD_FAILURE() << width << " x " << height << " pixel (" << x << ", " << y
                          << ") channel " << c << ": got " << int(pixels[i + c]) << ", expected "
                          << expected[c];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << width << " x " << height;
  }
}

}  // namespace
}  // namespace orvel_core::gpu
