// `BitmapLayer`: one multichannel image (axes C, X, Y in one of six orders) whose channels each
// have a contrast window and a colour and are added into one RGB picture. GPU drawing reads the
// samples from a data texture and the channel settings from a read-only storage buffer; SVG
// output embeds the composited picture as a PNG.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::layers::bitmap_layer {

using render_traits::MarginParams;
using render_traits::UnitsMode;

enum class DimensionOrder : uint8_t { CXY = 0, CYX = 1, XCY = 2, XYC = 3, YCX = 4, YXC = 5 };

// The three axis letters, e.g. "CYX".
std::string_view as_str(DimensionOrder order);
// Position of C in the order.
std::size_t channel_dim_index(DimensionOrder order);

struct ChannelSettings {
  std::array<float, 2> window{};  // values mapped to 0 and 1
  std::array<float, 3> color{};   // r, g, b in 0..1
};

struct BitmapLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  std::optional<std::pair<uint32_t, uint32_t>> pixel_offset;
  std::optional<model_matrix::ModelMatrix> model_matrix;
  DimensionOrder dimension_order = DimensionOrder::CYX;
  std::vector<uint32_t> shape;
  std::vector<ChannelSettings> channel_settings;
  float opacity = 1.0f;
  NumericData data{std::vector<uint8_t>{}};
};

// Letter -> (position in the order, size). The shape must have 3 entries.
std::map<char, std::pair<std::size_t, uint64_t>> parse_dimensions(
    DimensionOrder order, const std::vector<uint32_t>& shape);
// Row-major strides: 1 for the last axis, the product of the later sizes for the others.
std::vector<uint64_t> compute_strides(const std::vector<uint32_t>& shape);

// The image's geometry: size and the strides of its three axes.
struct ImageLayout {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t channels = 0;
  uint64_t x_stride = 0;
  uint64_t y_stride = 0;
  uint64_t c_stride = 0;
};
ImageLayout image_layout(const BitmapLayerParams& params);
ImageLayout image_layout(DimensionOrder order, const std::vector<uint32_t>& shape);

// The checks that every image layer makes first, in order, ending the request at the first
// that fails: three shape entries, their product against `data_len`, at least one channel, and
// one channel per entry of C.
void check_shape_and_channels(DimensionOrder order, const std::vector<uint32_t>& shape,
                              uint64_t data_len, std::size_t channels);

// The channels composited on the CPU: RGBA8, width x height, row 0 (the top row) first.
std::vector<uint8_t> composite_rgba8(const BitmapLayerParams& params, const ImageLayout& layout);

class BitmapLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks the parameters; a broken check ends the request with its message.
  BitmapLayer(BitmapLayerParams params, render_traits::ViewParams view);

  const BitmapLayerParams& params() const { return params_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  BitmapLayerParams params_;
  render_traits::ViewParams view_;
};

// The registry's factory for "BitmapLayer".
render_traits::LayerPtr bitmap_layer_factory(json::Value layer_params,
                                             const render_traits::ViewParams& view);

}  // namespace orvel_core::layers::bitmap_layer

namespace orvel_core::reader {

template <>
struct Choice<layers::bitmap_layer::DimensionOrder> {
  using D = layers::bitmap_layer::DimensionOrder;
  static constexpr std::array<std::pair<std::string_view, D>, 6> variants{{
      {"CXY", D::CXY},
      {"CYX", D::CYX},
      {"XCY", D::XCY},
      {"XYC", D::XYC},
      {"YCX", D::YCX},
      {"YXC", D::YXC},
  }};
};

template <>
struct Record<layers::bitmap_layer::ChannelSettings> {
  using T = layers::bitmap_layer::ChannelSettings;
  static constexpr std::string_view name = "ChannelSettings";
  static constexpr auto fields =
      std::make_tuple(field("window", &T::window), field("color", &T::color));
};

template <>
struct Record<layers::bitmap_layer::BitmapLayerParams> {
  using T = layers::bitmap_layer::BitmapLayerParams;
  static constexpr std::string_view name = "BitmapLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y), field("pixel_offset", &T::pixel_offset),
      field("model_matrix", &T::model_matrix), field("dimension_order", &T::dimension_order),
      field("shape", &T::shape), field("channel_settings", &T::channel_settings),
      field("opacity", &T::opacity), field("data", &T::data));
};

}  // namespace orvel_core::reader
