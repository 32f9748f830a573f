/*
 * These tests drive ShaderBuilder and the colormap and palette tables through their public calls.
 * Each define call replaces every {{name}} placeholder in the current text. Text inserted by one
 * call is not scanned again by that call, but later calls can fill it. A builder keeps referring
 * to its template until some call actually changes the text. The colormap tests check that the
 * WGSL source matches the returned function name, check sampled RGBA values, and check the size
 * and colours of each categorical palette.
 */
#include "shader_modules.hpp"

#include <gtest/gtest.h>

#include "colormaps_categorical.hpp"
#include "colormaps_quantitative.hpp"

using orvel_core::ShaderBuilder;
using orvel_core::numeric_data::WgslScalar;
namespace cq = orvel_core::colormaps_quantitative;
namespace cc = orvel_core::colormaps_categorical;

namespace {

// The placeholder named in define does not occur in the template, so nothing changes. Comparing
// data() pointers checks that the text is still the template's own storage and no copy was made.
TEST(ShaderBuilder, TemplateWithoutPlaceholdersStaysBorrowed) {
  static constexpr std::string_view kTemplate = "fn main() {}\n";
  ShaderBuilder b(kTemplate);
  b.define("missing", "x");
  EXPECT_TRUE(b.is_borrowed());
  EXPECT_EQ(b.text().data(), kTemplate.data());
  EXPECT_EQ(std::move(b).build(), kTemplate);
}

// Both {{n}} occurrences are replaced in one call, and that first change ends the borrowed state.
TEST(ShaderBuilder, FillsEveryOccurrence) {
  ShaderBuilder b("a {{n}} b {{n}} c");
  b.define("n", "1");
  EXPECT_FALSE(b.is_borrowed());
  EXPECT_EQ(b.text(), "a 1 b 1 c");
}

TEST(ShaderBuilder, InjectedPlaceholdersAreFilledByLaterCalls) {
  ShaderBuilder b("x {{outer}} y");
  // define returns the builder, so the calls chain. The first call inserts "{{inner}}" as text,
  // and the second call then finds it as a new placeholder.
  b.define("outer", "{{inner}}").define("inner", "42");
  EXPECT_EQ(b.text(), "x 42 y");
}

TEST(ShaderBuilder, FirstDefinitionWins) {
  ShaderBuilder b("{{n}}");
  // The first call leaves no {{n}} behind, so the second call finds nothing to replace.
  b.define("n", "first").define("n", "second");
  EXPECT_EQ(b.text(), "first");
}

TEST(ShaderBuilder, BindingIndicesAndScalars) {
  ShaderBuilder b("{{data}} {{data_bidx}} {{data_dtype}}");
  // define_bidx fills data_bidx with the number, and inject_dtype fills data_dtype with the
  // scalar's WGSL spelling. The bare {{data}} stays until define("data") is called.
  b.define_bidx("data", 3).inject_dtype("data", WgslScalar::I32);
  EXPECT_EQ(b.text(), "{{data}} 3 i32");
  b.define("data", "d");
  EXPECT_EQ(b.text(), "d 3 i32");
}

TEST(ShaderBuilder, U32Digits) {
  // The two ends of the u32 range: zero gives a single digit and 4294967295 gives all ten.
  EXPECT_EQ(ShaderBuilder("{{v}}").define_u32("v", 0).build(), "0");
  EXPECT_EQ(ShaderBuilder("{{v}}").define_u32("v", 4294967295u).build(), "4294967295");
}

TEST(ShaderBuilder, ValueIsNotRescannedByTheSameCall) {
  // The inserted value is itself "{{a}}", yet the call ends and leaves it as literal text instead
  // of substituting again.
  EXPECT_EQ(ShaderBuilder("{{a}}").define("a", "{{a}}").build(), "{{a}}");
}

TEST(Colormaps, WgslSourceAndName) {
  auto [source, name] = orvel_core::shader_modules::colormaps::wgsl_source_and_name(2);
  EXPECT_EQ(name, "greys");
  EXPECT_NE(source.find("fn greys(x: f32) -> vec4<f32>"), std::string_view::npos);
  // For every colormap index, the source must define a function named exactly as the returned
  // name, taking an f32.
  for (uint8_t i = 0; i < cq::kColormapCount; ++i) {
    auto [src, fn] = orvel_core::shader_modules::colormaps::wgsl_source_and_name(i);
    EXPECT_NE(src.find("fn " + std::string(fn) + "(x: f32)"), std::string_view::npos);
    // One top-level function only: the first line is the comment.
    EXPECT_EQ(src.substr(0, 3), "// ");
  }
}

void expect_rgba(const cq::Rgba& got, float r, float g, float b, float a) {
  EXPECT_NEAR(got[0], r, 1e-6f);
  EXPECT_NEAR(got[1], g, 1e-6f);
  EXPECT_NEAR(got[2], b, 1e-6f);
  EXPECT_NEAR(got[3], a, 1e-6f);
}

// Jet is checked at both ends and at 0.125, a point between its stops. Greys at 0.5 gives mid
// grey, and Viridis at 1.5 lies outside 0..1 and gives all four channels zero.
TEST(Colormaps, SampleAtStopsAndBetween) {
  const auto jet = static_cast<uint8_t>(cq::QuantitativeColormap::Jet);
  expect_rgba(cq::sample(jet, 0.0f), 0, 0, 131 / 255.0f, 1);
  expect_rgba(cq::sample(jet, 1.0f), 128 / 255.0f, 0, 0, 1);
  expect_rgba(cq::sample(jet, 0.125f), 0, 60 / 255.0f, 170 / 255.0f, 1);
  expect_rgba(cq::sample(static_cast<uint8_t>(cq::QuantitativeColormap::Greys), 0.5f), 0.5f, 0.5f,
              0.5f, 1);
  expect_rgba(cq::sample(static_cast<uint8_t>(cq::QuantitativeColormap::Hot), 0.15f), 115 / 255.0f,
              0, 0, 1);
  expect_rgba(cq::sample(static_cast<uint8_t>(cq::QuantitativeColormap::Viridis), 1.5f), 0, 0, 0,
              0);
}

TEST(Palettes, SizesAndColours) {
  // The expected palette sizes, one entry per palette, in index order.
  const std::size_t sizes[] = {8, 10, 20, 20, 20, 10, 8, 12, 9, 8, 9, 8, 12, 10, 20};
  for (uint8_t i = 0; i < cc::kPaletteCount; ++i) EXPECT_EQ(cc::palette(i).size(), sizes[i]);
  // palette_bytes gives 8-bit RGB triples. palette gives floats in 0..1 with alpha 1, as the
  // Tableau20 checks show.
  const auto set1 = cc::palette_bytes(static_cast<uint8_t>(cc::CategoricalColormap::Set1));
  EXPECT_EQ(set1[0], (std::array<uint8_t, 3>{0xe4, 0x1a, 0x1c}));
  const auto t20 = cc::palette(static_cast<uint8_t>(cc::CategoricalColormap::Tableau20));
  EXPECT_FLOAT_EQ(t20[19][0], 0xd8 / 255.0f);
  EXPECT_FLOAT_EQ(t20[19][3], 1.0f);
}

}  // namespace
