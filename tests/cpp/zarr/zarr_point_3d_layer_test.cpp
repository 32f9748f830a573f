// The Zarr 3D point layer picks through its core layer, in 3D only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layers/zarr_point_3d_layer.hpp"
#include "runtime.hpp"
#include "zarr_test_storage.hpp"

namespace orvel_zarr {
namespace {

using orvel_core::render_traits::DataCoord;
using orvel_core::render_traits::PrepareResult;
using orvel_core::runtime::block_on;
using orvel_test::MemoryStorage;

// A one-chunk little-endian array of zarr format 3.
template <typename T>
void put_array(MemoryStorage& store, const std::string& name, const std::string& dtype,
               const std::vector<T>& values) {
  const std::string n = "[" + std::to_string(values.size()) + "]";
  store.set_text(name + "/zarr.json",
                 R"({"zarr_format":3,"node_type":"array","shape":)" + n + R"(,"data_type":")" +
                     dtype + R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" +
                     n + R"(}},"chunk_key_encoding":{"name":"default"},"fill_value":0,)" +
                     R"("codecs":[{"name":"bytes","configuration":{"endian":"little"}}]})");
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  store.set(name + "/c/0", std::move(bytes));
}

TEST(ZarrPoint3dLayer, PicksTheNearestPointInThreeDimensionsOnly) {
  auto store = std::make_shared<MemoryStorage>();
  // Point 1 is nearest to the query in x and y; its depth puts point 0 nearer.
  put_array<double>(*store, "x", "float64", {0.1, 1.0});
  put_array<double>(*store, "y", "float64", {0.0, 0.0});
  put_array<double>(*store, "z", "float64", {0.0, 10.0});
  put_array<int16_t>(*store, "codes", "int16", {3, 4});

  orvel_core::render_traits::ViewParams view;
  view.opened_stores = orvel_core::render_traits::StoreMap{{"s", store}};
  auto layer = layers::zarr_point_3d_layer::make_zarr_point_3d_layer(
      orvel_core::json::Value::parse(
          R"({"layer_id":"p","store_name":"s","x_key":"x","y_key":"y","z_key":"z","color_key":"codes"})"),
      view);

  const auto query = DataCoord::three_d(1.0f, 0.0f, 0.0f);
  EXPECT_FALSE(layer->pick(query, 0, 0));  // not prepared yet
  ASSERT_EQ(block_on(layer->prepare(nullptr)), PrepareResult::Complete);

  const auto picked = layer->pick(query, 0, 0);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->layer_id, "p");
  // Positions are 32-bit floats: 0.1 is the nearest one.
  EXPECT_EQ(picked->info, (std::map<std::string, std::string>{
                              {"index", "0"}, {"x", "0.1"}, {"y", "0"}, {"z", "0"}}));
  EXPECT_FALSE(layer->pick(DataCoord::two_d(1.0f, 0.0f), 0, 0));
  EXPECT_FALSE(layer->pick(std::nullopt, 0, 0));
}

}  // namespace
}  // namespace orvel_zarr
