// Reading the column and styling records from JSON, and their length checks.
#include <gtest/gtest.h>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "fault.hpp"
#include "json.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"
#include "scalar_mode.hpp"

namespace rd = orvel_core::reader;
namespace cm = orvel_core::color_mode;
namespace sm = orvel_core::scalar_mode;
namespace em = orvel_core::emphasis_mode;
using orvel_core::NumericData;
using orvel_core::json::Value;

namespace {

// Returns the ReadError message from reading text as T, or "<no error>" when the read succeeds, so
// an unexpected success shows up as a mismatch. Any other exception escapes and fails the test.
template <typename T>
std::string read_error(const std::string& text) {
  try {
    rd::read<T>(Value::parse(text));
  } catch (const rd::ReadError& e) {
    return e.message();
  }
  return "<no error>";
}

struct ErrorCase {
  const char* json;
  const char* message;
};

// Reads the object form with keys in either order and the two-element array form. 1e300 read as
// Float32 becomes infinity rather than failing, and an empty values list gives a zero-length
// column.
TEST(NumericDataJson, ReadsBothForms) {
  auto a = rd::read<NumericData>(Value::parse(R"({"dtype": "Float32", "values": [1, 2.5]})"));
  EXPECT_EQ(a, NumericData(std::vector<float>{1.0f, 2.5f}));
  auto b = rd::read<NumericData>(Value::parse(R"({"values": [1, 2], "dtype": "Uint8"})"));
  EXPECT_EQ(b, NumericData(std::vector<uint8_t>{1, 2}));
  auto c = rd::read<NumericData>(Value::parse(R"(["Int16", [-1]])"));
  EXPECT_EQ(c, NumericData(std::vector<int16_t>{-1}));
  auto d = rd::read<NumericData>(Value::parse(R"({"dtype": "Float32", "values": [1e300]})"));
  EXPECT_TRUE(std::isinf(d.get_f32(0)));
  EXPECT_EQ(rd::read<NumericData>(Value::parse(R"(["Int64", []])")).len(), 0u);
}

// A packed int32 array reads back under Int32, but the same packed data under Uint8 fails because
// -2 does not fit.
TEST(NumericDataJson, PackedArraysReadLikeNodes) {
  auto values = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{1, -2, 3});
  orvel_core::json::PackedNumbers packed{orvel_core::json::PackedNumbers::Type::Int32, 3,
                                         std::shared_ptr<const void>(values, values->data())};
  Value obj(orvel_core::json::Object{{"dtype", Value("Int32")}, {"values", Value(packed)}});
  EXPECT_EQ(rd::read<NumericData>(obj), NumericData(std::vector<int32_t>{1, -2, 3}));
  Value narrow(orvel_core::json::Object{{"dtype", Value("Uint8")}, {"values", Value(packed)}});
  EXPECT_EQ(rd::write_text(narrow).size() > 0, true);
  EXPECT_THROW(rd::read<NumericData>(narrow), rd::ReadError);  // -2 is no u8
}

// Out-of-range integers report "invalid value" and wrong kinds report "invalid type", with even
// 1.0 refused for an integer dtype. Dtype names are case-sensitive, and the array form must have
// exactly two elements.
TEST(NumericDataJson, Messages) {
  const ErrorCase cases[] = {
      {R"({"dtype": "Uint8", "values": [256]})", "invalid value: integer `256`, expected u8"},
      {R"({"dtype": "Uint16", "values": [-1]})", "invalid value: integer `-1`, expected u16"},
      {R"({"dtype": "Int32", "values": [1.5]})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"dtype": "Int32", "values": [1.0]})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"dtype": "Float32", "value": [1]})", "missing field `values`"},
      {R"({"values": [1]})", "missing field `dtype`"},
      {R"({"dtype": "float32", "values": []})",
       "unknown variant `float32`, expected one of `Uint8`, `Uint16`, `Uint32`, `Uint64`, `Int8`, "
       "`Int16`, `Int32`, `Int64`, `Float32`, `Float64`"},
      {R"({"dtype": "Float32", "values": "AAAA"})",
       "invalid type: string \"AAAA\", expected a sequence"},
      {R"({"dtype": "Float64", "values": [null]})", "invalid type: null, expected f64"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum NumericData"},
      {R"([1, []])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["Uint8"])", "invalid length 1, expected adjacently tagged enum NumericData"},
      {R"([])", "invalid length 0, expected adjacently tagged enum NumericData"},
      {R"(["Uint8", [], 1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<NumericData>(c.json), c.message) << c.json;
}

// Writes the compact object form, dtype before values, with no spaces.
TEST(NumericDataJson, WritesTheTaggedForm) {
  EXPECT_EQ(rd::write_text(NumericData(std::vector<int8_t>{-1, 2})),
            R"({"dtype":"Int8","values":[-1,2]})");
}

// ColorMode reads either as an object with color_mode and color_params keys in any order, or as a
// [variant, params] array. Params may be an object or a positional array, and colormap may be a
// name or a single-key map to null. An omitted or null domain is absent, and an omitted reverse is
// false.
TEST(ColorModeJson, Reads) {
  auto u = rd::read<cm::ColorMode>(
      Value::parse(R"({"color_mode": "UniformRgb", "color_params": [255, 128, 0]})"));
  EXPECT_EQ(std::get<cm::Rgb>(u.value), (cm::Rgb{255, 128, 0}));

  auto a = rd::read<cm::ColorMode>(Value::parse(
      R"({"color_params": {"codes": {"dtype": "Uint8", "values": [0, 1]}, "colormap": "Set1"}, "color_mode": "Categorical"})"));
  const auto& cat = std::get<cm::CategoricalParams>(a.value);
  EXPECT_EQ(cat.colormap, cm::CategoricalColormap::Set1);
  EXPECT_EQ(cat.codes.len(), 2u);

  auto q = rd::read<cm::ColorMode>(Value::parse(
      R"(["Quantitative", {"values": {"dtype": "Float32", "values": [0.5]}, "colormap": "Viridis"}])"));
  const auto& qp = std::get<cm::QuantitativeParams>(q.value);
  EXPECT_FALSE(qp.reverse);
  EXPECT_FALSE(qp.domain.has_value());
  EXPECT_EQ(qp.colormap, cm::QuantitativeColormap::Viridis);

  auto qd = rd::read<cm::ColorMode>(Value::parse(
      R"(["Quantitative", {"values": ["Float32", [0.5]], "colormap": {"Viridis": null}, "domain": [0, 10]}])"));
  EXPECT_EQ(std::get<cm::QuantitativeParams>(qd.value).domain,
            (std::pair<float, float>{0.0f, 10.0f}));
  auto qn = rd::read<cm::ColorMode>(Value::parse(
      R"(["Quantitative", {"values": ["Float32", [0.5]], "colormap": "Viridis", "domain": null}])"));
  EXPECT_FALSE(std::get<cm::QuantitativeParams>(qn.value).domain.has_value());

  auto custom = rd::read<cm::ColorMode>(Value::parse(
      R"({"color_mode": "CategoricalCustom", "color_params": [["Uint8", [0, 1]], []]})"));
  // A custom categorical mode with an empty colour list still passes the length check against its
  // two codes.
  EXPECT_NO_THROW(custom.validate_len(2));
}

// Positional params arrays must carry every field, even those optional in object form, so
// QuantitativeParams needs 4 elements. An empty colormap map is refused because it lacks a single
// key.
TEST(ColorModeJson, Messages) {
  const ErrorCase cases[] = {
      {R"({"color_mode": "UniformRgb", "color_params": [256, 0, 0]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"color_mode": "UniformRgb", "color_params": [255, 0]})",
       "invalid length 2, expected a tuple of size 3"},
      {R"({"color_mode": "UniformRgb"})", "missing field `color_params`"},
      {R"({"color_params": [1, 2, 3]})", "missing field `color_mode`"},
      {R"({"color_mode": "Rgb", "color_params": [1, 2, 3]})",
       "unknown variant `Rgb`, expected one of `UniformRgb`, `InstancedRgb`, "
       "`InstancedRgbInterleaved`, `Categorical`, `CategoricalCustom`, `Quantitative`"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum ColorMode"},
      {R"(["Quantitative", {"values": ["Float32", [0.5]], "colormap": "viridis"}])",
       "unknown variant `viridis`, expected one of `Plasma`, `Viridis`, `Greys`, `Magma`, `Jet`, "
       "`Bone`, `Copper`, `Density`, `Inferno`, `Cool`, `Hot`, `Spring`, `Summer`, `Autumn`, "
       "`Winter`, `Blues`, `Greens`, `Oranges`, `Purples`, `Reds`"},
      {R"(["Quantitative", {"values": ["Float32", [0.5]], "colormap": {}}])",
       "invalid value: map, expected map with a single key"},
      {R"(["Quantitative", {"values": ["Float32", [0.5]], "colormap": 3}])",
       "invalid type: integer `3`, expected string or map"},
      {R"(["Quantitative", {"values": ["Float32", [0.5]], "colormap": "Jet", "domain": [0]}])",
       "invalid length 1, expected a tuple of size 2"},
      {R"(["Quantitative", [["Float32", [0.5]]]])",
       "invalid length 1, expected struct QuantitativeParams with 4 elements"},
      {R"(["Categorical", [["Float32", [0.5]]]])",
       "invalid length 1, expected struct CategoricalParams with 2 elements"},
      {R"(["InstancedRgb", [["Float32", [0.5]]]])",
       "invalid length 1, expected struct InstancedRgbParams with 3 elements"},
      {R"(["InstancedRgbInterleaved", []])",
       "invalid length 0, expected struct InstancedRgbInterleavedParams with 1 element"},
      {R"(["Quantitative", 5])", "invalid type: integer `5`, expected struct QuantitativeParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<cm::ColorMode>(c.json), c.message) << c.json;
}

// Returns what() of a RequestFault thrown by f, or "<no fault>" when f returns normally.
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvel_core::RequestFault& e) {
    return e.what();
  }
  return "<no fault>";
}

// Builds the expected fault text: the message, then left and right on their own lines with labels
// aligned to one width. For example, message m with 3 and 4 gives "assertion `left == right`
// failed: m\n  left: 3\n right: 4".
std::string assertion(const std::string& message, uint64_t left, uint64_t right) {
  return "assertion `left == right` failed: " + message + "\n  left: " + std::to_string(left) +
         "\n right: " + std::to_string(right);
}

// A column of n zero floats, used where only the length matters.
NumericData f32s(std::size_t n) { return NumericData(std::vector<float>(n, 0.0f)); }

// Each per-element column must have as many entries as the layer has elements, and interleaved RGB
// needs three per element, so 11 against 4 elements reports expected 12. left is the column length
// and right the expected count. The RGB case names g_values, the first column of differing length.
// Uniform and scalar modes pass for any count, zero included, and a categorical criterion checks
// its codes column rather than its five included codes.
TEST(LengthChecks, Messages) {
  cm::ColorMode interleaved{cm::InstancedRgbInterleavedParams{f32s(11)}};
  cm::ColorMode rgb{cm::InstancedRgbParams{f32s(4), f32s(3), f32s(3)}};
  cm::ColorMode uniform{cm::Rgb{1, 2, 3}};
  sm::SizeMode size{sm::InstancedSizeParams{f32s(3)}};
  sm::OpacityMode opacity{sm::InstancedOpacityParams{f32s(2)}};
  em::EmphasisCriteria codes{em::CategoricalCriteriaParams{f32s(1), {1, 2, 3, 4, 5}}};
  em::EmphasisCriteria values{em::QuantitativeCriteriaParams{f32s(6), 1.0f, {}, {}, {}}};
  struct Case {
    std::function<void()> check;
    std::string message;
  };
  const Case cases[] = {
      {[&] { interleaved.validate_len(4); },
       assertion("ColorMode rgb_values has length 11 but layer has 4 elements (expected 12)", 11,
                 12)},
      {[&] { rgb.validate_len(4); },
       assertion("ColorMode g_values has length 3 but layer has 4 elements", 3, 4)},
      {[&] { uniform.validate_len(0); }, "<no fault>"},
      {[&] { uniform.validate_len(7); }, "<no fault>"},
      {[&] { size.validate_len(5); },
       assertion("SizeMode values has length 3 but layer has 5 elements", 3, 5)},
      {[&] { sm::SizeMode{2.0f}.validate_len(5); }, "<no fault>"},
      {[&] { opacity.validate_len(5); },
       assertion("OpacityMode values has length 2 but layer has 5 elements", 2, 5)},
      {[&] { codes.validate_len(2); },
       assertion("EmphasisCriteria codes has length 1 but layer has 2 elements", 1, 2)},
      {[&] { codes.validate_len(1); }, "<no fault>"},
      {[&] { values.validate_len(2); },
       assertion("EmphasisCriteria values has length 6 but layer has 2 elements", 6, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.check), c.message);
}

// Reads SizeMode object keys in any order and the array form, and accepts the unit variant written
// as {"UniformSize": null}. InstancedSize params may be a one-element positional array, and an
// optional SizeMode read from null is empty.
TEST(ScalarModeJson, Reads) {
  auto a =
      rd::read<sm::SizeMode>(Value::parse(R"({"size_mode": "UniformSize", "size_params": 3})"));
  EXPECT_EQ(std::get<float>(a.value), 3.0f);
  auto b =
      rd::read<sm::SizeMode>(Value::parse(R"({"size_params": 3, "size_mode": "UniformSize"})"));
  EXPECT_EQ(std::get<float>(b.value), 3.0f);
  auto c = rd::read<sm::OpacityMode>(Value::parse(R"(["UniformOpacity", 0.5])"));
  EXPECT_EQ(std::get<float>(c.value), 0.5f);
  auto d = rd::read<sm::SizeMode>(
      Value::parse(R"({"size_mode": {"UniformSize": null}, "size_params": 2})"));
  EXPECT_EQ(std::get<float>(d.value), 2.0f);
  auto e = rd::read<sm::SizeMode>(
      Value::parse(R"(["InstancedSize", [{"dtype": "Uint8", "values": [1, 2]}]])"));
  EXPECT_EQ(std::get<sm::InstancedSizeParams>(e.value).values.len(), 2u);
  EXPECT_FALSE(rd::read<std::optional<sm::SizeMode>>(Value::parse("null")).has_value());
}

// A unit variant in map form must carry null, and size_params must be a number rather than a
// string. An empty object reports size_mode first, and positional InstancedSize params must have
// exactly one element.
TEST(ScalarModeJson, Messages) {
  const ErrorCase size_cases[] = {
      {R"({"size_mode": {"UniformSize": 1}, "size_params": 2})",
       "invalid type: integer `1`, expected unit"},
      {R"({"size_mode": "UniformSize"})", "missing field `size_params`"},
      {R"({"size_params": 2})", "missing field `size_mode`"},
      {R"({})", "missing field `size_mode`"},
      {R"({"size_mode": "Size", "size_params": 2})",
       "unknown variant `Size`, expected `UniformSize` or `InstancedSize`"},
      {R"({"size_mode": "UniformSize", "size_params": "2"})",
       "invalid type: string \"2\", expected f32"},
      {R"(["InstancedSize", []])",
       "invalid length 0, expected struct InstancedSizeParams with 1 element"},
      {R"(["InstancedSize", [["Uint8", [1]], 2]])",
       "invalid length 2, expected fewer elements in array"},
      {R"(["InstancedSize", {}])", "missing field `values`"},
      {R"(["InstancedSize", 4])", "invalid type: integer `4`, expected struct InstancedSizeParams"},
      {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum SizeMode"},
      {R"(["UniformSize"])", "invalid length 1, expected adjacently tagged enum SizeMode"},
  };
  for (const auto& c : size_cases) EXPECT_EQ(read_error<sm::SizeMode>(c.json), c.message) << c.json;
  EXPECT_EQ(read_error<sm::OpacityMode>(R"(["InstancedOpacity", 4])"),
            "invalid type: integer `4`, expected struct InstancedOpacityParams");
}

// In map form, omitted bounds and flags read as absent. The three-element positional form leaves
// max_exclusive absent, while the two-element one in Messages is refused; empty included codes and
// an empty criteria list are accepted.
TEST(EmphasisCriteriaJson, Reads) {
  auto a = rd::read<em::EmphasisCriteria>(Value::parse(
      R"({"criteria_mode": "Quantitative", "criteria_params": {"values": ["Float32", [1]], "min": 1}})"));
  const auto& q = std::get<em::QuantitativeCriteriaParams>(a.value);
  EXPECT_EQ(q.min, 1.0f);
  EXPECT_FALSE(q.max.has_value());
  EXPECT_FALSE(q.min_exclusive.has_value());

  auto b = rd::read<em::EmphasisCriteria>(
      Value::parse(R"(["Quantitative", [["Float32", [1]], null, 10]])"));
  const auto& qb = std::get<em::QuantitativeCriteriaParams>(b.value);
  EXPECT_FALSE(qb.min.has_value());
  EXPECT_EQ(qb.max, 10.0f);
  EXPECT_FALSE(qb.max_exclusive.has_value());

  auto c = rd::read<em::EmphasisCriteria>(
      Value::parse(R"(["Categorical", {"codes": ["Int8", [1]], "included_codes": []}])"));
  EXPECT_TRUE(std::get<em::CategoricalCriteriaParams>(c.value).included_codes.empty());

  auto list = rd::read<std::vector<em::EmphasisCriteria>>(Value::parse("[]"));
  EXPECT_TRUE(list.empty());
}

// included_codes must be integers within i64, so 1.5 and 2.0 are refused and 2^63 is too large; a
// null criteria list is not a sequence.
TEST(EmphasisCriteriaJson, Messages) {
  const ErrorCase cases[] = {
      {R"(["Categorical", {"codes": ["Int8", [1]], "included_codes": [1.5]}])",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(["Categorical", {"codes": ["Int8", [1]], "included_codes": [2.0]}])",
       "invalid type: floating point `2.0`, expected i64"},
      {R"(["Categorical", {"codes": ["Int8", [1]], "included_codes": [9223372036854775808]}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["Categorical", {"codes": ["Int8", [1]]}])", "missing field `included_codes`"},
      {R"(["Categorical", [["Int8", [1]]]])",
       "invalid length 1, expected struct CategoricalCriteriaParams with 2 elements"},
      {R"(["Categorical", 1])",
       "invalid type: integer `1`, expected struct CategoricalCriteriaParams"},
      {R"(["Quantitative", [["Float32", [1]], null]])",
       "invalid length 2, expected struct QuantitativeCriteriaParams with 5 elements"},
      {R"(["Quantitative", "x"])",
       "invalid type: string \"x\", expected struct QuantitativeCriteriaParams"},
      {R"({"criteria_params": 1})", "missing field `criteria_mode`"},
      {R"(["Between", 1])", "unknown variant `Between`, expected `Categorical` or `Quantitative`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<em::EmphasisCriteria>(c.json), c.message) << c.json;
  }
  EXPECT_EQ(read_error<std::vector<em::EmphasisCriteria>>("null"),
            "invalid type: null, expected a sequence");
}

}  // namespace
