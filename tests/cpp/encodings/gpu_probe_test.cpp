// The generated colour, opacity and criteria modules evaluated on the GPU, element by element,
// against their CPU forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "gpu/binding.hpp"
#include "gpu/context.hpp"
#include "numeric_data.hpp"
#include "positioning.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace cm = orvel_core::color_mode;
namespace sm = orvel_core::scalar_mode;
namespace em = orvel_core::emphasis_mode;
namespace gpu = orvel_core::gpu;
using orvel_core::NumericData;
using orvel_core::ShaderBuilder;

namespace {

// WGSL compute shader whose double-brace placeholders are filled by ShaderBuilder in run, and the
// three module placeholders must supply get_fill_color, get_fill_opacity and is_filtered_in.
// Invocation i writes two vec4 slots: slot 2i holds the colour's rgb and the opacity, and slot
// 2i+1 holds 1.0 in x when the element passes the filter, else 0.0. Each element therefore takes
// 32 bytes, and the early return drops the spare invocations of the last 64-wide workgroup.
constexpr const char* kProbe = R"(
struct Uniforms {
    fill_color: vec4<f32>,
    fill_color_domain: vec2<f32>,
    fill_color_mode: u32,
    fill_color_reverse: u32,
    fill_opacity: f32,
    stroke_width: f32,
    stroke_opacity: f32,
    point_radius: f32,
}
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read_write> probe_out: array<vec4<f32>>;

{{flat_texel_coord}}
{{fill_color_module}}
{{fill_opacity_module}}
{{filtering_module}}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= {{count}}u) {
        return;
    }
    probe_out[i * 2u] = vec4<f32>(get_fill_color(i), get_fill_opacity(i));
    probe_out[i * 2u + 1u] = vec4<f32>(select(0.0, 1.0, is_filtered_in(i)), 0.0, 0.0, 0.0);
}
)";

// Host copy of the WGSL Uniforms struct, written byte for byte into the uniform buffer, so field
// order and types must match it: the vec4 fills bytes 0–15, the vec2 fills 16–23 and the six
// 4-byte scalars fill 24–47.
struct Uniforms {
  float fill_color[4];
  float fill_color_domain[2];
  uint32_t fill_color_mode;
  uint32_t fill_color_reverse;
  float fill_opacity;
  float stroke_width;
  float stroke_opacity;
  float point_radius;
};
// Catches a field added or retyped on the host side only, which would move the size away from the
// 48 bytes the WGSL struct occupies.
static_assert(sizeof(Uniforms) == 48);

// Both vectors hold one entry per element: rgb in slots 0–2 and opacity in slot 3, and whether the
// filter kept the element.
struct ProbeResult {
  std::vector<std::array<float, 4>> color_and_opacity;
  std::vector<bool> included;
};

// Each test runs against a freshly opened GPU context held in opened; run is the shared path that
// builds, dispatches and reads back the probe shader.
class EncodingProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    opened = gpu::open_context();
    // A fatal failure in SetUp stops the test before its body runs, so test bodies may dereference
    // opened without checking.
    ASSERT_TRUE(opened.has_value()) << "no WebGPU adapter or device could be opened";
  }

  // Prepares the colour, opacity and filter modules and splices their WGSL into kProbe. It then
  // binds their data textures after the two buffers, dispatches one invocation per element and
  // decodes the 32-byte records. Callers pass the column length as count.
  ProbeResult run(const std::optional<cm::ColorMode>& color,
                  const std::optional<sm::OpacityMode>& opacity,
                  const std::vector<em::EmphasisCriteria>& filter, uint32_t count) {
    const gpu::GpuContext& ctx = *opened;
    // Bindings 0 and 1 are the uniform and output buffers, so textures start at 2. Each prepare
    // call receives the next free number, and the counter then moves past the textures that call
    // returned; for example, two colour textures take 2 and 3 and the opacity texture gets 4.
    uint32_t binding = 2;
    auto c = cm::prepare_color_mode(ctx, color, binding);
    binding += static_cast<uint32_t>(c.textures.size());
    auto o = sm::prepare_fill_opacity_mode(ctx, opacity, binding);
    binding += o.texture ? 1 : 0;
    auto f = em::prepare_emphasis_criteria(ctx, filter, "is_filtered_in", "filter_data", binding);

    ShaderBuilder b(kProbe);
    b.define("flat_texel_coord", orvel_core::numeric_data::flat_texel_coord_wgsl())
        .define("fill_color_module", c.wgsl)
        .define("fill_opacity_module", o.wgsl)
        .define("filtering_module", f.wgsl)
        .define_u32("count", count);
    const std::string source = std::move(b).build();
    gpu::ShaderModule module = ctx.create_shader_module("encoding probe", source);

    const auto stage = WGPUShaderStage_Compute;
    std::vector<WGPUBindGroupLayoutEntry> layout = {gpu::uniform_buffer_layout(0, stage),
                                                    gpu::storage_buffer_layout(1, stage, false)};
    // Textures are gathered in the order their bindings were handed out above (colour, opacity,
    // filter), so entry 2 + k in the layout and bind group matches the binding numbers baked into
    // each module's WGSL; reordering these pushes breaks that match.
    std::vector<const orvel_core::data_texture::PreparedColorTexture*> textures;
    for (const auto& t : c.textures) textures.push_back(&t);
    if (o.texture) textures.push_back(&*o.texture);
    for (const auto& t : f.textures) textures.push_back(&t);
    for (uint32_t k = 0; k < textures.size(); ++k) {
      layout.push_back(gpu::texture_layout(2 + k, stage, textures[k]->sample_type));
    }
    gpu::BindGroupLayout group_layout = ctx.create_bind_group_layout("probe layout", layout);
    gpu::PipelineLayout pipeline_layout = ctx.create_pipeline_layout("probe", {&group_layout});
    gpu::ComputePipeline pipeline =
        ctx.create_compute_pipeline("probe", module, "main", &pipeline_layout);

    // Value-initialised, so the stroke and point fields, which the probe shader never reads, are
    // zero.
    Uniforms u{};
    // Copies sizeof u.fill_color, which is 16 bytes, so c.color must hold at least four floats.
    std::memcpy(u.fill_color, c.color.data(), sizeof u.fill_color);
    u.fill_color_domain[0] = c.domain.first;
    u.fill_color_domain[1] = c.domain.second;
    u.fill_color_mode = c.mode;
    u.fill_color_reverse = c.reverse;
    u.fill_opacity = o.value;
    gpu::Buffer uniforms = ctx.create_buffer_with_data(
        "probe uniforms", WGPUBufferUsage_Uniform, std::as_bytes(std::span<const Uniforms>(&u, 1)));
    // Each element takes two vec4<f32> of 16 bytes each, so count 3 gives 96 bytes; widening to 64
    // bits before multiplying keeps large counts from wrapping in 32-bit arithmetic.
    const uint64_t out_size = uint64_t{count} * 32;
    // The shader writes to out, which cannot be mapped; readback carries MapRead, which WebGPU
    // allows only alongside CopyDst, so results are copied across before reading.
    gpu::Buffer out =
        ctx.create_buffer("probe out", out_size, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
    gpu::Buffer readback = ctx.create_buffer("probe read-back", out_size,
                                             WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    std::vector<WGPUBindGroupEntry> entries = {gpu::buffer_entry(0, uniforms),
                                               gpu::buffer_entry(1, out)};
    for (uint32_t k = 0; k < textures.size(); ++k) {
      entries.push_back(gpu::texture_entry(2 + k, textures[k]->view));
    }
    gpu::BindGroup group = ctx.create_bind_group("probe group", group_layout, entries);

    gpu::CommandEncoder encoder = ctx.create_command_encoder("probe");
    {
      // The pass lives in its own scope and is ended before the encoder records the buffer copy,
      // because WebGPU forbids other commands on an encoder while a pass is open.
      gpu::ComputePass pass = encoder.begin_compute_pass("probe");
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, group);
      // Rounds up to whole 64-invocation workgroups: count 51 gives one workgroup and count 121
      // gives two (128 invocations), and the shader's bounds check stops the surplus.
      pass.dispatch_workgroups((count + 63) / 64);
      pass.end();
    }
    encoder.copy_buffer_to_buffer(out, 0, readback, 0, out_size);
    ctx.submit(std::move(encoder));
    // The read comes after submit so that the copied results are present; bytes holds out_size
    // bytes.
    const std::vector<uint8_t> bytes = ctx.read_buffer(readback, 0, out_size);
    ProbeResult r;
    // Element i's record starts at byte 32i. Floats 0–3 are colour and opacity, and float 4 is the
    // filter flag, which the shader writes as exactly 0.0 or 1.0, so the exact comparison holds.
    for (uint32_t i = 0; i < count; ++i) {
      std::array<float, 8> v{};
      std::memcpy(v.data(), bytes.data() + i * 32, 32);
      r.color_and_opacity.push_back({v[0], v[1], v[2], v[3]});
      r.included.push_back(v[4] == 1.0f);
    }
    return r;
  }

  // Runs the mode alone, with no opacity and no filter, and checks red, green and blue of each
  // element against the CPU colour. cpu_fill_color packs channel ch into bits 8ch to 8ch+7, so
  // 0x0080FF gives 255, 128 and 0 for ch 0, 1 and 2. The GPU float becomes a byte through
  // channel_to_byte and may differ by 1 for rounding; opacity is not compared.
  void expect_colors_match(const std::optional<cm::ColorMode>& mode, uint32_t count,
                           const std::string& what) {
    const ProbeResult r = run(mode, std::nullopt, {}, count);
    const auto domain = cm::resolved_domain(mode);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t want = cm::cpu_fill_color(mode, i, domain);
      const auto& got = r.color_and_opacity[i];
      for (int ch = 0; ch < 3; ++ch) {
        const int w = static_cast<int>((want >> (8 * ch)) & 0xff);
        const int g = cm::channel_to_byte(got[ch]);
        EXPECT_LE(std::abs(w - g), 1) << what << " element " << i << " channel " << ch;
      }
    }
  }

  std::optional<gpu::GpuContext> opened;
};

// Covers no mode, a uniform colour, and three channel columns of different dtypes holding values
// outside 0–255 (-5, 300) and a fractional 127.5. It also covers one interleaved column of six
// values read as two elements of three channels each.
TEST_F(EncodingProbe, DirectColourModes) {
  expect_colors_match(std::nullopt, 1, "no mode");
  expect_colors_match(cm::ColorMode{cm::Rgb{255, 128, 0}}, 2, "uniform");
  expect_colors_match(
      cm::ColorMode{cm::InstancedRgbParams{NumericData(std::vector<uint8_t>{0, 255, 7}),
                                           NumericData(std::vector<float>{127.5f, 0.0f, 300.0f}),
                                           NumericData(std::vector<int16_t>{-5, 64, 200})}},
      3, "instanced rgb");
  expect_colors_match(cm::ColorMode{cm::InstancedRgbInterleavedParams{
                          NumericData(std::vector<uint32_t>{1, 2, 3, 250, 128, 64})}},
                      2, "interleaved");
}

// Labels -25..25 give 51 elements, negatives included, run through every categorical palette index
// below kPaletteCount; the custom cases add fractional and negative float codes and an empty
// colour list.
TEST_F(EncodingProbe, EveryPalette) {
  std::vector<int32_t> labels;
  for (int32_t l = -25; l <= 25; ++l) labels.push_back(l);
  const auto n = static_cast<uint32_t>(labels.size());
  for (uint8_t p = 0; p < orvel_core::colormaps_categorical::kPaletteCount; ++p) {
    expect_colors_match(cm::ColorMode{cm::CategoricalParams{
                            NumericData(labels), static_cast<cm::CategoricalColormap>(p)}},
                        n, "palette " + std::to_string(p));
  }
  expect_colors_match(
      cm::ColorMode{cm::CategoricalCustomParams{NumericData(std::vector<float>{-1.5f, 2.9f, 0.0f}),
                                                {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}}},
      3, "custom");
  expect_colors_match(
      cm::ColorMode{cm::CategoricalCustomParams{NumericData(std::vector<uint16_t>{0, 5}), {}}}, 2,
      "empty custom");
}

// Values from -0.10 to 1.10 in steps of 0.01 (121 elements) reach past both ends of 0..1 for every
// colormap index. The later cases add a reversed map with an explicit domain that 25.0 falls
// outside, and a domain whose two ends are equal.
TEST_F(EncodingProbe, EveryColormap) {
  std::vector<float> values;
  for (int k = -10; k <= 110; ++k) values.push_back(static_cast<float>(k) / 100.0f);
  const auto n = static_cast<uint32_t>(values.size());
  for (uint8_t m = 0; m < orvel_core::colormaps_quantitative::kColormapCount; ++m) {
    expect_colors_match(
        cm::ColorMode{cm::QuantitativeParams{
            NumericData(values), static_cast<cm::QuantitativeColormap>(m), false, {}}},
        n, "colormap " + std::to_string(m));
  }
  expect_colors_match(cm::ColorMode{cm::QuantitativeParams{
                          NumericData(std::vector<double>{10.0, 12.5, 15.0, 20.0, 25.0}),
                          cm::QuantitativeColormap::Jet, true, std::pair<float, float>{10, 20}}},
                      5, "reversed jet with domain");
  expect_colors_match(cm::ColorMode{cm::QuantitativeParams{
                          NumericData(std::vector<int8_t>{4, 5, 6}), cm::QuantitativeColormap::Hot,
                          false, std::pair<float, float>{5, 5}}},
                      3, "flat domain");
}

// Tests opacity alone: a uniform 0.25 checked at element 1, no mode reading back 1.0, and a uint8
// column compared per element with cpu_opacity called with 1.0f as its last argument.
TEST_F(EncodingProbe, OpacityModes) {
  auto uniform = run(std::nullopt, sm::OpacityMode{0.25f}, {}, 2);
  EXPECT_FLOAT_EQ(uniform.color_and_opacity[1][3], 0.25f);
  auto absent = run(std::nullopt, std::nullopt, {}, 1);
  EXPECT_FLOAT_EQ(absent.color_and_opacity[0][3], 1.0f);
  sm::OpacityMode per{sm::InstancedOpacityParams{NumericData(std::vector<uint8_t>{0, 1, 7})}};
  auto instanced = run(std::nullopt, per, {}, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(instanced.color_and_opacity[i][3], sm::cpu_opacity(per, i, 1.0f));
  }
}

// Per-element opacities read each column back through its data texture.
TEST_F(EncodingProbe, DataTexturesReadBackByFlatIndex) {
  // One column, the element to inspect, and the opacity that element must read back exactly.
  struct Case {
    NumericData column;
    uint32_t index;
    float expected;
  };
  // A column one longer than the widest 2D texture cannot fit in one row, so its last element
  // starts a second row while element m - 1 ends the first; both are checked.
  const uint32_t m = opened->limits().max_texture_dimension_2d;
  std::vector<int32_t> long_column(m + 1, 0);
  long_column[m] = 42;  // at texel (0, 1)
  long_column[m - 1] = 41;
  // The 64-bit integer cases read back only their low 32 bits: 2^32 + 5 gives 5, and 2^31 as int64
  // gives INT32_MIN. The double 1e300 overflows to infinity.
  const Case cases[] = {
      {NumericData(std::vector<uint64_t>{(1ULL << 32) + 5}), 0, 5.0f},
      {NumericData(std::vector<int64_t>{-1, 1LL << 31}), 0, -1.0f},
      {NumericData(std::vector<int64_t>{-1, 1LL << 31}), 1, -2147483648.0f},
      {NumericData(std::vector<double>{1e300}), 0, std::numeric_limits<float>::infinity()},
      {NumericData(std::vector<int8_t>{-7, 3}), 0, -7.0f},
      {NumericData(std::vector<uint16_t>{1, 65535}), 1, 65535.0f},
      {NumericData(long_column), m, 42.0f},
      {NumericData(long_column), m - 1, 41.0f},
  };
  for (const Case& c : cases) {
    // count is the whole column length, so the dispatch covers every element and c.index must be
    // below it.
    const auto count = static_cast<uint32_t>(c.column.len());
    sm::OpacityMode mode{sm::InstancedOpacityParams{c.column}};
    const ProbeResult r = run(std::nullopt, mode, {}, count);
    // EXPECT_EQ is used instead of EXPECT_FLOAT_EQ because the expected values are exact integers
    // or infinity. The message cuts fmt() to 40 characters because long_column has m + 1 entries.
    EXPECT_EQ(r.color_and_opacity[c.index][3], c.expected) << c.column.fmt().substr(0, 40);
  }
  // An empty column must still yield a texture with a view.
  auto empty = orvel_core::data_texture::create_data_texture(
      *opened, NumericData(std::vector<float>{}), "empty");
  EXPECT_TRUE(static_cast<bool>(empty.view));
}

// Builds a criterion over a fixed eight-element float column, with each bound and flag optional.
// The column holds both infinities, 3e38 near the float maximum, and 0.5 beside 0.50001, so
// exclusive and inclusive bounds at 0.5 differ by one element.
em::EmphasisCriteria quantitative(std::optional<float> min, std::optional<float> max,
                                  std::optional<bool> min_ex, std::optional<bool> max_ex) {
  return {em::QuantitativeCriteriaParams{
      NumericData(std::vector<float>{-std::numeric_limits<float>::infinity(), -2.0f, 0.5f, 0.50001f,
                                     1.0f, 10.0f, 3e38f, std::numeric_limits<float>::infinity()}),
      min, max, min_ex, max_ex}};
}

// Each list is probed over 8 elements, the length of every column in it, and the GPU flag must
// equal cpu_is_included for each element. The lists cover no criteria, open and half-open ranges,
// infinite bounds and two criteria together. They also cover 64-bit codes beyond the int32 range,
// float codes near 3, an empty included set, and a quantitative plus categorical pair.
TEST_F(EncodingProbe, EveryCriteriaForm) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<em::EmphasisCriteria>> lists = {
      {},
      {quantitative({}, {}, {}, {})},
      {quantitative(0.5f, {}, true, {})},
      {quantitative(0.5f, {}, false, {})},
      {quantitative({}, 10.0f, {}, true)},
      {quantitative({}, 10.0f, {}, false)},
      {quantitative(-2.0f, 1.0f, true, false)},
      {quantitative(-inf, inf, {}, {})},
      {quantitative(inf, {}, {}, {})},
      {quantitative(inf, {}, true, {})},
      {quantitative({}, -inf, {}, {})},
      {quantitative({}, {}, {}, {}), quantitative(0.0f, 5.0f, {}, {})},
      {em::EmphasisCriteria{em::CategoricalCriteriaParams{
          NumericData(std::vector<int64_t>{0, 1, 2, -1, INT32_MIN, 1LL << 33, 7, 2}),
          {2, -1, 1LL << 33, INT32_MIN}}}},
      {em::EmphasisCriteria{em::CategoricalCriteriaParams{
          NumericData(std::vector<float>{2.9f, 3.0f, -1.2f, 0, 0, 0, 0, 0}), {2, -1}}}},
      {em::EmphasisCriteria{em::CategoricalCriteriaParams{
          NumericData(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}), {}}}},
      {quantitative(0.0f, {}, {}, {}),
       em::EmphasisCriteria{em::CategoricalCriteriaParams{
           NumericData(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}), {3, 4, 5, 6}}}},
  };
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const ProbeResult r = run(std::nullopt, std::nullopt, lists[l], 8);
    for (uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(r.included[i], em::cpu_is_included(lists[l], i))
          << "list " << l << " element " << i;
    }
  }
}

// One colormap used for both fill and stroke, at bindings 0 and 1, must give two WGSL modules that
// compile together in one source with a shared uniform struct. The test passes when
// create_shader_module does not throw.
TEST_F(EncodingProbe, FillAndStrokeWithOneColormapCompileTogether) {
  cm::ColorMode mode{cm::QuantitativeParams{
      NumericData(std::vector<float>{0.5f}), cm::QuantitativeColormap::Viridis, false, {}}};
  auto fill = cm::prepare_color_mode(*opened, mode, 0);
  auto stroke = cm::prepare_stroke_color(*opened, mode, 1);
  const std::string source =
      "struct U { fill_color: vec4<f32>, stroke_color: vec4<f32>, fill_color_domain: vec2<f32>, "
      "stroke_color_domain: vec2<f32>, fill_color_reverse: u32, stroke_color_reverse: u32, }\n"
      "@group(0) @binding(5) var<uniform> u: U;\n" +
      std::string(orvel_core::numeric_data::flat_texel_coord_wgsl()) + fill.wgsl + stroke.wgsl +
      "@compute @workgroup_size(1) fn main() { _ = get_fill_color(0u) + get_stroke_color(0u); }\n";
  EXPECT_NO_THROW(opened->create_shader_module("fill and stroke", source));
}

// The WGSL aspect-ratio matrix equals the CPU one for every mode, alignment and shape.
TEST_F(EncodingProbe, AspectRatioMatrixMatchesTheCpu) {
  namespace pos = orvel_core::positioning;
  namespace rt = orvel_core::render_traits;
  // Must list the same values in the same order as the ratios array inside the WGSL below, since
  // invocation i reads index i % 3 on both sides.
  const float ratios[] = {0.5f, 1.0f, 2.5f};
  // Invocation i picks ratio i % 3, mode (i / 3) % 3 and alignment i / 9, covering all 27
  // combinations; for example, i = 14 gives ratio 2.5, mode 1 and alignment 1. The CPU call takes
  // mode, alignment, ratio, while the WGSL one takes ratio first.
  std::string source = std::string(pos::wgsl_scale()) + std::string(pos::wgsl_translate()) +
                       std::string(pos::wgsl_get_aspect_ratio_mat()) +
                       "@group(0) @binding(0) var<storage, read_write> out: array<mat4x4<f32>>;\n"
                       "@compute @workgroup_size(1)\n"
                       "fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
                       "    let ratios = array<f32, 3>(0.5, 1.0, 2.5);\n"
                       "    out[id.x] = get_aspect_ratio_mat(ratios[id.x % 3u], (id.x / 3u) % 3u, "
                       "id.x / 9u);\n"
                       "}\n";
  const gpu::GpuContext& ctx = *opened;
  gpu::ShaderModule module = ctx.create_shader_module("aspect ratio", source);
  // No pipeline layout argument is given, so the group layout is taken from the pipeline
  // afterwards by bind_group_layout_of.
  gpu::ComputePipeline pipeline = ctx.create_compute_pipeline("aspect ratio", module, "main");
  gpu::BindGroupLayout layout = ctx.bind_group_layout_of(pipeline, 0);
  // Room for 27 matrices of sixteen 4-byte floats each.
  const uint64_t size = 27 * 64;
  gpu::Buffer out =
      ctx.create_buffer("aspect out", size, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  gpu::Buffer readback =
      ctx.create_buffer("aspect read", size, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  gpu::BindGroup group = ctx.create_bind_group("aspect", layout, {gpu::buffer_entry(0, out)});
  gpu::CommandEncoder encoder = ctx.create_command_encoder("aspect");
  {
    gpu::ComputePass pass = encoder.begin_compute_pass("aspect");
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    // 27 workgroups of size 1, so id.x runs from 0 to 26.
    pass.dispatch_workgroups(27);
    pass.end();
  }
  encoder.copy_buffer_to_buffer(out, 0, readback, 0, size);
  ctx.submit(std::move(encoder));
  const std::vector<uint8_t> bytes = ctx.read_buffer(readback, 0, size);
  for (uint32_t i = 0; i < 27; ++i) {
    const auto want =
        pos::get_aspect_ratio_mat(static_cast<rt::AspectRatioMode>((i / 3) % 3),
                                  static_cast<rt::AspectRatioAlignmentMode>(i / 9), ratios[i % 3]);
    std::array<float, 16> got{};
    // Matrix i occupies bytes 64i to 64i + 63 and is compared entry by entry in storage order.
    std::memcpy(got.data(), bytes.data() + i * 64, 64);
    for (int k = 0; k < 16; ++k) EXPECT_FLOAT_EQ(got[k], want[k]) << "case " << i << " entry " << k;
  }
}

}  // namespace
