// Bitmask layer: its two records, its construction checks, labels, and the CPU side of drawing.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "fault.hpp"
#include "json.hpp"
#include "layers/bitmask_layer.hpp"
#include "reader.hpp"

namespace orvel_core::layers::bitmask_layer {
namespace {

using json::Value;

// Runs f and returns the message of the RequestFault it throws, or "no fault" when f returns
// normally; any other exception type is not caught here and reaches the test framework as an
// error.
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RequestFault& e) {
    return e.what();
  }
  return "no fault";
}

// Parses text as JSON and reads it as BitmaskLayerParams, returning the ReadError message or "no
// error"; a JSON parse failure is not caught, so every case handed to it must be well-formed JSON.
std::string read_error(const char* text) {
  try {
    reader::read<BitmaskLayerParams>(Value::parse(text));
  } catch (const reader::ReadError& e) {
    return e.message();
  }
  return "no error";
}

// True only when a mode is present, holds the Rgb alternative, and that colour is 0,0,0; an absent
// mode or any other alternative gives false.
bool is_black_uniform(const std::optional<color_mode::ColorMode>& mode) {
  return mode && std::holds_alternative<color_mode::Rgb>(mode->value) &&
         std::get<color_mode::Rgb>(mode->value) == color_mode::Rgb{0, 0, 0};
}

TEST(BitmaskParams, ChannelDefaultsInObjectAndSequenceForms) {
  // The keyed form and the empty positional form must produce identical defaults, so every
  // expectation below runs for both.
  for (const char* text : {"{}", "[]"}) {
    const auto c = reader::read<BitmaskChannelSettings>(Value::parse(text));
    EXPECT_FALSE(c.stroked);
    EXPECT_TRUE(c.filled);
    EXPECT_TRUE(is_black_uniform(c.stroke_color));
    EXPECT_TRUE(is_black_uniform(c.fill_color));
    // ASSERT rather than EXPECT, so the std::get calls below never reach into an empty optional.
    ASSERT_TRUE(c.stroke_width && c.stroke_opacity && c.fill_opacity);
    // std::get<float> throws if the default is held as any alternative other than a plain float,
    // so this also pins the alternative, not only the number.
    EXPECT_EQ(std::get<float>(c.stroke_width->value), 1.0f);
    EXPECT_EQ(std::get<float>(c.fill_opacity->value), 1.0f);
    // By default the background's colours are followed and its opacities and stroke width are not;
    // no background value is stored yet.
    EXPECT_TRUE(c.enable_background_fill_color && c.enable_background_stroke_color);
    EXPECT_FALSE(c.enable_background_fill_opacity || c.enable_background_stroke_opacity ||
                 c.enable_background_stroke_width);
    EXPECT_FALSE(c.background_fill_color || c.background_stroke_width);
  }
  // [true]: stroked, and still filled with the defaults.
  const auto stroked = reader::read<BitmaskChannelSettings>(Value::parse("[true]"));
  EXPECT_TRUE(stroked.stroked && stroked.filled);
  // An explicit null is no mode at all, unlike an absent key.
  const auto nulls = reader::read<BitmaskChannelSettings>(
      Value::parse(R"({"stroke_color": null, "fill_opacity": null})"));
  EXPECT_FALSE(nulls.stroke_color.has_value());
  EXPECT_FALSE(nulls.fill_opacity.has_value());
  // Nulling two siblings leaves fill_color at its default, so null acts per key.
  EXPECT_TRUE(is_black_uniform(nulls.fill_color));
}

TEST(BitmaskParams, LayerDefaultsAndSequenceForm) {
  const auto p = reader::read<BitmaskLayerParams>(Value::parse("{}"));
  EXPECT_EQ(p.dimension_order, DimensionOrder::CYX);
  EXPECT_EQ(p.stroke_width_unit_mode, UnitsMode::Pixels);
  EXPECT_EQ(p.opacity, 1.0f);
  EXPECT_EQ(p.data.dtype(), numeric_data::DType::Uint8);
  // Shape and channel list both start empty, and such a record cannot be built: it fails the first
  // construction check in ChecksRunInOrderWithTheirMessages.
  EXPECT_TRUE(p.shape.empty() && p.channel_settings.empty());

  // Twelve positional values fill the fields in declaration order; the thirteen-value case in the
  // next test is refused, so twelve is the full length. The data may be given as an object even
  // inside the sequence, and [[]] is one channel read from an empty sequence.
  const auto q = reader::read<BitmaskLayerParams>(Value::parse(
      R"(["m", null, "Pixels", "Data", "Data", [1, 2], null, "YXC", [1, 1, 1], [[]], 0.5,
          {"dtype": "Int16", "values": [-3]}])"));
  EXPECT_EQ(q.layer_id, "m");
  EXPECT_EQ(q.stroke_width_unit_mode, UnitsMode::Data);
  EXPECT_EQ(q.pixel_offset, std::make_pair(1u, 2u));
  EXPECT_EQ(q.dimension_order, DimensionOrder::YXC);
  ASSERT_EQ(q.channel_settings.size(), 1u);
  EXPECT_EQ(q.opacity, 0.5f);
  EXPECT_EQ(q.data.dtype(), numeric_data::DType::Int16);
}

// Reading stops at the first error and reports it: too many positional values (13 for the layer,
// 20 for a channel), a non-record value, a negative shape entry for a u32, a colour component
// above 255, a short offset pair, a repeated key, or a dimension order in the wrong case.
TEST(BitmaskParams, MalformedRecordsNameWhatWasExpected) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["", null, "Data", "Data", "Pixels", null, null, "CYX", [], [], 1, ["Uint8", []], 0])",
       "invalid length 13, expected fewer elements in array"},
      {R"({"channel_settings": [[false,true,null,null,null,null,null,[],[],null,null,null,
           null,null,true,true,false,false,false,1]]})",
       "invalid length 20, expected fewer elements in array"},
      {"3", "invalid type: integer `3`, expected struct BitmaskLayerParams"},
      {R"({"channel_settings": [3]})", "invalid type: integer `3`, expected struct "
                                      "BitmaskChannelSettings"},
      {R"({"shape": [1, -1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"pixel_offset": [1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"channel_settings": [{"background_fill_color": [0, 0, 256]}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"layer_id": "a", "layer_id": "b"})", "duplicate field `layer_id`"},
      {R"({"dimension_order": "cyx"})",
       "unknown variant `cyx`, expected one of `CXY`, `CYX`, `XCY`, `XYC`, `YCX`, `YXC`"},
  };
  // Streaming the input text names the failing case in the test output.
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(BitmaskLayer, ChecksRunInOrderWithTheirMessages) {
  // Each case is read first, then constructed with a default view; a ReadError would escape
  // fault_of, so every case must read cleanly and fail, if at all, only in the constructor.
  auto build = [](const char* text) {
    return fault_of([&] {
      BitmaskLayer(reader::read<BitmaskLayerParams>(Value::parse(text)), {});
    });
  };
  // Each case passes every check before the one it trips, so the messages also pin the order of
  // the checks. Shape [2,3,4] needs 2*3*4 = 24 values and gets 23. Three u32 maxima multiply to
  // about 7.9e28, beyond 64 bits, and the message still gives the exact product. Under YXC, shape
  // [1,2,2] makes C the last entry, 2, against one channel setting.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "shape length (0) must match the number of dimensions in dimension_order CYX (3)"},
      {R"({"shape": [2, 3, 4], "data": {"dtype": "Uint8", "values": [0,0,0,0,0,0,0,0,0,0,0,0,
          0,0,0,0,0,0,0,0,0,0,0]}})",
       "data length (23) must equal the product of shape dimensions [2, 3, 4] (= 24)"},
      {R"({"shape": [4294967295, 4294967295, 4294967295]})",
       "data length (0) must equal the product of shape dimensions [4294967295, 4294967295, "
       "4294967295] (= 79228162458924105385300197375)"},
      {R"({"shape": [1, 1, 1], "data": ["Uint8", [1]]})",
       "channel_settings must contain at least one channel"},
      {R"({"dimension_order": "YXC", "shape": [1, 2, 2], "channel_settings": [{}],
           "data": ["Uint8", [1, 2, 3, 4]]})",
       "channel_settings length 1 did not match C dimension size (2)"},
      {R"({"shape": [1, 1, 1], "channel_settings": [{}], "data": ["Uint8", [1]],
           "stroke_width_unit_mode": "Data", "data_unit_mode_y": "Pixels"})",
       "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or "
       "'normalized'"},
      // Only the y axis matters.
      {R"({"shape": [1, 1, 1], "channel_settings": [{}], "data": ["Uint8", [1]],
           "stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels"})",
       "no fault"},
  };
  // Streaming the text names the failing case.
  for (const auto& [text, message] : cases) EXPECT_EQ(build(text), message) << text;
}

TEST(BitmaskLabels, TruncateSaturateAndTreatNegativesAsNoObject) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Truncation toward zero: 0.9 gives 0 and 2.9 gives 2. Negatives, NaN and minus infinity give 0.
  // Values above the int32 range, such as 3.0e9 and infinity, saturate to 2147483647. 16777216
  // (2^24) is still an exactly representable integer and comes through unchanged.
  const std::pair<float, int32_t> cases[] = {
      {0.0f, 0},          {0.9f, 0},       {1.0f, 1},        {2.9f, 2},
      {-1.0f, 0},         {-2.5e9f, 0},    {kNaN, 0},        {-kInf, 0},
      {3.0e9f, 2147483647}, {kInf, 2147483647}, {16777216.0f, 16777216},
  };
  for (const auto& [element, label] : cases) EXPECT_EQ(label_of(element), label) << element;
}

TEST(BitmaskSvgPlan, OutlinesInTexelsAndTheRenderScale) {
  struct Case {
    uint32_t w, h;           // mask texels
    float px_per_texel;      // pixels units: the model matrix's scale
    bool stroked;
    UnitsMode width_unit;
    float width;
    uint32_t scale;
    float texels;  // the outline width once placed, in texels
  };
  // In the second case a raster scale of 3 would make 3000 x 6000 = 18,000,000 pixels, above 2^24
  // = 16,777,216, so the scale drops to 2 (2000 x 4000). In the Normalized case 0.01 of the 500 px
  // view height is 5 px, which at 1 px per texel is 5 texels.
  const Case cases[] = {
      // 1 px at 2.5 px per texel snaps to 0.4 texels, 1.5 px off a whole texel: 3 per texel.
      {8, 6, 2.5f, true, UnitsMode::Pixels, 1.0f, 3, 0.4f},
      // ... but at most about 2^24 raster pixels.
      {1000, 2000, 2.5f, true, UnitsMode::Pixels, 1.0f, 2, 0.4f},
      // Exactly two texels need no finer raster.
      {4, 4, 1.0f, true, UnitsMode::Pixels, 2.0f, 1, 2.0f},
      // 0.01 of a 500 px high area at 1 px per texel.
      {4, 4, 1.0f, true, UnitsMode::Normalized, 0.01f, 1, 5.0f},
      {4, 4, 2.5f, false, UnitsMode::Pixels, 1.0f, 1, 0.0f},
      // No band for widths that are not positive.
      {4, 4, 2.5f, true, UnitsMode::Pixels, -1.0f, 1, 0.0f},
  };
  for (const Case& c : cases) {
    BitmaskLayerParams p;
    // Both axes in pixel units, so the model matrix's diagonal alone sets the pixels per texel.
    p.data_unit_mode_x = p.data_unit_mode_y = UnitsMode::Pixels;
    p.stroke_width_unit_mode = c.width_unit;
    // The scale sits at indices 0 and 5, the diagonal, so the result does not depend on whether
    // the array is read by rows or by columns.
    p.model_matrix = std::array<float, 16>{
        c.px_per_texel, 0, 0, 0, 0, c.px_per_texel, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // With the default CYX order this is one channel of h rows and w columns.
    p.shape = {1, c.h, c.w};
    // Every texel is 1, one object filling the whole mask. The product is taken in 64 bits before
    // it sizes the vector.
    p.data = NumericData(std::vector<uint8_t>(uint64_t{c.w} * c.h, 1));
    BitmaskChannelSettings channel;
    channel.stroked = c.stroked;
    channel.stroke_width = scalar_mode::SizeMode{c.width};
    p.channel_settings = {channel};
    render_traits::ViewParams view;
    // The Normalized case measures its width against this 500 px height.
    view.width = 500;
    view.height = 500;
    const SvgPlan plan = BitmaskLayer(std::move(p), view).svg_plan();
    EXPECT_TRUE(plan.visible);
    EXPECT_EQ(plan.scale, c.scale) << c.w << " " << c.px_per_texel;
    ASSERT_EQ(plan.stroke_texels.size(), 1u);
    // The tolerance absorbs float rounding of quotients such as 1 / 2.5 = 0.4.
    EXPECT_NEAR(plan.stroke_texels[0].of(0), c.texels, 1e-6) << c.width;
  }
}

TEST(BitmaskSvgRaster, PerObjectWidthsAndOpacity) {
  // One row: objects 1 and 2 side by side; object 1 has a band, object 2 (beyond the width
  // list) none; the layer's opacity scales the alpha.
  BitmaskLayerParams p;
  p.data_unit_mode_x = p.data_unit_mode_y = UnitsMode::Pixels;
  p.shape = {1, 1, 4};
  // Objects 1 and 2 cover two texels each; int16 labels go through the same label path as any
  // other dtype.
  p.data = NumericData(std::vector<int16_t>{1, 1, 2, 2});
  p.opacity = 0.5f;
  BitmaskChannelSettings channel;
  channel.stroked = true;
  // A per-object width list with a single entry, so only the first object gets a width; the second
  // falls beyond the list.
  channel.stroke_width = scalar_mode::SizeMode{scalar_mode::InstancedSizeParams{
      NumericData(std::vector<float>{1.0f})}};
  channel.fill_color = color_mode::ColorMode{color_mode::Rgb{255, 0, 0}};
  p.channel_settings = {channel};
  render_traits::ViewParams view;
  const BitmaskLayer layer(std::move(p), view);
  const SvgPlan plan = layer.svg_plan();
  // At scale 1 the raster has one pixel per texel: 4 texels x 4 bytes = 16 bytes.
  ASSERT_EQ(plan.scale, 1u);
  const auto rgba = layer.render_rgba8(plan);
  // Alpha is 0.5 x 255 = 127.5, which comes out as 128. The band is black, the default stroke
  // colour, and lies on texel 1 beside object 2, not on texel 0 at the image border.
  const std::vector<uint8_t> expected = {255, 0, 0, 128, 0, 0, 0, 128,    // fill, band
                                         255, 0, 0, 128, 255, 0, 0, 128};  // no band
  EXPECT_EQ(rgba, expected);
}

TEST(BitmaskPick, PointsThatAreNotNumbersAnswerNothing) {
  BitmaskLayerParams p;
  p.shape = {1, 2, 2};
  p.data = NumericData(std::vector<uint8_t>{1, 2, 3, 4});
  p.channel_settings = {BitmaskChannelSettings{}};
  BitmaskLayer layer(std::move(p), {});
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // A finite point inside the 2x2 mask does answer, so each empty result in the loop below comes
  // from the non-finite coordinate, not from a point outside the mask.
  const auto picked = layer.pick(render_traits::DataCoord::two_d(1.5f, 1.5f), 0, 0);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->info.at("0"), "2");
  // NaN or an infinity in either coordinate, of either sign, gives no result.
  for (const auto& [x, y] : {std::pair{kNaN, 1.0f}, {1.0f, kNaN}, {kInf, 1.0f}, {1.0f, -kInf}}) {
    EXPECT_FALSE(layer.pick(render_traits::DataCoord::two_d(x, y), 0, 0).has_value()) << x << y;
  }
}

}  // namespace
}  // namespace orvel_core::layers::bitmask_layer
