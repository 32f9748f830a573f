/*
 * Tests the generic reading of the point, line and rect layer records and the first checks their
 * constructors make. A record is read from a JSON object by key or from an array by position;
 * reading failures come back as ReadError messages, collected by read_error, and construction
 * faults as RequestFault messages, collected by fault_of. The tests pin defaults per record, how
 * null and unknown keys are treated, the length limit of the positional form, the double and f32
 * copies kept for the model matrix, and which construction check fires first.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fault.hpp"
#include "json.hpp"
#include "layers/line_layer.hpp"
#include "layers/point_layer.hpp"
#include "layers/rect_layer.hpp"
#include "reader.hpp"

namespace orvel_core::layers {
namespace {

using json::Value;
using point_layer::PointLayerParams;
using point_layer::PointShapeMode;
using reader::ReadError;

// The record type is chosen per call; a JSON parse error is not caught, so each input must be
// valid JSON.
template <typename T>
std::string read_error(const char* text) {
  try {
    reader::read<T>(Value::parse(text));
  } catch (const ReadError& e) {
    return e.message();
  }
  return "no error";
}

// Only RequestFault is caught; a normal return gives "no fault".
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RequestFault& e) {
    return e.what();
  }
  return "no fault";
}

TEST(LayerParams, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  for (const char* text : {"{}", "[]"}) {
    const auto p = reader::read<PointLayerParams>(Value::parse(text));
    EXPECT_EQ(p.point_shape_mode, PointShapeMode::Circle);
    ASSERT_TRUE(p.point_radius.has_value());
    EXPECT_EQ(std::get<float>(p.point_radius->value), 1.0f);
    EXPECT_TRUE(p.enable_background_fill_color);
    EXPECT_FALSE(p.enable_background_point_radius);
    EXPECT_EQ(p.position_x.dtype(), numeric_data::DType::Float32);
    EXPECT_EQ(p.data_unit_mode_x, render_traits::UnitsMode::Data);

    // Defaults belong to each record: the line layer defaults stroke_width to 1, while the rect
    // layer leaves it unset.
    const auto line = reader::read<line_layer::LineLayerParams>(Value::parse(text));
    ASSERT_TRUE(line.stroke_width && line.stroke_opacity);
    EXPECT_EQ(std::get<float>(line.stroke_width->value), 1.0f);
    const auto rect = reader::read<rect_layer::RectLayerParams>(Value::parse(text));
    EXPECT_FALSE(rect.stroke_width.has_value());
  }
}

TEST(LayerParams, NullClearsOptionalFieldsOnlyAndUnknownKeysAreIgnored) {
  // null empties optional fields, and an unknown key is skipped without error.
  const auto p = reader::read<PointLayerParams>(
      Value::parse(R"({"point_radius": null, "fill_color": null, "whatever": 3})"));
  EXPECT_FALSE(p.point_radius.has_value());
  EXPECT_FALSE(p.fill_color.has_value());
  // null is refused for a field that is not optional.
  EXPECT_EQ(read_error<PointLayerParams>(R"({"layer_id": null})"),
            "invalid type: null, expected a string");
}

TEST(LayerParams, SequenceFormFillsLeadingFields) {
  // Seven positional values fill the first seven fields; later fields keep their defaults, as
  // point_radius shows.
  const auto p = reader::read<PointLayerParams>(
      Value::parse(R"(["id", null, "Pixels", "Data", "Pixels", "Pixels", "Square"])"));
  EXPECT_EQ(p.layer_id, "id");
  EXPECT_EQ(p.data_unit_mode_x, render_traits::UnitsMode::Pixels);
  EXPECT_EQ(p.point_shape_mode, PointShapeMode::Square);
  ASSERT_TRUE(p.point_radius.has_value());
  // The written default record is 31 values in declaration order; one more is refused.
  std::string text = reader::write_text(PointLayerParams{});
  ASSERT_EQ(text.front(), '{');
  Value all = Value::parse(text);
  json::Array values;
  // This gives declaration order only because as_object iterates members in the order they were
  // written.
  for (const auto& [key, value] : all.as_object()) values.push_back(value);
  ASSERT_EQ(values.size(), 31u);
  // Writing the defaults and reading them back by position must succeed, so the writer and the
  // positional reader agree on order and forms.
  EXPECT_NO_THROW(reader::read<PointLayerParams>(Value(values)));
  values.push_back(Value());
  try {
    reader::read<PointLayerParams>(Value(values));
    // Reached only when no ReadError was thrown.
    ADD_FAILURE() << "32 values were accepted";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.message(), "invalid length 32, expected fewer elements in array");
  }
}

TEST(LayerParams, ReadingFailuresNameWhatWasExpected) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // The messages are produced when the array is built, before any comparison. Variant names are
  // case-sensitive, a background colour takes at most three components, each within 0..255, the
  // model matrix needs exactly 16 numbers, and a key may appear only once.
  const Case cases[] = {
      {read_error<PointLayerParams>("5"),
       "invalid type: integer `5`, expected struct PointLayerParams"},
      {read_error<rect_layer::RectLayerParams>("null"),
       "invalid type: null, expected struct RectLayerParams"},
      {read_error<line_layer::LineLayerParams>("true"),
       "invalid type: boolean `true`, expected struct LineLayerParams"},
      {read_error<PointLayerParams>(R"({"point_shape_mode": "circle"})"),
       "unknown variant `circle`, expected `Square` or `Circle`"},
      {read_error<PointLayerParams>(R"({"background_fill_color": [255, 0, 0, 0]})"),
       "invalid length 4, expected fewer elements in array"},
      {read_error<PointLayerParams>(R"({"background_fill_color": [256, 0, 0]})"),
       "invalid value: integer `256`, expected u8"},
      {read_error<PointLayerParams>(R"({"model_matrix": [1, 2, 3]})"),
       "invalid length 3, expected an array of length 16"},
      {read_error<PointLayerParams>(R"({"layer_id": "a", "layer_id": "b"})"),
       "duplicate field `layer_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

TEST(LayerParams, ModelMatrixReadsSixteenNumbers) {
  const auto p = reader::read<PointLayerParams>(
      Value::parse(R"({"model_matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 2,3,0,1]})"));
  ASSERT_TRUE(p.model_matrix.has_value());
  EXPECT_EQ(p.model_matrix->f32[12], 2.0f);
  EXPECT_EQ(p.model_matrix->f32[13], 3.0f);
}

TEST(LayerParams, ModelMatrixKeepsTheCallersDigitsAndWritesItsF32) {
  const auto p = reader::read<PointLayerParams>(
      Value::parse(R"({"model_matrix": [4e-9,0,0,0, 0,4e-9,0,0, 0,0,1,0, 0.1,1,0,1]})"));
  ASSERT_TRUE(p.model_matrix.has_value());
  EXPECT_EQ(p.model_matrix->f64[12], 0.1);
  EXPECT_EQ(p.model_matrix->f64[0], 4e-9);
  EXPECT_EQ(p.model_matrix->f32[12], 0.1f);
  // Written back as before: the f32 values.
  const auto written = reader::write(*p.model_matrix);
  // Writing the matrix gives the same JSON as writing its f32 array alone, so the f64 digits are
  // not written back.
  EXPECT_EQ(written.dump(), reader::write(p.model_matrix->f32).dump());
  // Infinite once narrowed to f32: refused as before, though finite as a double.
  EXPECT_THROW(reader::read<PointLayerParams>(
                   Value::parse(R"({"model_matrix": [1e300,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]})")),
               reader::ReadError);
}

TEST(LayerConstruction, ChecksRunInOrderWithTheirMessages) {
  render_traits::ViewParams view;
  {
    PointLayerParams p;
    p.point_radius_unit_mode_x = render_traits::UnitsMode::Data;
    // The position column is also short, yet the unit message comes out, so the unit check runs
    // before the length checks. Setting only the x unit is enough to make the axes disagree.
    p.position_y = NumericData(std::vector<float>{1.0f});  // the unit check comes first
    EXPECT_EQ(fault_of([&] { point_layer::PointLayer(view, p); }),
              "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you "
              "need ellipse support");
  }
  {
    rect_layer::RectLayerParams p;
    p.position_x0 = NumericData(std::vector<float>{1, 2, 3});
    p.position_y0 = NumericData(std::vector<float>{1, 2, 3});
    p.position_x1 = NumericData(std::vector<float>{1, 2, 3});
    // Three columns of length 3 and one of length 2: the message names the short column against
    // position_x0 and gives both lengths.
    p.position_y1 = NumericData(std::vector<float>{1, 2});
    EXPECT_EQ(fault_of([&] { rect_layer::RectLayer(view, p); }),
              "assertion `left == right` failed: position_y1 has length 2 but position_x0 has "
              "length 3\n  left: 2\n right: 3");
  }
  {
    line_layer::LineLayerParams p;
    p.source_position_x = NumericData(std::vector<float>{1});
    // An instanced width over empty data, next to a one-value position column. Only the substring
    // "SizeMode" is checked, so the exact wording may change.
    p.stroke_width = scalar_mode::SizeMode{scalar_mode::InstancedSizeParams{NumericData()}};
    // The per-element encodings are checked before the position columns.
    EXPECT_NE(fault_of([&] { line_layer::LineLayer(view, p); }).find("SizeMode"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace orvel_core::layers
