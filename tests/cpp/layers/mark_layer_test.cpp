/*
 * Checks the mark-layer helpers that drawn layers share: how a view's margins or a layer's own
 * bounds become a plot area, and how that area is clipped to a pixel rectangle or mapped to a
 * device viewport. It also covers the emphasis colour and scalar-override helpers, the byte layout
 * of a uniform block, and size units. The GPU tests open a device, draw point layers into a 40 by
 * 30 raster target through one command encoder and layered pass, end the pass, and only then
 * finish the target to read back RGBA bytes. They check that equal layers reuse one compiled
 * pipeline, that column data is released once uploaded, and that a draw split into parts blends
 * exactly like one whole draw.
 */
#include "layers/mark_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fault.hpp"
#include "gpu/raster_target.hpp"
#include "json.hpp"
#include "layers/point_layer.hpp"
#include "runtime.hpp"

namespace orvel_core::layers::mark_layer {
namespace {

using render_traits::MarginParams;
using render_traits::ViewParams;

// Non-finite inputs for the plot-area cases: a NaN or infinite side makes the visible rectangle
// absent.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a view of the given pixel size; passing std::nullopt for margins leaves the view without
// margins.
ViewParams view_of(uint32_t w, uint32_t h, std::optional<MarginParams> margins) {
  ViewParams v;
  v.width = w;
  v.height = h;
  v.margins = std::move(margins);
  return v;
}

// The margins read as left, right, top, bottom: in a 200 by 100 view, left 10 and right 20 leave a
// width of 200 - 10 - 20 = 170, and top 5 and bottom 15 leave 100 - 5 - 15 = 80.
TEST(MarkLayerPlotArea, BoundsReplaceTheViewMarginsWhole) {
  const auto view = view_of(200, 100, MarginParams{10.0f, 20.0f, 5.0f, 15.0f});
  const PlotArea from_view = plot_area(std::nullopt, view);
  EXPECT_EQ(from_view.left, 10.0f);
  EXPECT_EQ(from_view.top, 5.0f);
  EXPECT_EQ(from_view.width, 170.0f);
  EXPECT_EQ(from_view.height, 80.0f);

  // Absent sides of the layer's own bounds count 0, not the view's value.
  const PlotArea own =
      plot_area(MarginParams{std::nullopt, 30.0f, std::nullopt, std::nullopt}, view);
  EXPECT_EQ(own.left, 0.0f);
  EXPECT_EQ(own.top, 0.0f);
  // Only the right side of 30 is set, so the width is 200 - 30 = 170 while the height keeps all
  // 100 rows.
  EXPECT_EQ(own.width, 170.0f);
  EXPECT_EQ(own.height, 100.0f);
}

// visible_rect clips the area to the 100 by 100 target and rounds to whole pixels: left 10.5 and
// width 80.2 become 10 and 80, and a left of -20 with width 100 keeps only the part from 0 to 80.
// Empty, non-positive, non-finite or wholly outside areas give std::nullopt.
TEST(MarkLayerPlotArea, VisibleRectIsClampedOrAbsent) {
  struct Case {
    PlotArea area;
    std::optional<PixelRect> expected;
  };
  const Case cases[] = {
      {{0, 0, 100, 100}, PixelRect{0, 0, 100, 100}},
      {{10.5f, 5.0f, 80.2f, 50.0f}, PixelRect{10, 5, 80, 50}},
      {{-20, -10, 100, 100}, PixelRect{0, 0, 80, 90}},    // negative margins
      {{50, 50, 500, 500}, PixelRect{50, 50, 50, 50}},    // reaching past the target
      {{0, 0, -5, 100}, std::nullopt},                    // margins wider than the view
      {{0, 0, 0, 100}, std::nullopt},
      {{kNaN, 0, 100, 100}, std::nullopt},
      {{0, 0, kInf, 100}, std::nullopt},
      {{0, 0, 100, kNaN}, std::nullopt},
      {{150, 0, 10, 10}, std::nullopt},                   // wholly outside
      {{-30, 0, 20, 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The streamed sides identify the failing row, since the table rows have no names.
    EXPECT_EQ(visible_rect(c.area, 100, 100), c.expected)
        << c.area.left << " " << c.area.top << " " << c.area.width << " " << c.area.height;
  }
}

// Unlike visible_rect, the viewport keeps the parts of the area that reach past the target, as
// long as the area fits the largest side passed in (8192 here). A width of 9100 does not fit, so
// the result falls back to the whole 100 by 100 target with exact set to false.
TEST(MarkLayerPlotArea, ViewportIsExactWhenTheDeviceCanMapIt) {
  struct Case {
    PlotArea area;
    bool exact;
    float x, y, width, height;
  };
  const Case cases[] = {
      {{10, 5, 80, 90}, true, 10, 5, 80, 90},
      {{-50, -20, 150, 120}, true, -50, -20, 150, 120},   // reaching past the target
      {{-9000, 0, 9100, 100}, false, 0, 0, 100, 100},     // wider than the largest side
  };
  for (const auto& c : cases) {
    const Viewport v = viewport_for(c.area, 100, 100, 8192);
    EXPECT_EQ(v.exact, c.exact);
    EXPECT_EQ(v.x, c.x);
    EXPECT_EQ(v.y, c.y);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
  }
}

// An absent background colour is opaque grey, 200/255 per channel. background_packed puts red in
// the low byte, so Rgb{1, 2, 3} packs to 0x030201, and svg_rgb unpacks that back to the same
// colour.
TEST(MarkLayerEmphasis, BackgroundColoursDefaultToGrey) {
  EXPECT_EQ(background_rgba(std::nullopt), (std::array<float, 4>{200 / 255.0f, 200 / 255.0f,
                                                                  200 / 255.0f, 1.0f}));
  EXPECT_EQ(background_packed(color_mode::Rgb{1, 2, 3}), 0x030201u);
  EXPECT_EQ(svg_rgb(0x030201u), two::TwoColor::rgb(1, 2, 3));
  // scalar_override_flag is 1 only when it is switched on and a value is present. With its first
  // flag set and an override present, with_scalar_override returns the override; otherwise it
  // returns the base value 5.
  EXPECT_EQ(scalar_override_flag(true, std::nullopt), 0u);
  EXPECT_EQ(scalar_override_flag(true, 2.0f), 1u);
  EXPECT_EQ(scalar_override_flag(false, 2.0f), 0u);
  EXPECT_EQ(with_scalar_override(true, true, std::nullopt, 5.0f), 5.0f);
  EXPECT_EQ(with_scalar_override(true, true, 2.0f, 5.0f), 2.0f);
  EXPECT_EQ(with_scalar_override(false, true, 2.0f, 5.0f), 5.0f);
}

// UniformBlock writes at byte offsets into a fixed-size buffer and returns itself from each writer
// so calls chain; the write at offset 40 lies past the 32-byte end and leaves the size at 32.
TEST(MarkLayerUniforms, FieldsLandAtTheirOffsetsAndGapsStayZero) {
  UniformBlock u(32);
  u.vec2(0, 3.0f, 4.0f).u32(16, 7).f32(20, 0.5f).u32(40, 9);  // the last is past the end
  const auto bytes = u.bytes();
  ASSERT_EQ(bytes.size(), 32u);
  float f[2];
  std::memcpy(f, bytes.data(), 8);
  EXPECT_EQ(f[0], 3.0f);
  EXPECT_EQ(f[1], 4.0f);
  // Bytes 8 to 15 lie between the vec2 and the u32 and were never written, so they must still be
  // zero.
  for (int k = 8; k < 16; ++k) EXPECT_EQ(bytes[k], std::byte{0});
  uint32_t n = 0;
  std::memcpy(&n, bytes.data() + 16, 4);
  EXPECT_EQ(n, 7u);
}

// With a 200 by 100 plot, Pixels passes the size through, and Normalized scales by the plot height
// on the vertical axis (0.05 × 100 = 5). Data maps 0.1 to 10 pixels vertically and to 15 for Mean,
// the average of 0.1 × 200 = 20 and 10.
TEST(MarkLayerSizes, UnitsConvertToPixels) {
  ViewTransform t;
  t.aspect_ratio_mode = render_traits::AspectRatioMode::Ignore;
  t.plot_width = 200.0f;
  t.plot_height = 100.0f;
  EXPECT_EQ(size_to_pixels(t, UnitsMode::Pixels, 3.0f, DataSizeAxis::Vertical), 3.0f);
  EXPECT_EQ(size_to_pixels(t, UnitsMode::Normalized, 0.05f, DataSizeAxis::Vertical), 5.0f);
  EXPECT_FLOAT_EQ(size_to_pixels(t, UnitsMode::Data, 0.1f, DataSizeAxis::Vertical), 10.0f);
  EXPECT_FLOAT_EQ(size_to_pixels(t, UnitsMode::Data, 0.1f, DataSizeAxis::Mean), 15.0f);
}

// Adding a storage buffer larger than the device's max_storage_buffer_binding_size throws a
// RequestFault whose text names the buffer label and its byte count. The MarkDraw stays usable
// afterwards, as the next add succeeds.
TEST(MarkLayerStorage, BufferAboveTheDeviceBindingLimitEndsTheRequest) {
  const auto gpu = gpu::open_context();
  ASSERT_TRUE(gpu.has_value());
  MarkDraw draw(*gpu);
  const uint64_t limit = gpu->limits().max_storage_buffer_binding_size;
  // limit + 4 bytes: just over what one binding may hold.
  const std::vector<std::byte> at_limit(limit + 4);
  try {
    draw.add_storage("Segments", at_limit, Stage::Vertex);
    FAIL() << "no fault";
  } catch (const RequestFault& f) {
    EXPECT_NE(std::string(f.what()).find("Segments: " + std::to_string(limit + 4) +
                                         " bytes are more than the device binds"),
              std::string::npos)
        << f.what();
  }
  EXPECT_NO_THROW(draw.add_storage("Points", std::vector<std::byte>(64), Stage::Vertex));
  EXPECT_EQ(draw.next_binding(), 2u);
}

// Draws the same point layer 300 times into one pass; the shader modules and render pipelines
// compiled for the first draw must serve all the rest, so the compile counts do not grow.
TEST(MarkLayerDraw, EqualLayersOfARequestShareOnePipeline) {
  const auto gpu = gpu::open_context();
  ASSERT_TRUE(gpu.has_value());
  runtime::set_worker_count_for_tests(1);
  const ViewParams view = view_of(40, 30, std::nullopt);
  const std::string params = R"({"position_x": {"dtype": "Float32", "values": [0.5]},
      "position_y": {"dtype": "Float32", "values": [0.5]},
      "point_radius": {"size_mode": "UniformSize", "size_params": 3.0},
      "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}})";
  auto target = gpu::RasterTarget::create(*gpu, 40, 30);
  auto encoder = gpu->create_command_encoder("test");
  auto pass = target.begin_layered_pass(encoder);
  // Each call parses the parameters and builds a fresh layer, so any reuse cannot come from the
  // layer object itself.
  auto draw_layer = [&] {
    auto layer = point_layer::point_layer_factory(json::Value::parse(params), view);
    runtime::block_on(layer->prepare(&*gpu));
    runtime::block_on(layer->draw_gpu(*gpu, pass));
  };
  draw_layer();
  const gpu::CompileCounts one = gpu->compile_counts();
  EXPECT_EQ(one.render_pipelines, 1u);
  for (int i = 1; i < 300; ++i) draw_layer();
  const gpu::CompileCounts many = gpu->compile_counts();
  EXPECT_EQ(many.shader_modules, one.shader_modules);
  EXPECT_EQ(many.render_pipelines, one.render_pipelines);
  pass.end();
  const std::vector<uint8_t> pixels = target.finish(*gpu, std::move(encoder));
  // The centre pixel is the point's colour (300 opaque copies over each other).
  const std::size_t centre = (15 * 40 + 20) * 4;
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + centre, pixels.begin() + centre + 4),
            (std::vector<uint8_t>{31, 119, 180, 255}));
}

// The layer's x and y columns are shared vectors, Float32 for x and Float64 for y. Weak pointers
// to them show when the last strong reference is dropped: they survive prepare and are gone once
// draw_gpu has run, before the pass ends.
TEST(MarkLayerDraw, PointLayerReleasesItsPositionsOnceTheyAreOnTheDevice) {
  const auto gpu = gpu::open_context();
  ASSERT_TRUE(gpu.has_value());
  runtime::set_worker_count_for_tests(1);
  const ViewParams view = view_of(40, 30, std::nullopt);
  auto params = reader::read_or_fault<point_layer::PointLayerParams>(json::Value::parse(
      R"({"position_x": {"dtype": "Float32", "values": [0.5, 0.1]},
          "position_y": {"dtype": "Float64", "values": [0.5, 0.1]},
          "point_radius": {"size_mode": "UniformSize", "size_params": 3.0},
          "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}})"));
  const std::weak_ptr<const std::vector<float>> x =
      std::get<NumericData::Shared<float>>(params.position_x.storage());
  const std::weak_ptr<const std::vector<double>> y =
      std::get<NumericData::Shared<double>>(params.position_y.storage());
  // params is moved into the layer, so the test keeps no strong reference of its own.
  point_layer::PointLayer layer(view, std::move(params));
  runtime::block_on(layer.prepare(&*gpu));
  ASSERT_FALSE(x.expired());
  ASSERT_FALSE(y.expired());

  auto target = gpu::RasterTarget::create(*gpu, 40, 30);
  auto encoder = gpu->create_command_encoder("test");
  {
    // The pass lives in its own scope, so it is ended and destroyed before target.finish reads the
    // pixels back.
    auto pass = target.begin_layered_pass(encoder);
    runtime::block_on(layer.draw_gpu(*gpu, pass));
    // Freed before the device runs the draw, which reads the textures alone.
    EXPECT_TRUE(x.expired());
    EXPECT_TRUE(y.expired());
    pass.end();
  }
  const std::vector<uint8_t> pixels = target.finish(*gpu, std::move(encoder));
  // Both points are drawn: the centre one and the one near the bottom-left corner.
  for (const auto [px, py] : {std::pair{20, 15}, std::pair{8, 27}}) {
    // The points land 30 pixels per data unit in both directions, with y growing upward: 0.5 gives
    // column 20, row 15, and 0.1 gives column 8, row 27.
    const std::size_t at = (static_cast<std::size_t>(py) * 40 + px) * 4;
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin() + at, pixels.begin() + at + 4),
              (std::vector<uint8_t>{31, 119, 180, 255}))
        << px << "," << py;
  }
}

// Draws one layer twice, once in a pass that can flush and once in a pass that cannot, and
// requires byte-identical pixels from both.
TEST(MarkLayerDraw, ADrawInPartsPaintsWhatOneDrawPaints) {
  const auto gpu = gpu::open_context();
  ASSERT_TRUE(gpu.has_value());
  runtime::set_worker_count_for_tests(1);
  const ViewParams view = view_of(40, 30, std::nullopt);
  // Half-transparent marks of changing colour pile up on 12 spots, so each spot's pixels
  // depend on the order of all its marks; element 0 alone has a spot of its own, which only
  // the first part paints.
  const uint64_t n = MarkDraw::kLargestWholeDraw + MarkDraw::kInstancesPerPart + 7;
  std::vector<float> xs(n), ys(n);
  std::vector<uint8_t> rgb(3 * n);
  for (uint64_t i = 0; i < n; ++i) {
    // Spots 0 to 11 lie on a grid five columns wide: spot 7 is at x 0.1 + 0.2 × 2 = 0.5, y 0.15 +
    // 0.3 × 1 = 0.45. Element 0's spot 12 is at x 0.5, y 0.75, which no other element shares.
    const uint64_t spot = i == 0 ? 12 : i % 12;
    xs[i] = 0.1f + 0.2f * static_cast<float>(spot % 5);
    ys[i] = 0.15f + 0.3f * static_cast<float>(spot / 5);
    // The colour bytes wrap through uint8_t, so consecutive elements differ and each blended
    // result depends on the drawing order.
    rgb[3 * i] = static_cast<uint8_t>(i * 7);
    rgb[3 * i + 1] = static_cast<uint8_t>(i / 13);
    rgb[3 * i + 2] = static_cast<uint8_t>(255 - i % 251);
  }
  auto render = [&](bool in_parts) {
    point_layer::PointLayerParams params;
    params.position_x = NumericData(xs);
    params.position_y = NumericData(ys);
    params.point_radius = scalar_mode::SizeMode{2.0f};
    params.fill_color =
        color_mode::ColorMode{color_mode::InstancedRgbInterleavedParams{NumericData(rgb)}};
    params.fill_opacity = scalar_mode::OpacityMode{0.5f};
    point_layer::PointLayer layer(view, std::move(params));
    runtime::block_on(layer.prepare(&*gpu));
    auto target = gpu::RasterTarget::create(*gpu, 40, 30);
    auto encoder = gpu->create_command_encoder("test");
    {
      // The overload that takes the device gives a pass that can flush; the other cannot, as the
      // can_flush check confirms.
      auto pass = in_parts ? target.begin_layered_pass(*gpu, encoder)
                           : target.begin_layered_pass(encoder);
      EXPECT_EQ(pass.can_flush(), in_parts);
      runtime::block_on(layer.draw_gpu(*gpu, pass));
      pass.end();
    }
    return target.finish(*gpu, std::move(encoder));
  };
  const std::vector<uint8_t> whole = render(false);
  const std::vector<uint8_t> parts = render(true);
  EXPECT_EQ(parts, whole);
  uint64_t painted = 0;
  // Byte 3 of each pixel is alpha, and any non-zero alpha counts as painted.
  for (std::size_t i = 3; i < whole.size(); i += 4) painted += whole[i] != 0 ? 1 : 0;
  EXPECT_GT(painted, 13u * 9u);  // all 13 spots
}

}  // namespace
}  // namespace orvel_core::layers::mark_layer
