#include <gtest/gtest.h>

#include "layers/text_glyphs.hpp"

namespace {
using namespace orvel_core;
using namespace orvel_core::layers;

text_glyphs::CachedInternalTextLayerData build(std::vector<std::string> texts, float size = 12.0f,
                                               text_glyphs::TextAlignMode align =
                                                   text_glyphs::TextAlignMode::Start,
                                               text_glyphs::TextBaselineMode baseline =
                                                   text_glyphs::TextBaselineMode::Alphabetic) {
  std::vector<float> xs(texts.size(), 0.0f), ys(texts.size(), 0.0f);
  return text_glyphs::build_internal_text_layer_data(
      text_fonts::FontSource::builtin(text_fonts::fallback_face()), texts, NumericData(xs),
      NumericData(ys), size, align, baseline);
}

TEST(TextGlyphs, OneLetterGivesOneInstanceAndItsCell) {
  auto d = build({"A"});
  ASSERT_EQ(d.instance_count(), 1u);
  for (float v : d.instances) std::printf("%g ", v);
  std::printf("\natlas %u x %u\n", d.atlas_width, d.atlas_height);
}
}  // namespace
