/*
 * Tests a 3D point layer's picking and the checks its factory runs on JSON parameters. pick takes
 * a data coordinate and answers with the element nearest in x, y and z: the layer's id plus an
 * info map holding the index and that element's formatted coordinates. It answers nothing for a 2D
 * or absent coordinate or for an empty layer. The factory tests feed each parameter set to
 * point_3d_layer_factory and match the RequestFault text, which fixes which check fires first.
 */
#include "layers/point_3d_layer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fault.hpp"
#include "json.hpp"

namespace orvel_core::layers::point_3d_layer {
namespace {

using render_traits::DataCoord;

// NaN positions make every distance NaN, yet the pick must still answer.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs f and returns the RequestFault's message, or "no fault" if f returns normally; other
// exceptions pass through.
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RequestFault& e) {
    return e.what();
  }
  return "no fault";
}

// Builds a layer with id "p3" and a default view from three Float32 columns.
Point3dLayer layer_of(std::vector<float> x, std::vector<float> y, std::vector<float> z) {
  Point3dLayerParams p;
  p.layer_id = "p3";
  p.position_x = NumericData(std::move(x));
  p.position_y = NumericData(std::move(y));
  p.position_z = NumericData(std::move(z));
  return Point3dLayer(render_traits::ViewParams{}, std::move(p));
}

TEST(Point3dLayerPick, AnswersTheNearestElementInThreeDimensions) {
  struct Case {
    const char* name;
    std::vector<float> x, y, z;
    DataCoord query;
    std::string index;
  };
  const Case cases[] = {
      // Element 1 is nearest in x and y alone; its depth puts it farthest.
      {"depth counts", {0, 1, 3}, {0, 0, 0}, {0, 10, 0}, DataCoord::three_d(1, 0, 0), "0"},
      {"nearest", {0, 1, 3}, {0, 0, 0}, {0, 0, 0}, DataCoord::three_d(2.9f, 0, 0.5f), "2"},
      {"ties keep the lower index", {-1, 1}, {0, 0}, {0, 0}, DataCoord::three_d(0, 0, 0), "0"},
      {"ties keep the lower index", {5, -1, 1}, {0, 0, 0}, {0, 0, 0}, DataCoord::three_d(0, 0, 0),
       "1"},
      {"no finite distance", {kNaN, kNaN}, {0, 0}, {0, 0}, DataCoord::three_d(0, 0, 0), "0"},
      {"no distance below the largest float", {0, 1}, {0, 0}, {0, 0},
       DataCoord::three_d(3e38f, 3e38f, 0), "0"},
  };
  // In the "depth counts" case the squared distances from (1, 0, 0) are 1, 100 and 4, so element 0
  // wins although element 1 matches x and y exactly. In the last case every squared distance
  // overflows to infinity, none is below the largest float, and the answer falls back to index 0.
  for (const auto& c : cases) {
    auto layer = layer_of(c.x, c.y, c.z);
    const auto picked = layer.pick(c.query, 0, 0);
    ASSERT_TRUE(picked) << c.name;
    EXPECT_EQ(picked->layer_id, "p3");
    EXPECT_EQ(picked->info.at("index"), c.index) << c.name;
  }
}

// Each coordinate is written from its own column type: float 0.5, int32 -3, and uint8 7 as a
// number rather than a character.
TEST(Point3dLayerPick, AnswersTheElementsOwnValuesOfEachColumnType) {
  Point3dLayerParams p;
  p.position_x = NumericData(std::vector<float>{0.5f, 8.0f});
  p.position_y = NumericData(std::vector<int32_t>{-3, 4});
  p.position_z = NumericData(std::vector<uint8_t>{7, 200});
  Point3dLayer layer(render_traits::ViewParams{}, std::move(p));
  // Element 0 is nearer to the origin: 0.25 + 9 + 49 against 64 + 16 + 40000.
  const auto picked = layer.pick(DataCoord::three_d(0, 0, 0), 0, 0);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->info, (std::map<std::string, std::string>{
                              {"index", "0"}, {"x", "0.5"}, {"y", "-3"}, {"z", "7"}}));
}

TEST(Point3dLayerPick, AnswersNothingWithoutAThreeDimensionalCoordinateOrElements) {
  // A 2D coordinate exactly at an element's x and y still gets no answer.
  auto layer = layer_of({1}, {2}, {3});
  EXPECT_FALSE(layer.pick(DataCoord::two_d(1, 2), 0, 0));
  EXPECT_FALSE(layer.pick(std::nullopt, 0, 0));
  auto empty = layer_of({}, {}, {});
  EXPECT_FALSE(empty.pick(DataCoord::three_d(0, 0, 0), 0, 0));
}

TEST(Point3dLayerConstruction, ChecksRunInOrderWithTheirMessages) {
  // build defers the factory call so fault_of can catch its fault; the captured char pointer stays
  // valid because cases outlives the loop.
  const auto build = [](const char* params) {
    return [params] {
      point_3d_layer_factory(json::Value::parse(params), render_traits::ViewParams{});
    };
  };
  // col(n) is a JSON Float32 column of n ones, e.g. col(2) gives
  // {"dtype":"Float32","values":[1,1]}.
  const auto col = [](int n) {
    std::string values;
    for (int i = 0; i < n; ++i) values += (i ? ",1" : "1");
    return std::string(R"({"dtype":"Float32","values":[)") + values + "]}";
  };
  struct Case {
    std::string params;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "no fault"},
      {R"({"position_x":)" + col(3) + R"(,"position_y":)" + col(3) + R"(,"position_z":)" +
           col(2) + "}",
       "position_z has length 2 but position_x has length 3"},
      // y is checked before z.
      {R"({"position_x":)" + col(3) + R"(,"position_y":)" + col(1) + R"(,"position_z":)" +
           col(2) + "}",
       "position_y has length 1 but position_x has length 3"},
      // The colour's length is checked first.
      {R"({"position_x":)" + col(3) + R"(,"position_y":)" + col(1) +
           R"(,"fill_color":{"color_mode":"Categorical","color_params":{"codes":{"dtype":"Int32","values":[1]},"colormap":"Tableau10"}}})",
       "ColorMode codes has length 1 but layer has 3 elements"},
      {"[\"\", null, 1.0, \"Circle\", null, " + col(0) + ", " + col(0) + ", " + col(0) + ", 1]",
       "called `Result::unwrap()` on an `Err` value: "},
      {R"({"fill_color":null,"bounds":null,"point_shape_mode":"Square"})", "no fault"},
      {R"({"point_radius":null})", "called `Result::unwrap()` on an `Err` value: "},
  };
  // Messages match as substrings. The array case shows a positional list being rejected, and a
  // null point_radius is rejected while a null fill_color and null bounds are accepted.
  for (const auto& c : cases) {
    const std::string message = fault_of(build(c.params.c_str()));
    EXPECT_NE(message.find(c.message), std::string::npos) << c.params << "\n" << message;
  }
}

}  // namespace
}  // namespace orvel_core::layers::point_3d_layer
