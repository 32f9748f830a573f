// The text layer's preparation: memoised glyph data per worker thread, keyed on what enters it.
#include <gtest/gtest.h>

#include "cache.hpp"
#include "fault.hpp"
#include "gpu/context.hpp"
#include "gpu/raster_target.hpp"
#include "layers/text_layer.hpp"
#include "runtime.hpp"

namespace {
using namespace orvel_core;
using namespace orvel_core::layers::text_layer;
using render_traits::PrepareResult;

// Two strings, "AB" and "c", with one position each and the Times family; every other field keeps
// its default, and the layer id is the only part the tests vary.
TextLayerParams labels(std::string layer_id) {
  TextLayerParams p;
  p.layer_id = std::move(layer_id);
  p.text_vec = {"AB", "c"};
  p.position_x = NumericData(std::vector<float>{0.1f, 0.5f});
  p.position_y = NumericData(std::vector<float>{0.2f, 0.6f});
  p.font_family = "Times";
  return p;
}

// Each call makes a new layer, so any shared glyph data must come from the memo, not from the
// layer.
std::shared_ptr<const CachedInternalTextLayerData> prepared(const TextLayerParams& p,
                                                            bool cache_enabled) {
  render_traits::ViewParams view;
  // The view's cache flag decides whether preparation may read and store memoised glyph data.
  view.cache_enabled = cache_enabled;
  auto layer = std::make_shared<TextLayer>(p, view);
  // One worker: every preparation runs on the same thread and sees the same memo map.
  runtime::set_worker_count_for_tests(1);
  // prepare must finish within one block_on call; glyph_data is only read after it returns
  // Complete.
  EXPECT_EQ(runtime::block_on(layer->prepare(nullptr)), PrepareResult::Complete);
  return layer->glyph_data();
}

TEST(TextLayerMemo, IdenticalLayersShareTheirGlyphData) {
  // Build and hit counters are global, so the test compares differences from their values at the
  // start instead of absolute counts.
  const auto builds = layers::text_glyphs::build_count();
  const auto hits = cache::InternalTextLayerDataMemo::stats().hits.load();
  const auto p = labels("shared");
  const auto first = prepared(p, true);
  const auto second = prepared(p, true);
  ASSERT_TRUE(first);
  // The second layer receives the same object as the first, with one build and one memo hit
  // between them.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(layers::text_glyphs::build_count() - builds, 1u);
  EXPECT_EQ(cache::InternalTextLayerDataMemo::stats().hits.load() - hits, 1u);

  // Colour is not part of the glyph data.
  auto coloured = p;
  coloured.fill_color = color_mode::ColorMode{color_mode::Rgb{255, 0, 0}};
  // A different fill colour still returns the first object, because colour does not enter the
  // glyph data.
  EXPECT_EQ(prepared(coloured, true).get(), first.get());
  // A family spelled differently is another key, even for the same face.
  auto roman = p;
  roman.font_family = "Times-Roman";
  // The base key below holds no font family, yet "Times-Roman" gets its own entry here, so the
  // family is still told apart by the memo.
  EXPECT_NE(prepared(roman, true).get(), first.get());
  // Two builds in total: the coloured layer reused the first entry and the Times-Roman layer built
  // anew.
  EXPECT_EQ(layers::text_glyphs::build_count() - builds, 2u);
}

TEST(TextLayerMemo, CacheOffBuildsEveryTime) {
  const auto builds = layers::text_glyphs::build_count();
  const auto p = labels("uncached");
  const auto first = prepared(p, false);
  const auto second = prepared(p, false);
  // With the cache off each preparation builds fresh data and gets its own object.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(layers::text_glyphs::build_count() - builds, 2u);
  // Nothing was stored: a cached render afterwards still builds.
  prepared(p, true);
  // A third build after switching the cache on shows the uncached runs stored nothing.
  EXPECT_EQ(layers::text_glyphs::build_count() - builds, 3u);
}

TEST(TextLayerMemo, KeyHoldsWhatEntersTheGlyphData) {
  render_traits::ViewParams view;
  const TextLayer layer(labels("key"), view);
  // The key lists the layer id, the strings as a quoted list, both position arrays with their
  // type, the size (12 by default), the alignment and the baseline, in that order.
  EXPECT_EQ(layer.base_memo_key(),
            (std::vector<std::string>{"key", "[\"AB\", \"c\"]", "Float32([0.1, 0.5])",
                                      "Float32([0.2, 0.6])", "12", "Start", "Alphabetic"}));
}

TEST(TextLayer, ConstructionChecks) {
  render_traits::ViewParams view;
  auto p = labels("checks");
  p.position_y = NumericData(std::vector<float>{1.0f});
  try {
    TextLayer layer(p, view);
    ADD_FAILURE();
  } catch (const RequestFault& e) {
    // Construction checks each position array against the number of strings and names both lengths
    // in the message.
    EXPECT_NE(std::string(e.what()).find("position_y has length 1 but text_vec has length 2"),
              std::string::npos);
  }
  p = labels("checks");
  p.text_size_unit_mode = render_traits::UnitsMode::Data;
  // Text sizes in data units are accepted while positions stay in their default units.
  EXPECT_NO_THROW(TextLayer(p, view));  // accepted with data positions
  p.data_unit_mode_x = render_traits::UnitsMode::Normalized;
  // With x positions in normalized units, data-unit text sizes are rejected at construction.
  EXPECT_THROW(TextLayer(p, view), RequestFault);
}

TEST(TextLayer, DrawingBeforePreparationIsAFault) {
  auto ctx = gpu::open_context();
  // This test needs a GPU context and fails at once if none can be opened.
  ASSERT_TRUE(ctx);
  render_traits::ViewParams view;
  TextLayer layer(labels("unprepared"), view);
  auto target = gpu::RasterTarget::create(*ctx, 8, 8);
  auto encoder = ctx->create_command_encoder("test");
  auto pass = target.begin_layered_pass(encoder);
  runtime::set_worker_count_for_tests(1);
  try {
    // Drawing without a prior prepare has no glyph data to draw and ends the request with a fixed
    // message.
    runtime::block_on(layer.draw_gpu(*ctx, pass));
    ADD_FAILURE();
  } catch (const RequestFault& e) {
    EXPECT_STREQ(e.what(), "Internal data was not prepared. Call prepare() first.");
  }
  // The pass begun above is ended after the fault as well, so it is closed whichever way the draw
  // ends.
  pass.end();
}

}  // namespace
