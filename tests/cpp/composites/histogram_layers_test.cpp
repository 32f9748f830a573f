// The precomputed histogram's bars and sub-layers, inspected through the records it builds.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cache.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "composite_layers/histogram_layer.hpp"
#include "composite_layers/precomputed_histogram_layer.hpp"
#include "layers/rect_layer.hpp"
#include "fault.hpp"
#include "runtime.hpp"

namespace {

using namespace orvel_core;
using namespace orvel_core::composite_layers::precomputed_histogram_layer;
using layers::rect_layer::RectLayer;

// A 500 x 100 view without margins whose camera shows x from 0 to 10 (and y from 0 to 1).
render_traits::ViewParams view_of_0_to_10() {
  // The aspect mode Ignore scales x apart from y, and zero margins give all 500 pixels to the 10
  // data units shown, so one pixel is 0.02 data units.
  render_traits::ViewParams view;
  view.width = 500;
  view.height = 100;
  view.aspect_ratio_mode = render_traits::AspectRatioMode::Ignore;
  view.margins = render_traits::MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
  view.camera_view = std::array<float, 16>{0.1f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.9f, 0, 0, 1};
  return view;
}

// Five bins over 0 to 10 are each 2 units wide, with heights 1 to 5.
PrecomputedHistogramLayerParams five_bins() {
  PrecomputedHistogramLayerParams p;
  p.layer_id = "h";
  p.bin_min = 0.0f;
  p.bin_max = 10.0f;
  p.num_bins = 5;
  p.quantity = composite_layers::make_shared_list<float>({1, 2, 3, 4, 5});
  return p;
}

// The preparation runs on one worker and blocks until done; only rect and axis sub-layers are
// collected, in sub-layer order.
std::vector<std::string> ids_and_prepare(PrecomputedHistogramLayer& layer) {
  runtime::set_worker_count_for_tests(1);
  EXPECT_EQ(runtime::block_on(layer.prepare(nullptr)), render_traits::PrepareResult::Complete);
  std::vector<std::string> ids;
  for (const auto& sub : layer.sub_layers()) {
    if (const auto* rect = dynamic_cast<const RectLayer*>(sub.get())) {
      ids.push_back(rect->params().layer_id);
    } else if (const auto* axis =
                   dynamic_cast<const composite_layers::axis_linear_layer::AxisLinearLayer*>(
                       sub.get())) {
      ids.push_back(axis->params().layer_id);
    }
  }
  return ids;
}

// at() throws for a missing index, and the reference dynamic_cast throws if the sub-layer is not a
// RectLayer.
const RectLayer& bars(const PrecomputedHistogramLayer& layer, std::size_t index) {
  return dynamic_cast<const RectLayer&>(*layer.sub_layers().at(index));
}

TEST(PrecomputedHistogram, BarsAreInsetByHalfTheGapInDataUnits) {
  PrecomputedHistogramLayer layer(view_of_0_to_10(), five_bins());
  ids_and_prepare(layer);
  const auto& p = bars(layer, 0).params();
  ASSERT_EQ(p.position_x0.len(), 5u);
  // One pixel is 0.02 data units: half of the 1-pixel gap is 0.01 on each side.
  EXPECT_NEAR(p.position_x0.get_f32(0), 0.01f, 1e-5);
  EXPECT_NEAR(p.position_x1.get_f32(0), 1.99f, 1e-5);
  EXPECT_NEAR(p.position_x0.get_f32(1), 2.01f, 1e-5);
  EXPECT_NEAR(p.position_x1.get_f32(1), 3.99f, 1e-5);
  EXPECT_EQ(p.position_y0.get_f32(4), 0.0f);
  EXPECT_EQ(p.position_y1.get_f32(4), 5.0f);
  EXPECT_EQ(p.data_unit_mode_x, render_traits::UnitsMode::Data);
}

TEST(PrecomputedHistogram, BoundsSetThePixelSizeOfTheGap) {
  auto params = five_bins();
  // The bars' area is 250 pixels wide: one pixel is twice as much data.
  params.bounds = render_traits::MarginParams{250.0f, std::nullopt, std::nullopt, std::nullopt};
  PrecomputedHistogramLayer layer(view_of_0_to_10(), params);
  ids_and_prepare(layer);
  EXPECT_NEAR(bars(layer, 0).params().position_x0.get_f32(0), 0.02f, 1e-5);
}

TEST(PrecomputedHistogram, SubLayersInDrawingOrder) {
  auto params = five_bins();
  // Without a background quantity there are three sub-layers; with one, its rects come first and
  // are drawn beneath the foreground.
  PrecomputedHistogramLayer without(view_of_0_to_10(), params);
  EXPECT_EQ(ids_and_prepare(without),
            (std::vector<std::string>{"h_precomputed_histogram_rect_sublayer_foreground",
                                      "h_precomputed_histogram_value_axis_sublayer",
                                      "h_precomputed_histogram_quantity_axis_sublayer"}));
  params.background_quantity = composite_layers::make_shared_list<float>({9, 9});
  PrecomputedHistogramLayer with(view_of_0_to_10(), params);
  EXPECT_EQ(ids_and_prepare(with),
            (std::vector<std::string>{"h_precomputed_histogram_rect_sublayer_background",
                                      "h_precomputed_histogram_rect_sublayer_foreground",
                                      "h_precomputed_histogram_value_axis_sublayer",
                                      "h_precomputed_histogram_quantity_axis_sublayer"}));
  // The background has two bars because it was given two values.
  EXPECT_EQ(bars(with, 0).params().position_x0.len(), 2u);
}

TEST(PrecomputedHistogram, BarCountsAndDegenerateBins) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> quantity;
    uint32_t num_bins;
    float bin_min, bin_max;
    std::optional<float> bar_margin;
    std::size_t bars;
  };
  // The bar count is the smaller of the quantity length and num_bins; an empty range from inf to
  // -inf gives none, and a 1000-pixel gap shrinks each bar to zero width at its bin's centre (the
  // bins are 0 to 5 and 5 to 10, so the second centre is 7.5).
  const std::vector<Case> cases = {
      {"short quantity", {1, 2, 3}, 5, 0, 10, std::nullopt, 3},
      {"extra quantity", {1, 2, 3, 4, 5, 6, 7}, 5, 0, 10, std::nullopt, 5},
      {"no bins", {1, 2}, 0, 0, 10, std::nullopt, 0},
      {"huge bin count, no heights", {}, 4'000'000'000u, 0, 10, std::nullopt, 0},
      {"empty range of an empty histogram", {0, 0}, 2, inf, -inf, std::nullopt, 0},
      {"gap wider than a bin", {1, 2}, 2, 0, 10, 1000.0f, 2},
  };
  for (const auto& c : cases) {
    auto params = five_bins();
    params.quantity = composite_layers::make_shared_list<float>(c.quantity);
    params.num_bins = c.num_bins;
    params.bin_min = c.bin_min;
    params.bin_max = c.bin_max;
    params.bar_margin = c.bar_margin;
    PrecomputedHistogramLayer layer(view_of_0_to_10(), params);
    ids_and_prepare(layer);
    const auto& p = bars(layer, 0).params();
    EXPECT_EQ(p.position_x0.len(), c.bars) << c.name;
    // Only the last case sets a margin, and it has two bars, so index 1 exists.
    if (c.bar_margin) {
      // every bar has zero width, at its bin's centre
      EXPECT_EQ(p.position_x0.get_f32(0), p.position_x1.get_f32(0)) << c.name;
      EXPECT_EQ(p.position_x0.get_f32(1), 7.5f) << c.name;
    }
  }
}

TEST(PrecomputedHistogram, HorizontalBarsSwapTheAxes) {
  auto params = five_bins();
  params.orientation = BarOrientation::Horizontal;
  // quantity_min becomes the base of every bar, which horizontal bars place on x.
  params.quantity_min = 1.0f;
  PrecomputedHistogramLayer layer(view_of_0_to_10(), params);
  ids_and_prepare(layer);
  const auto& p = bars(layer, 0).params();
  EXPECT_EQ(p.position_x0.get_f32(0), 1.0f);  // the base
  EXPECT_EQ(p.position_x1.get_f32(2), 3.0f);  // the height
  EXPECT_GT(p.position_y1.get_f32(0), p.position_y0.get_f32(0));
  using composite_layers::axis_linear_layer::AxisLinearLayer;
  using composite_layers::axis_linear_layer::AxisPosition;
  // With no background, index 1 is the value axis and index 2 the quantity axis; horizontal bars
  // put the value axis on the left and the quantity axis at the bottom.
  const auto& value_axis = dynamic_cast<const AxisLinearLayer&>(*layer.sub_layers()[1]);
  const auto& quantity_axis = dynamic_cast<const AxisLinearLayer&>(*layer.sub_layers()[2]);
  EXPECT_EQ(value_axis.params().position, AxisPosition::Left);
  EXPECT_EQ(quantity_axis.params().position, AxisPosition::Bottom);
}

}  // namespace

// ----- Computed histogram -----

namespace {

using composite_layers::histogram_layer::HistogramLayer;
using composite_layers::histogram_layer::HistogramLayerParams;

// Every call uses the same layer id, so any cache difference between calls comes from the data
// alone.
HistogramLayerParams values(std::vector<float> data, uint32_t num_bins = 2) {
  HistogramLayerParams p;
  p.layer_id = "memo";
  p.data = composite_layers::make_shared_list<float>(std::move(data));
  p.num_bins = num_bins;
  return p;
}

// The counts the sub-layer was given, after preparing on one worker.
std::vector<float> counts_of(HistogramLayerParams params, bool cache_enabled = true) {
  render_traits::ViewParams view;
  view.cache_enabled = cache_enabled;
  HistogramLayer layer(view, std::move(params));
  runtime::set_worker_count_for_tests(1);
  EXPECT_EQ(runtime::block_on(layer.prepare(nullptr)), render_traits::PrepareResult::Complete);
  // The first sub-layer is a precomputed histogram whose quantity holds the computed counts.
  const auto& bars = dynamic_cast<const PrecomputedHistogramLayer&>(*layer.sub_layers().at(0));
  return *bars.params().quantity;
}

TEST(Histogram, CountsFollowTheDataUnderTheSameLayerId) {
  auto& stats = cache::VecF32Memo::stats();
  // The memo statistics are shared across tests, so the test compares deltas rather than absolute
  // counts.
  const auto hits = stats.hits.load();
  // Over the extent 0 to 1 with two bins, 0.0 falls in the first bin, and 0.5 and the maximum 1.0
  // fall in the last, giving counts 1 and 2.
  EXPECT_EQ(counts_of(values({0.0f, 0.5f, 1.0f})), (std::vector<float>{1, 2}));
  EXPECT_EQ(stats.hits.load(), hits);
  // An identical preparation finds both the extent and the counts.
  EXPECT_EQ(counts_of(values({0.0f, 0.5f, 1.0f})), (std::vector<float>{1, 2}));
  EXPECT_EQ(stats.hits.load(), hits + 2);
  // Other values under the same id (and of the same length): counted anew.
  EXPECT_EQ(counts_of(values({0.0f, 0.1f, 1.0f})), (std::vector<float>{2, 1}));
  EXPECT_EQ(stats.hits.load(), hits + 2);
  // Without the cache nothing is looked up.
  const auto misses = stats.misses.load();
  EXPECT_EQ(counts_of(values({0.0f, 0.5f, 1.0f}), false), (std::vector<float>{1, 2}));
  EXPECT_EQ(stats.hits.load(), hits + 2);
  EXPECT_EQ(stats.misses.load(), misses);
}

TEST(Histogram, BinCountIsCheckedBeforeAnyWork) {
  const auto misses = cache::VecF32Memo::stats().misses.load();
  // Both 0 and one above 1 << 24 are refused.
  for (const uint32_t bins : {0u, (1u << 24) + 1}) {
    try {
      counts_of(values({1.0f}, bins));
      ADD_FAILURE() << bins;
    } catch (const RequestFault& e) {
      EXPECT_NE(std::string(e.what()).find("Histogram bin count"), std::string::npos);
    }
  }
  // The misses are unchanged, so the refusal came before any cache lookup.
  EXPECT_EQ(cache::VecF32Memo::stats().misses.load(), misses);
}

}  // namespace
