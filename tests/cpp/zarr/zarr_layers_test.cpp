// Store-backed criteria records and the Zarr point layer's automatic radius and opacity.
#include <gtest/gtest.h>

#include "layers/zarr_point_layer.hpp"
#include "zarr_emphasis_criteria.hpp"

namespace orvel_zarr {
namespace {

using orvel_core::json::Value;
using zarr_emphasis_criteria::ZarrEmphasisCriteria;
using zarr_emphasis_criteria::ZarrQuantitativeCriteriaParams;

// Parses the text and reads it as a list of criteria, returning the ReadError message or "(no
// error)" when reading succeeds.
std::string read_error(const char* text) {
  try {
    orvel_core::reader::read<std::vector<ZarrEmphasisCriteria>>(Value::parse(text));
  } catch (const orvel_core::reader::ReadError& e) {
    return e.message();
  }
  return "(no error)";
}

// The first entry uses the object form, with the mode and params named and an extra field "x"
// accepted. The second uses the pair form [mode, params], whose quantitative params are five
// positional values: values_key, min, max, min_exclusive, max_exclusive.
TEST(ZarrEmphasisCriteria, ReadsBothFormsAndOrders) {
  const auto read = orvel_core::reader::read<std::vector<ZarrEmphasisCriteria>>(Value::parse(
      R"([{"criteria_params": {"codes_key": "c", "included_codes": [-3]}, "x": 1,
           "criteria_mode": "Categorical"},
          ["Quantitative", ["v", null, 10, null, true]]])"));
  ASSERT_EQ(read.size(), 2u);
  const auto& q = std::get<ZarrQuantitativeCriteriaParams>(read[1]);
  EXPECT_FALSE(q.min);
  EXPECT_EQ(q.max, 10.0f);
  EXPECT_FALSE(q.min_exclusive);
  EXPECT_EQ(q.max_exclusive, true);
  // Writing always uses the object form with named fields, whatever form was read. Nulls stay null
  // and the float max is written as 10.0.
  EXPECT_EQ(orvel_core::reader::write_text(read[1]),
            R"({"criteria_mode":"Quantitative","criteria_params":{"values_key":"v","min":null,)"
            R"("max":10.0,"min_exclusive":null,"max_exclusive":true}})");
}

// Each input is paired with the exact message expected. The cases cover a missing params field, a
// lower-case mode name, a non-integer code, a three-element params sequence where five are needed,
// a bare number, and a top level that is not a sequence.
TEST(ZarrEmphasisCriteria, Messages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"criteria_mode": "Categorical"}])", "missing field `criteria_params`"},
      {R"([{"criteria_mode": "categorical", "criteria_params": {}}])",
       "unknown variant `categorical`, expected `Categorical` or `Quantitative`"},
      {R"([["Categorical", {"codes_key": "c", "included_codes": [1.5]}]])",
       "invalid type: floating point `1.5`, expected i64"},
      {R"([["Quantitative", ["v", null, 10]]])",
       "invalid length 3, expected struct ZarrQuantitativeCriteriaParams with 5 elements"},
      {R"([5])", "invalid type: integer `5`, expected adjacently tagged enum ZarrEmphasisCriteria"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

// A 100 by 100 view with no margins, so only the device pixel ratio changes between calls.
orvel_core::render_traits::ViewParams view(float dpr) {
  orvel_core::render_traits::ViewParams v;
  v.width = 100;
  v.height = 100;
  v.device_pixel_ratio = dpr;
  v.margins = orvel_core::render_traits::MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
  return v;
}

TEST(ZarrPointLayer, AutomaticRadiusAndOpacityStayInTheirBounds) {
  using layers::zarr_point_layer::auto_point_opacity;
  using layers::zarr_point_layer::auto_point_radius;
  // The same four-value data extent is used for every call, so only the point count and the view
  // vary.
  const std::array<float, 4> unit{0.0f, 1.0f, 0.0f, 1.0f};
  // Point counts from one to ten million; the radius must stay within 2 to 10 and the opacity
  // within the bounds checked below.
  for (uint64_t n : {1ull, 50ull, 1000ull, 20000ull, 10000000ull}) {
    const float r = auto_point_radius(view(1.0f), unit, n);
    EXPECT_GE(r, 2.0f);
    EXPECT_LE(r, 10.0f);
    const float o = auto_point_opacity(view(1.0f), unit, n);
    EXPECT_GE(o, 0.015725492f);
    EXPECT_LE(o, 1.0f);
  }
  // 50 points count as 100 for the radius.
  EXPECT_EQ(auto_point_radius(view(1.0f), unit, 50), auto_point_radius(view(1.0f), unit, 100));
  // A small device pixel ratio keeps the bounds ordered instead of ending the request.
  EXPECT_EQ(auto_point_radius(view(0.1f), unit, 100000), 10.0f);
}

}  // namespace
}  // namespace orvel_zarr
