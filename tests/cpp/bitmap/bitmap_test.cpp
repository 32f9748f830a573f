// Bitmap layer geometry, CPU compositing and the image encoders of its SVG output.
#include <gtest/gtest.h>

#include "base64.hpp"
#include "fault.hpp"
#include "layers/bitmap_layer.hpp"
#include "png.hpp"

namespace {
using namespace orvel_core;
using namespace orvel_core::layers::bitmap_layer;

// The span only views the string's characters, without copying, so it is valid only while those
// characters live; here they are string literals.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Base64, StandardAlphabetWithPadding) {
  // Inputs of length 0 to 6 cover each remainder modulo 3: one leftover byte gives "==", two give
  // "=", and none gives no padding.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64::encode(bytes_of(in)), out) << in;
  // These bytes map to the last two alphabet characters, so the test checks for '+' and '/' rather
  // than a URL-safe alphabet.
  const uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode(high), "+/+/");
}

TEST(Png, EncodesAndRefusesBadSizes) {
  // 2 × 3 pixels at 4 bytes each gives 24 bytes, all of value 7.
  const std::vector<uint8_t> pixels(2 * 3 * 4, 7);
  const auto png = png::encode_rgba8(2, 3, pixels);
  ASSERT_GT(png.size(), 8u);
  // Bytes 1 to 3 of the PNG signature spell "PNG"; byte 0 is not checked.
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ(png[2], 'N');
  EXPECT_EQ(png[3], 'G');
  // A zero width is refused, and so is a buffer of 5 bytes where 24 are needed.
  EXPECT_THROW(png::encode_rgba8(0, 3, {}), RequestFault);
  EXPECT_THROW(png::encode_rgba8(2, 3, std::span<const uint8_t>(pixels).first(5)), RequestFault);
}

TEST(BitmapGeometry, StridesAndDimensions) {
  // Strides are row-major: for {2, 3, 4} the last is 1, the middle 4 and the first 3 × 4 = 12.
  EXPECT_EQ(compute_strides({2, 3, 4}), (std::vector<uint64_t>{12, 4, 1}));
  EXPECT_EQ(compute_strides({4, 3, 2}), (std::vector<uint64_t>{6, 2, 1}));
  // Each letter maps to a pair of (axis position, size).
  const auto dims = parse_dimensions(DimensionOrder::XYC, {4, 3, 2});
  EXPECT_EQ(dims.at('X'), std::make_pair(std::size_t{0}, uint64_t{4}));
  EXPECT_EQ(dims.at('C'), std::make_pair(std::size_t{2}, uint64_t{2}));
  // A three-letter order with only two sizes is refused.
  EXPECT_THROW(parse_dimensions(DimensionOrder::CYX, {1, 2}), RequestFault);
  EXPECT_EQ(channel_dim_index(DimensionOrder::YXC), 2u);
  EXPECT_EQ(channel_dim_index(DimensionOrder::CXY), 0u);

  BitmapLayerParams p;
  p.shape = {2, 3, 4};
  const auto cyx = image_layout(p);
  // Pixel (x 1, y 2) of channel 1 is element 12 + 8 + 1.
  EXPECT_EQ(1 * cyx.x_stride + 2 * cyx.y_stride + 1 * cyx.c_stride, 21u);
  p.dimension_order = DimensionOrder::XYC;
  p.shape = {4, 3, 2};
  const auto xyc = image_layout(p);
  // For XYC over {4, 3, 2} the strides are x 6, y 2 and c 1, so pixel (1, 2) of channel 1 is
  // element 6 + 4 + 1 = 11.
  EXPECT_EQ(1 * xyc.x_stride + 2 * xyc.y_stride + 1 * xyc.c_stride, 11u);
  EXPECT_EQ(xyc.width, 4u);
  EXPECT_EQ(xyc.height, 3u);
}

TEST(BitmapComposite, WindowsColoursAndClamping) {
  BitmapLayerParams p;
  // Two channels over one row of three pixels: channel 0 is tinted red and channel 1 green, both
  // windowed to 0 to 255. The last pixel clamps -5 to 0 and 1000 to 255, and every alpha is 255.
  p.shape = {2, 1, 3};
  p.channel_settings = {{{0, 255}, {1, 0, 0}}, {{0, 255}, {0, 1, 0}}};
  p.data = NumericData(std::vector<float>{255, 128, -5, 255, 128, 1000});
  const auto out = composite_rgba8(p, image_layout(p));
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)),
            (std::vector<uint8_t>{255, 255, 0, 255}));
  EXPECT_EQ((std::vector<uint8_t>(out.begin() + 4, out.begin() + 8)),
            (std::vector<uint8_t>{128, 128, 0, 255}));
  EXPECT_EQ((std::vector<uint8_t>(out.begin() + 8, out.end())),
            (std::vector<uint8_t>{0, 255, 0, 255}));
}

TEST(BitmapLayer, ChecksInOrder) {
  render_traits::ViewParams view;
  BitmapLayerParams p;
  // The data holds one element, yet the expected fault is the shape overflow, whose message quotes
  // the full product (2^32 - 1)^3; this shows the shape is checked first.
  p.shape = {4294967295u, 4294967295u, 4294967295u};  // the product does not fit 64 bits
  p.data = NumericData(std::vector<uint8_t>{1});
  try {
    BitmapLayer layer(p, view);
    ADD_FAILURE();
  } catch (const RequestFault& e) {
    EXPECT_NE(std::string(e.what()).find("(= 79228162458924105385300197375)"), std::string::npos)
        << e.what();
  }
  p.shape = {1, 1, 1};
  p.channel_settings = {{{0, 1}, {0, std::numeric_limits<float>::quiet_NaN(), 0}}};
  EXPECT_THROW(BitmapLayer(p, view), RequestFault);  // NaN colour components are outside
}

}  // namespace
