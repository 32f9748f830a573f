// Glyph data of the text layer: atlas cells, instance placement, packing and font failures.
#include <gtest/gtest.h>

#include <cstring>

#include "fault.hpp"
#include "layers/text_glyphs.hpp"

namespace {
using namespace orvel_core;
using namespace orvel_core::layers;
using text_glyphs::TextAlignMode;
using text_glyphs::TextBaselineMode;

// Builds glyph data for the given strings with every string anchored at (5, 7), a size of 12,
// Start alignment, the Alphabetic baseline and the built-in fallback face unless told otherwise,
// so each test varies only what it names.
text_glyphs::CachedInternalTextLayerData build(
    std::vector<std::string> texts, float size = 12.0f, TextAlignMode align = TextAlignMode::Start,
    TextBaselineMode baseline = TextBaselineMode::Alphabetic,
    const text_fonts::FontSource& font =
        text_fonts::FontSource::builtin(text_fonts::fallback_face())) {
  // One x and one y per string keeps the position arrays as long as the text list; an empty list
  // gives empty arrays, which the empty-atlas test relies on.
  std::vector<float> xs(texts.size(), 5.0f), ys(texts.size(), 7.0f);
  return text_glyphs::build_internal_text_layer_data(font, texts, NumericData(xs),
                                                     NumericData(ys), size, align, baseline);
}

float value(const text_glyphs::CachedInternalTextLayerData& d, std::size_t instance,
            std::size_t field) {
  // Instances are stored flat, kInstanceFloats floats each, so field f of instance i sits at i *
  // kInstanceFloats + f; at() throws instead of reading past the end when an instance is missing.
  return d.instances.at(instance * text_glyphs::kInstanceFloats + field);
}

TEST(TextGlyphs, OneLetterHasOneCellAndOneHalfSizeInstance) {
  auto d = build({"A"});
  ASSERT_EQ(d.instance_count(), 1u);
  // Fields 4 and 5 hold half the bitmap's width and height, so doubling them gives the cell's size
  // in texels, which the atlas size and texture coordinates below are checked against.
  const float w = value(d, 0, 4) * 2, h = value(d, 0, 5) * 2;  // bitmap size
  EXPECT_GT(w, 4.0f);
  // A lone glyph makes an atlas two texels wider and taller than its bitmap: with a 7 by 9 bitmap
  // the atlas is 9 by 11.
  EXPECT_EQ(d.atlas_width, static_cast<uint32_t>(w) + 2);
  EXPECT_EQ(d.atlas_height, static_cast<uint32_t>(h) + 2);
  EXPECT_EQ(value(d, 0, 0), 5.0f);  // anchor
  EXPECT_EQ(value(d, 0, 1), 7.0f);
  // The bitmap starts at column 0 and row 1, so the texture coordinates are u0 = 0, v0 = 1 /
  // height, u1 = w / width and v1 = (1 + h) / height; for the 7 by 9 bitmap in a 9 by 11 atlas
  // that is 0, 1/11, 7/9 and 10/11.
  EXPECT_FLOAT_EQ(value(d, 0, 6), 0.0f);                     // u0: column 0
  EXPECT_FLOAT_EQ(value(d, 0, 7), 1.0f / d.atlas_height);    // v0: row 1
  EXPECT_FLOAT_EQ(value(d, 0, 8), w / d.atlas_width);
  EXPECT_FLOAT_EQ(value(d, 0, 9), (1.0f + h) / d.atlas_height);
  EXPECT_EQ(value(d, 0, 10), 0.0f);
  // The margin rows and columns stay empty.
  for (uint32_t x = 0; x < d.atlas_width; ++x) EXPECT_EQ(d.atlas[x], 0);
  // At least one non-zero texel shows the glyph was rasterised into the atlas, not only given
  // space in it.
  bool covered = false;
  for (uint8_t c : d.atlas) covered |= c > 0;
  EXPECT_TRUE(covered);
}

TEST(TextGlyphs, RepeatedLettersShareOneCellAndSpacesHaveNoInstance) {
  const auto one = build({"A"});
  // The space between the letters produces no instance, so "A A" gives exactly two instances.
  const auto d = build({"A A"});
  ASSERT_EQ(d.instance_count(), 2u);
  // An atlas the same size as the one for a single "A" shows both instances read the same cell,
  // which the equal u0 values confirm.
  EXPECT_EQ(d.atlas_width, one.atlas_width);  // one cell for both
  EXPECT_EQ(d.atlas_height, one.atlas_height);
  EXPECT_EQ(value(d, 0, 10), 0.0f);
  EXPECT_EQ(value(d, 1, 10), 0.0f);
  EXPECT_EQ(value(d, 0, 6), value(d, 1, 6));
  // Field 2 is the horizontal offset from the anchor, so the second letter, placed after the first
  // and the space, has the larger value.
  EXPECT_GT(value(d, 1, 2), value(d, 0, 2));  // the second A is further right
}

TEST(TextGlyphs, AlignmentShiftsByTheStringWidth) {
  const auto start = build({"AB"});
  const auto middle = build({"AB"}, 12.0f, TextAlignMode::Middle);
  const auto end = build({"AB"}, 12.0f, TextAlignMode::End);
  // Middle moves every glyph left by half the string's width and End by the whole width, so the
  // End shift is twice the Middle shift.
  const float shift_middle = value(start, 0, 2) - value(middle, 0, 2);
  const float shift_end = value(start, 0, 2) - value(end, 0, 2);
  EXPECT_GT(shift_middle, 3.0f);
  EXPECT_NEAR(shift_end, 2 * shift_middle, 1e-4);
  // The second glyph moves by the same amount as the first, so the shift is taken per string, not
  // per glyph.
  EXPECT_NEAR(value(start, 1, 2) - value(middle, 1, 2), shift_middle, 1e-4);
}

TEST(TextGlyphs, BaselineOffsetsAreFractionsOfTheTextSize) {
  const auto alphabetic = build({"A"}, 20.0f);
  const auto top = build({"A"}, 20.0f, TextAlignMode::Start, TextBaselineMode::Top);
  const auto bottom = build({"A"}, 20.0f, TextAlignMode::Start, TextBaselineMode::Bottom);
  // Field 3 is the vertical offset; at size 20, Top lies (0.013 - 0.785) * 20 = -15.44 from the
  // alphabetic offset and Bottom lies (1 - 0.785) * 20 = 4.3 from it.
  EXPECT_NEAR(value(top, 0, 3) - value(alphabetic, 0, 3), (0.013f - 0.785f) * 20, 1e-4);
  EXPECT_NEAR(value(bottom, 0, 3) - value(alphabetic, 0, 3), (1.0f - 0.785f) * 20, 1e-4);
}

TEST(TextGlyphs, NothingToDrawGivesAnEmptyAtlas) {
  // No strings, one empty string, and only a space and a newline all give no drawable glyph, hence
  // no instances, a 0 by 0 atlas and no atlas error.
  for (const auto& texts : std::vector<std::vector<std::string>>{{}, {""}, {" ", "\n"}}) {
    const auto d = build(texts);
    EXPECT_EQ(d.instance_count(), 0u);
    EXPECT_EQ(d.atlas_width, 0u);
    EXPECT_EQ(d.atlas_height, 0u);
    EXPECT_FALSE(d.atlas_error);
  }
  // A zero, negative or NaN size also yields no instances instead of a degenerate atlas.
  EXPECT_EQ(build({"A"}, 0.0f).instance_count(), 0u);
  EXPECT_EQ(build({"A"}, -3.0f).instance_count(), 0u);
  EXPECT_EQ(build({"A"}, std::numeric_limits<float>::quiet_NaN()).instance_count(), 0u);
}

TEST(TextGlyphs, GlyphsThatCannotFitTheAtlasAreReportedNotRasterised) {
  // Sixteen distinct letters at size 1500 need more atlas room than allowed, so the error is set
  // and nothing is rasterised.
  const auto huge = build({"ABCDEFGHIJKLMNOP"}, 1500.0f);
  ASSERT_TRUE(huge.atlas_error);
  EXPECT_NE(huge.atlas_error->find("do not fit the text atlas"), std::string::npos);
  EXPECT_TRUE(huge.atlas.empty());
  // Even one glyph at a size of 1e9 is reported as not fitting instead of being rasterised.
  EXPECT_TRUE(build({"A"}, 1e9f).atlas_error);
  // Thousands of identical glyphs fit.
  const auto many = build({std::string(5000, 'x')}, 40.0f);
  EXPECT_FALSE(many.atlas_error);
  EXPECT_EQ(many.instance_count(), 5000u);
  EXPECT_LE(many.atlas_width, 100u);
}

TEST(TextGlyphs, PackingStartsANewShelfPastTheWidthLimit) {
  // pack_cells takes bitmap sizes and a shelf width limit and returns each cell's top-left corner
  // plus the packed width and height.
  const auto packed = text_glyphs::pack_cells({{10, 5}, {10, 8}, {10, 2}, {0, 0}}, 25);
  // Cells are 12 wide: two fit a 25-wide shelf.
  ASSERT_EQ(packed.positions.size(), 4u);
  // Each cell takes its size plus 2, so the 10 by 5 and 10 by 8 cells take 12 columns each; a
  // third would reach 36, over 25, so it opens a new shelf.
  EXPECT_EQ(packed.positions[0], std::make_pair(0u, 0u));
  EXPECT_EQ(packed.positions[1], std::make_pair(12u, 0u));
  // The first shelf's height is its tallest cell plus 2: max(5, 8) + 2 = 10, so the second shelf
  // starts at y = 10.
  EXPECT_EQ(packed.positions[2], std::make_pair(0u, 10u));
  EXPECT_EQ(packed.positions[3], std::make_pair(12u, 10u));  // an empty cell is 3 x 3
  // The width is the widest shelf (12 + 12 = 24) and the height is 10 plus the second shelf's
  // max(2 + 2, 3) = 4, giving 14.
  EXPECT_EQ(packed.width, 24u);
  EXPECT_EQ(packed.height, 14u);
  // A single cell wider than the limit gets its own shelf.
  const auto wide = text_glyphs::pack_cells({{4, 4}, {40, 4}}, 25);
  // The 40-wide cell needs 42 columns, more than the limit, so it is placed alone on a shelf below
  // the first (4 + 2 = 6), and the packed width becomes 42.
  EXPECT_EQ(wide.positions[1], std::make_pair(0u, 6u));
  EXPECT_EQ(wide.width, 42u);
}

TEST(TextGlyphs, MalformedFetchedFontIsARequestFault) {
  // None of these payloads is a usable font: an empty buffer, plain text and two short byte
  // sequences.
  const std::vector<std::vector<uint8_t>> payloads = {
      {},
      {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'},
      {0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00},
      {'O', 'T', 'T', 'O', 0x7f, 0xff, 0x00, 0x00},
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(payloads[i]);
    // A fetched font is identified by a family/weight/style string, and that identity is what the
    // parsed-font check below looks up.
    auto font = text_fonts::FontSource::fetched("Broken" + std::to_string(i) + "/Normal/Normal",
                                                bytes);
    try {
      build({"A"}, 12.0f, TextAlignMode::Start, TextBaselineMode::Alphabetic, font);
      // Reaching this line means the malformed payload built glyph data without a fault.
      ADD_FAILURE() << "payload " << i << " was accepted";
    } catch (const RequestFault& e) {
      // rfind with position 0 only matches at the start, so this checks that the message begins
      // with "load font".
      EXPECT_EQ(std::string(e.what()).rfind("load font", 0), 0u) << e.what();
    }
    // A failed parse leaves no parsed font stored under the identity.
    EXPECT_FALSE(text_fonts::has_parsed_font(font.identity));
  }
}

TEST(TextGlyphs, TruncatedRealFontNeverCrashes) {
  const auto full = text_fonts::builtin_face_bytes("NimbusSans-Bold.otf");
  ASSERT_GT(full.size(), 1000u);
  // The cuts leave 12 bytes, 200 bytes, a third of the file and all but the last 7 bytes, so both
  // the header and the tables are broken at different depths.
  for (std::size_t cut : {std::size_t{12}, std::size_t{200}, full.size() / 3, full.size() - 7}) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(full.begin(), full.begin() + cut);
    auto font = text_fonts::FontSource::fetched("Cut" + std::to_string(cut), bytes);
    // Building may succeed or fail; the test only requires that a failure be a RequestFault
    // starting with "load font", and any other exception or a crash fails the test.
    try {
      build({"AbC"}, 12.0f, TextAlignMode::Start, TextBaselineMode::Alphabetic, font);
    } catch (const RequestFault& e) {
      EXPECT_EQ(std::string(e.what()).rfind("load font", 0), 0u) << e.what();
    }
  }
}

TEST(TextFonts, BuiltinFacesAndFontKeys) {
  using render_traits::FontStyle;
  using render_traits::FontWeight;
  // Weight and style pick the face within a family, and Oblique maps to the same file as Italic.
  EXPECT_EQ(text_fonts::builtin_face("Helvetica", FontWeight::Bold, FontStyle::Italic),
            "NimbusSans-BoldItalic.otf");
  EXPECT_EQ(text_fonts::builtin_face("Helvetica", FontWeight::Normal, FontStyle::Oblique),
            "NimbusSans-Italic.otf");
  // "Times" and "Times-Roman" name the same face.
  EXPECT_EQ(text_fonts::builtin_face("Times", FontWeight::Normal, FontStyle::Normal),
            text_fonts::builtin_face("Times-Roman", FontWeight::Normal, FontStyle::Normal));
  // Symbol has a single face, returned whatever the weight and style.
  EXPECT_EQ(text_fonts::builtin_face("Symbol", FontWeight::Bold, FontStyle::Italic),
            "StandardSymbolsPS.otf");
  // Family names are matched case-sensitively, so lowercase "helvetica" finds no face.
  EXPECT_FALSE(text_fonts::builtin_face("helvetica", FontWeight::Normal, FontStyle::Normal));
  // A font key joins family, weight and style with slashes, and a store key adds ".ttf" to the
  // same form.
  EXPECT_EQ(text_fonts::font_key("Courier", FontWeight::Bold, FontStyle::Italic),
            "Courier/Bold/Italic");
  EXPECT_EQ(text_fonts::font_store_key("F", FontWeight::Bold, FontStyle::Normal),
            "F/Bold/Normal.ttf");
  // All fourteen faces are embedded and parse.
  for (const char* face :
       {"NimbusSans-Regular.otf", "NimbusSans-Italic.otf", "NimbusSans-Bold.otf",
        "NimbusSans-BoldItalic.otf", "NimbusMonoPS-Regular.otf", "NimbusMonoPS-Italic.otf",
        "NimbusMonoPS-Bold.otf", "NimbusMonoPS-BoldItalic.otf", "NimbusRoman-Regular.otf",
        "NimbusRoman-Italic.otf", "NimbusRoman-Bold.otf", "NimbusRoman-BoldItalic.otf",
        "D050000L.otf", "StandardSymbolsPS.otf"}) {
    // Rasterising "a" with each embedded face yields a non-empty atlas, which shows that the
    // face's bytes are present and parse.
    auto d = build({"a"}, 12.0f, TextAlignMode::Start, TextBaselineMode::Alphabetic,
                   text_fonts::FontSource::builtin(face));
    EXPECT_FALSE(d.atlas.empty()) << face;
  }
}

TEST(TextFonts, Utf8DecodingReplacesInvalidSequences) {
  // A valid two-byte sequence decodes to its single code point.
  EXPECT_EQ(text_fonts::decode_utf8("a\xc3\xa9"), U"a\u00e9");
  // An invalid lead byte becomes one U+FFFD and decoding resumes at the next byte.
  EXPECT_EQ(text_fonts::decode_utf8("\xff" "b"), U"\uFFFDb");
  // A three-byte sequence cut short after two bytes gives one U+FFFD per byte read.
  EXPECT_EQ(text_fonts::decode_utf8("\xe2\x82"), U"\uFFFD\uFFFD");
  // An encoded surrogate is rejected byte by byte, giving three replacement characters.
  EXPECT_EQ(text_fonts::decode_utf8("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
}

}  // namespace
