// CPU forms of the colour, size, opacity and emphasis encodings, and the modules the GPU forms
// generate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "scalar_mode.hpp"

namespace cm = orvel_core::color_mode;
namespace sm = orvel_core::scalar_mode;
namespace em = orvel_core::emphasis_mode;
using orvel_core::NumericData;

namespace {

// Substring check used to look for pieces of the generated WGSL without matching the whole module.
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Wraps the mode in an optional and passes the domain resolved_domain returns for it, so each CPU
// check gets the same domain the colour path would resolve.
uint32_t cpu(const cm::ColorMode& mode, uint64_t i) {
  std::optional<cm::ColorMode> m = mode;
  return cm::cpu_fill_color(m, i, cm::resolved_domain(m));
}

// Colours come back packed with red in the low byte, green shifted by 8 and blue by 16, so
// Rgb{255, 128, 0} reads as 0x0080FF; an absent mode gives black.
TEST(ColorCpu, Variants) {
  EXPECT_EQ(cm::cpu_fill_color(std::nullopt, 0, {0.0f, 1.0f}), 0x000000u);
  EXPECT_EQ(cpu({cm::Rgb{255, 128, 0}}, 0), 0x0080FFu);
  // Each channel has its own column, and the columns may differ in element type. Each value is
  // rounded and clamped to 0..255 per instance, e.g. instance 0 is red 10, green 127.5 → 128, blue
  // 300 → 255.
  cm::ColorMode rgb{cm::InstancedRgbParams{NumericData(std::vector<uint8_t>{10, 255}),
                                           NumericData(std::vector<float>{127.5f, 0.0f}),
                                           NumericData(std::vector<int16_t>{300, -5})}};
  EXPECT_EQ(cpu(rgb, 0), 10u | 128u << 8 | 255u << 16);  // 127.5 rounds up; 300 clamps
  EXPECT_EQ(cpu(rgb, 1), 255u);                          // -5 clamps to 0
  // One column holds r, g, b triples back to back, so instance 1 reads elements 3, 4 and 5.
  cm::ColorMode interleaved{
      cm::InstancedRgbInterleavedParams{NumericData(std::vector<uint8_t>{1, 2, 3, 4, 5, 6})}};
  EXPECT_EQ(cpu(interleaved, 1), 4u | 5u << 8 | 6u << 16);
}

TEST(ColorCpu, CategoricalLabelsWrap) {
  // Accent has 8 colours: -1 is the 8th (666666), 9 is the 2nd (beaed4).
  cm::ColorMode mode{cm::CategoricalParams{NumericData(std::vector<int32_t>{-1, 9, 0}),
                                           cm::CategoricalColormap::Accent}};
  EXPECT_EQ(cpu(mode, 0), 0x666666u);
  EXPECT_EQ(cpu(mode, 1), 0xd4aebeu);
  EXPECT_EQ(cpu(mode, 2), 0x7fc97fu);
  // Float labels are cut toward zero (2.9 picks label 2), and NaN is taken as label 0.
  cm::ColorMode floats{cm::CategoricalParams{NumericData(std::vector<float>{2.9f, std::nanf("")}),
                                             cm::CategoricalColormap::Set1}};
  EXPECT_EQ(cpu(floats, 0), 0x4aaf4du);  // truncated to 2
  EXPECT_EQ(cpu(floats, 1), 0x1c1ae4u);  // NaN is label 0
  // With an empty custom palette every label yields 0.
  cm::ColorMode empty{cm::CategoricalCustomParams{NumericData(std::vector<uint8_t>{3}), {}}};
  EXPECT_EQ(cpu(empty, 0), 0u);
  // Custom palettes wrap like the named ones: with two entries, -1 picks the second triple and 2
  // picks the first.
  cm::ColorMode custom{
      cm::CategoricalCustomParams{NumericData(std::vector<int8_t>{-1, 2}), {{1, 2, 3}, {4, 5, 6}}}};
  EXPECT_EQ(cpu(custom, 0), 4u | 5u << 8 | 6u << 16);
  EXPECT_EQ(cpu(custom, 1), 1u | 2u << 8 | 3u << 16);
}

// Each value is normalised as t = (v - min) / (max - min), clamped to 0..1 and looked up in Greys,
// which runs from black at 0 to white at 1 here; 0.5 gives 0x808080.
TEST(ColorCpu, QuantitativeNormalisesOverTheDomain) {
  auto greys = [](std::vector<float> v, std::optional<std::pair<float, float>> domain,
                  bool reverse) {
    return cm::ColorMode{cm::QuantitativeParams{NumericData(std::move(v)),
                                                cm::QuantitativeColormap::Greys, reverse, domain}};
  };
  // No domain: (0, 1), not the data's extent; outside values clamp to the ends.
  auto plain = greys({0.5f, 2.0f, -1.0f}, std::nullopt, false);
  EXPECT_EQ(cpu(plain, 0), 0x808080u);
  EXPECT_EQ(cpu(plain, 1), 0xffffffu);
  EXPECT_EQ(cpu(plain, 2), 0x000000u);
  // Reverse flips the colormap, so 0 gives the white end.
  auto reversed = greys({0.0f}, std::nullopt, true);
  EXPECT_EQ(cpu(reversed, 0), 0xffffffu);
  // (15 - 10) / (20 - 10) = 0.5, the same grey as 0.5 over the default domain.
  auto domain = greys({15.0f}, std::pair<float, float>{10.0f, 20.0f}, false);
  EXPECT_EQ(cpu(domain, 0), 0x808080u);
  // min == max: above maps to 1, at or below to 0.
  auto flat = greys({5.0f, 5.1f, 4.0f}, std::pair<float, float>{5.0f, 5.0f}, false);
  EXPECT_EQ(cpu(flat, 0), 0x000000u);
  EXPECT_EQ(cpu(flat, 1), 0xffffffu);
  EXPECT_EQ(cpu(flat, 2), 0x000000u);
}

// Scales by 255, rounds and clamps: 0.5 * 255 = 127.5 → 128, values outside 0..1 go to 0 or 255,
// and NaN goes to 0.
TEST(ColorCpu, ChannelRounding) {
  EXPECT_EQ(cm::channel_to_byte(0.5f), 128);
  EXPECT_EQ(cm::channel_to_byte(-0.2f), 0);
  EXPECT_EQ(cm::channel_to_byte(1.7f), 255);
  EXPECT_EQ(cm::channel_to_byte(std::nanf("")), 0);
}

// With no mode the plan binds no textures, so binding base 4 goes unused. It uses mode code 0 and
// opaque black, and the getter reads the uniform colour.
TEST(ColorGpuPlan, UniformAndAbsentModes) {
  auto none = cm::plan_color_mode(std::nullopt, cm::ColorFamily::Fill, 4);
  EXPECT_TRUE(none.textures.empty());
  EXPECT_EQ(none.mode, 0u);
  EXPECT_EQ(none.color, (cm::Rgba{0, 0, 0, 1}));
  EXPECT_TRUE(contains(none.wgsl, "fn get_fill_color(instance_index: u32) -> vec3<f32>"));
  EXPECT_TRUE(contains(none.wgsl, "return u.fill_color.rgb;"));

  // Byte channels become floats in 0..1 (128 / 255 ≈ 0.50196), and the family only changes the
  // getter's name.
  auto uniform =
      cm::plan_color_mode(cm::ColorMode{cm::Rgb{255, 128, 0}}, cm::ColorFamily::Stroke, 0);
  EXPECT_NEAR(uniform.color[1], 0.50196f, 1e-5f);
  EXPECT_TRUE(contains(uniform.wgsl, "fn get_stroke_color("));
}

// A categorical plan is mode code 3 with two textures in order, labels then palette, bound at the
// base binding and base + 1. The labels texture's sampled type follows the column's element type:
// int16 gives i32 here, and R8Uint gives u32 below. The "{{" checks make sure no template
// placeholder is left in the module.
TEST(ColorGpuPlan, CategoricalBindsLabelsAndPalette) {
  cm::ColorMode mode{cm::CategoricalParams{NumericData(std::vector<int16_t>{1}),
                                           cm::CategoricalColormap::Pastel1}};
  auto plan = cm::plan_color_mode(mode, cm::ColorFamily::Fill, 5);
  EXPECT_EQ(plan.mode, 3u);
  ASSERT_EQ(plan.textures.size(), 2u);
  EXPECT_EQ(plan.textures[0].label, "fill_color labels Texture");
  EXPECT_TRUE(plan.textures[0].column.has_value());
  EXPECT_EQ(plan.textures[1].label, "fill_color palette Texture");
  EXPECT_EQ(plan.textures[1].palette.size(), 9u);
  EXPECT_TRUE(contains(plan.wgsl, "@group(0) @binding(5) var fill_color_labels: texture_2d<i32>;"));
  EXPECT_TRUE(
      contains(plan.wgsl, "@group(0) @binding(6) var fill_color_palette: texture_2d<f32>;"));
  EXPECT_FALSE(contains(plan.wgsl, "{{"));
  EXPECT_EQ(cm::categorical_stroke_wgsl(0, orvel_core::numeric_data::TexelKind::R8Uint)
                    .find("var stroke_color_labels: texture_2d<u32>") != std::string::npos,
            true);

  // An empty custom palette is still uploaded as one opaque black entry, so the palette texture
  // has one texel.
  cm::ColorMode empty{cm::CategoricalCustomParams{NumericData(std::vector<uint8_t>{0}), {}}};
  auto e = cm::plan_color_mode(empty, cm::ColorFamily::Fill, 0);
  ASSERT_EQ(e.textures.size(), 2u);
  EXPECT_EQ(e.textures[1].palette, (std::vector<cm::Rgba>{{0, 0, 0, 1}}));
}

// Quantitative plans are mode code 5 and pass reverse as 1u and the domain unchanged, with a
// single values texture. The colormap function is prefixed by family, so fill and stroke functions
// carry different names.
TEST(ColorGpuPlan, QuantitativeFillAndStrokeUseDistinctColormapFunctions) {
  cm::ColorMode mode{cm::QuantitativeParams{NumericData(std::vector<double>{0.5}),
                                            cm::QuantitativeColormap::Viridis, true,
                                            std::pair<float, float>{2.0f, 3.0f}}};
  auto fill = cm::plan_color_mode(mode, cm::ColorFamily::Fill, 0);
  auto stroke = cm::plan_color_mode(mode, cm::ColorFamily::Stroke, 1);
  EXPECT_EQ(fill.mode, 5u);
  EXPECT_EQ(fill.reverse, 1u);
  EXPECT_EQ(fill.domain, (std::pair<float, float>{2.0f, 3.0f}));
  ASSERT_EQ(fill.textures.size(), 1u);
  EXPECT_EQ(fill.textures[0].label, "fill_color values Texture");
  EXPECT_TRUE(contains(fill.wgsl, "fn fill_color_viridis(x: f32)"));
  EXPECT_TRUE(contains(stroke.wgsl, "fn stroke_color_viridis(x: f32)"));
  EXPECT_TRUE(contains(stroke.wgsl, "@binding(1) var stroke_color_values: texture_2d<f32>"));
  EXPECT_FALSE(contains(fill.wgsl, "{{"));

  // With no domain the plan falls back to (0, 1), the same default the CPU path uses.
  cm::ColorMode no_domain{cm::QuantitativeParams{
      NumericData(std::vector<double>{0.5}), cm::QuantitativeColormap::Jet, false, {}}};
  EXPECT_EQ(cm::plan_color_mode(no_domain, cm::ColorFamily::Fill, 0).domain,
            (std::pair<float, float>{0.0f, 1.0f}));
}

// An absent opacity yields value 1 with no column, and a uniform one carries its value with no
// column. An instanced width gets a column bound at the given binding, typed u32 for uint8 data,
// while its uniform value stays 1.
TEST(ScalarModes, CpuAndPlans) {
  std::optional<sm::OpacityMode> none;
  auto absent = sm::plan_stroke_opacity_mode(none, 2);
  EXPECT_FALSE(absent.column.has_value());
  EXPECT_EQ(absent.value, 1.0f);
  EXPECT_TRUE(contains(absent.wgsl, "fn get_stroke_opacity(poly_index: u32) -> f32"));
  EXPECT_TRUE(contains(absent.wgsl, "return u.stroke_opacity;"));

  auto uniform = sm::plan_fill_opacity_mode(sm::OpacityMode{0.25f}, 2);
  EXPECT_FALSE(uniform.column.has_value());
  EXPECT_EQ(uniform.value, 0.25f);

  sm::SizeMode instanced{sm::InstancedSizeParams{NumericData(std::vector<uint8_t>{3, 4})}};
  auto plan = sm::plan_stroke_width_mode(instanced, 7);
  ASSERT_TRUE(plan.column.has_value());
  EXPECT_EQ(plan.label, "stroke_width values Texture");
  EXPECT_EQ(plan.value, 1.0f);
  EXPECT_TRUE(
      contains(plan.wgsl, "@group(0) @binding(7) var stroke_width_values: texture_2d<u32>;"));
  EXPECT_TRUE(contains(plan.wgsl, "fn get_stroke_width(poly_index: u32) -> f32"));
  EXPECT_FALSE(contains(plan.wgsl, "{{"));

  // cpu_size reads the instance's element, returns a constant size as is, and falls back to the
  // third argument when no mode is given.
  EXPECT_EQ(sm::cpu_size(instanced, 1, 9.0f), 4.0f);
  EXPECT_EQ(sm::cpu_size(sm::SizeMode{2.5f}, 1, 9.0f), 2.5f);
  EXPECT_EQ(sm::cpu_size(std::nullopt, 1, 9.0f), 9.0f);
  EXPECT_EQ(sm::cpu_opacity(
                sm::OpacityMode{sm::InstancedOpacityParams{NumericData(std::vector<float>{1.5f})}},
                0, 1.0f),
            1.5f);  // values outside 0..1 are used unchanged
}

// An empty bound means no bound on that side. An empty exclusivity flag acts as inclusive, as the
// second case below shows with 1.0 admitted at min 1.0.
em::EmphasisCriteria quantitative(std::vector<float> v, std::optional<float> min,
                                  std::optional<float> max, std::optional<bool> min_ex = {},
                                  std::optional<bool> max_ex = {}) {
  return {em::QuantitativeCriteriaParams{NumericData(std::move(v)), min, max, min_ex, max_ex}};
}

em::EmphasisCriteria categorical(std::vector<float> v, std::vector<int64_t> codes) {
  return {em::CategoricalCriteriaParams{NumericData(std::move(v)), std::move(codes)}};
}

// An empty list includes every instance. In the cases, NaN fails any bound but passes when there
// is none. Categorical values are cut toward zero (2.9 matches code 2), NaN matches no code, and
// an empty code list matches nothing.
TEST(EmphasisCpu, Criteria) {
  EXPECT_TRUE(em::cpu_is_included({}, 0));
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    em::EmphasisCriteria criterion;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {quantitative({0.5f, 0.50001f, 0.4f}, 0.5f, {}, true), {false, true, false}},
      {quantitative({1.0f, 0.9f, 7.0f}, 1.0f, {}), {true, false, true}},
      {quantitative({10.0f, 10.5f, -3.0f}, {}, 10.0f), {true, false, true}},
      {quantitative({10.0f, 9.0f}, {}, 10.0f, {}, true), {false, true}},
      {quantitative({std::nanf(""), 1.0f}, 0.0f, 2.0f), {false, true}},
      {quantitative({std::nanf("")}, {}, {}), {true}},
      // Infinite bounds: -inf / +inf are no bound; +inf as min admits only +inf.
      {quantitative({-inf, 1.0f}, -inf, inf), {true, true}},
      {quantitative({inf, 3e38f}, inf, {}), {true, false}},
      {quantitative({inf}, inf, {}, true), {false}},
      {quantitative({-inf, -3e38f}, {}, -inf), {true, false}},
      {categorical({2.9f, 3.0f, -1.0f, std::nanf("")}, {2, -1}), {true, false, true, false}},
      {categorical({0.0f}, {0}), {true}},  // NaN-free zero
      {categorical({1.0f}, {}), {false}},
      // A code outside i32 matches nothing, as in the shader.
      {categorical({2147483648.0f}, {2147483648}), {false}},
  };
  // Each case runs as a one-criterion list, and the message names the case and element if a check
  // fails.
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    for (std::size_t i = 0; i < cases[c].expected.size(); ++i) {
      EXPECT_EQ(em::cpu_is_included({cases[c].criterion}, i), cases[c].expected[i])
          << "case " << c << " element " << i;
    }
  }
  // AND over the list.
  std::vector<em::EmphasisCriteria> both = {quantitative({1, 5}, 2.0f, {}),
                                            categorical({1, 5}, {1})};
  // Element 0 (value 1) fails min 2, and element 1 (value 5) passes the bound but not code 1, so
  // the AND rejects both.
  EXPECT_FALSE(em::cpu_is_included(both, 0));
  EXPECT_FALSE(em::cpu_is_included(both, 1));
}

// These literals go into the WGSL comparisons, always as a mantissa followed by e and a decimal
// exponent, e.g. 10 becomes 1e1.
TEST(EmphasisGpuPlan, ExponentLiterals) {
  EXPECT_EQ(em::format_exponent(0.5f), "5e-1");
  EXPECT_EQ(em::format_exponent(10.0f), "1e1");
  EXPECT_EQ(em::format_exponent(-3.25f), "-3.25e0");
  EXPECT_EQ(em::format_exponent(std::numeric_limits<float>::max()), "3.4028235e38");
}

// An empty list yields only the named function returning true and binds no textures, so base
// binding 3 is unused.
TEST(EmphasisGpuPlan, EmptyListIsTrue) {
  auto plan = em::plan_emphasis_criteria({}, "is_filtered_in", "filter_data", 3);
  EXPECT_TRUE(plan.textures.empty());
  EXPECT_EQ(plan.wgsl, "fn is_filtered_in(instance_index: u32) -> bool {\n    return true;\n}\n");
}

// A criterion with no bounds gets no function or texture. Later criteria still keep their list
// index in names, so the second one is filter_data_1, and its texture takes the first free
// binding, 3.
TEST(EmphasisGpuPlan, TermsCountEveryCriterion) {
  std::vector<em::EmphasisCriteria> list = {quantitative({1}, {}, {}),
                                            quantitative({1}, 0.5f, {}, true)};
  auto plan = em::plan_emphasis_criteria(list, "is_filtered_in", "filter_data", 3);
  ASSERT_EQ(plan.textures.size(), 1u);
  EXPECT_EQ(plan.textures[0].label, "filter_data_1 values Texture");
  EXPECT_TRUE(contains(plan.wgsl, "@group(0) @binding(3) var filter_data_1: texture_2d<f32>;"));
  EXPECT_TRUE(contains(plan.wgsl, "fn is_filtered_in_1(instance_index: u32) -> bool"));
  EXPECT_TRUE(contains(plan.wgsl, "return value > 5e-1;"));
  EXPECT_TRUE(contains(plan.wgsl,
                       "    if (!is_filtered_in_1(instance_index)) {\n        return false;\n    }\n"
                       "    return true;\n}\n"));
  EXPECT_FALSE(contains(plan.wgsl, "is_filtered_in_0"));
  EXPECT_FALSE(contains(plan.wgsl, "{{"));
}

// An exclusive max with an inclusive min gives >= and <. For the uint16 codes column the texture
// is u32. The code 1 << 40 lies outside i32 and is left out, leaving two codes, and -2147483648 is
// written as an expression. The empty-code criterion gets a function returning false but no
// texture, so three criteria bind two textures.
TEST(EmphasisGpuPlan, TwoBoundsAndCategorical) {
  std::vector<em::EmphasisCriteria> list = {
      quantitative({1}, -3.25f, 10.0f, {}, true),
      em::EmphasisCriteria{em::CategoricalCriteriaParams{NumericData(std::vector<uint16_t>{1}),
                                                         {4, -2147483648LL, 1LL << 40}}},
      categorical({1}, {})};
  auto plan = em::plan_emphasis_criteria(list, "is_selected_in", "select_data", 0);
  ASSERT_EQ(plan.textures.size(), 2u);
  EXPECT_EQ(plan.textures[1].label, "select_data_1 codes Texture");
  EXPECT_TRUE(contains(plan.wgsl, "return value >= -3.25e0 && value < 1e1;"));
  EXPECT_TRUE(contains(plan.wgsl, "var select_data_1: texture_2d<u32>;"));
  EXPECT_TRUE(contains(plan.wgsl, "array<i32, 2>(4, (-2147483647 - 1))"));
  EXPECT_TRUE(
      contains(plan.wgsl, "fn is_selected_in_2(instance_index: u32) -> bool {\n    return false;"));
  EXPECT_TRUE(contains(plan.wgsl,
                       "    if (!is_selected_in_0(instance_index)) {\n        return false;\n    }\n"
                       "    if (!is_selected_in_1(instance_index)) {\n        return false;\n    }\n"
                       "    if (!is_selected_in_2(instance_index)) {\n        return false;\n    }\n"
                       "    return true;\n}\n"));
  EXPECT_FALSE(contains(plan.wgsl, "{{"));
}

// -inf..inf counts as no bound, so f_0 is never emitted. A +inf min becomes value > float max, and
// an exclusive -inf max becomes a function that returns false. A NaN bound makes planning throw
// RequestFault.
TEST(EmphasisGpuPlan, NonFiniteBoundsNeverReachTheShader) {
  const float inf = std::numeric_limits<float>::infinity();
  auto plan = em::plan_emphasis_criteria({quantitative({1}, -inf, inf), quantitative({1}, inf, {}),
                                          quantitative({1}, {}, -inf, {}, true)},
                                         "f", "d", 0);
  EXPECT_FALSE(contains(plan.wgsl, "inf"));
  EXPECT_FALSE(contains(plan.wgsl, "f_0("));
  EXPECT_TRUE(contains(plan.wgsl, "return value > 3.4028235e38;"));
  EXPECT_TRUE(contains(plan.wgsl, "fn f_2(instance_index: u32) -> bool {\n    return false;"));
  EXPECT_THROW(em::plan_emphasis_criteria({quantitative({1}, std::nanf(""), {})}, "f", "d", 0),
               orvel_core::RequestFault);
}

}  // namespace
