/*
 * Builds a colour-bar legend out of child layers: prepare resolves the legend box in canvas
 * pixels, then adds an optional title, a bitmap strip of the colour map from
 * build_gradient_bitmap_params, and a linear axis whose ticks sit at the strip's two ends, and
 * prepares them together. The draw methods replay whatever sub-layers the last prepare stored, so
 * prepare must run first. A 16-pixel band at the box's top is kept for the title, and the strip
 * and axis fit below it.
 */
#include "composite_layers/legend_colormap_quantitative_layer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "colormaps_quantitative.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "layers/text_layer.hpp"

namespace orvel_core::composite_layers::legend_colormap_quantitative_layer {
namespace {

using render_traits::UnitsMode;

// Height of the title band; in the horizontal layout the axis's view is a band of the same height.
constexpr float kTitleSpace = 16.0f;
constexpr float kStripWidth = 14.0f;
// The loop, the 255 divisor and the 256-wide image shape below all assume this count.
constexpr int kSamples = 256;

// A colour component in 0..1 as a byte: nearest, halves away from zero, clamped to 0..255.
uint8_t to_byte(float component) {
  // E.g. 0.5 -> 127.5 -> 128 and 1.2 -> 306 -> 255; NaN and negative inputs fail v > 0 and give 0.
  const float v = std::round(component * 255.0f);
  if (!(v > 0.0f)) return 0;
  return static_cast<uint8_t>(std::min(v, 255.0f));
}

}  // namespace

LegendColormapQuantitativeLayer::LegendColormapQuantitativeLayer(
    render_traits::ViewParams view, LegendColormapQuantitativeLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {}

layers::bitmap_layer::BitmapLayerParams
LegendColormapQuantitativeLayer::build_gradient_bitmap_params(bool vertical, float a, float b,
                                                              float c, float d) const {
  // Planar layout: all red bytes, then all green, then all blue, matching the channel-first shape
  // {3, rows, columns} set below.
  std::vector<uint8_t> data(3 * kSamples);
  const auto map = static_cast<uint8_t>(params_.colormap);
  for (int k = 0; k < kSamples; ++k) {
    // t covers 0..1 inclusive in steps of 1/255; with reverse, k = 0 samples t = 1.
    const float t = params_.reverse ? 1.0f - static_cast<float>(k) / 255.0f
                                    : static_cast<float>(k) / 255.0f;
    const auto colour = colormaps_quantitative::sample(map, t);
    // Image rows run from the top: a vertical strip holds the high end in its first row.
    const std::size_t i = static_cast<std::size_t>(vertical ? 255 - k : k);
    data[i] = to_byte(colour[0]);
    data[kSamples + i] = to_byte(colour[1]);
    data[2 * kSamples + i] = to_byte(colour[2]);
  }

  layers::bitmap_layer::BitmapLayerParams p;
  p.layer_id = composite_layer::sub_layer_id(
      params_.layer_id, "_legend_colormap_quantitative_layer_gradient_sublayer");
  p.data = NumericData(std::move(data));
  p.shape = vertical ? std::vector<uint32_t>{3, 256, 1} : std::vector<uint32_t>{3, 1, 256};
  p.channel_settings = {{{0.0f, 255.0f}, {1.0f, 0.0f, 0.0f}},
                        {{0.0f, 255.0f}, {0.0f, 1.0f, 0.0f}},
                        {{0.0f, 255.0f}, {0.0f, 0.0f, 1.0f}}};
  p.data_unit_mode_x = UnitsMode::Pixels;
  p.data_unit_mode_y = UnitsMode::Pixels;
  p.bounds = composite_layer::zero_margins();
  const float image_width = vertical ? 1.0f : 256.0f;
  const float image_height = vertical ? 256.0f : 1.0f;
  // Column-major: [0] and [5] scale the image's pixel grid to the target size, and [12] and [13]
  // move its corner to (a, c). E.g. a horizontal strip with a = 10, b = 266 gets 1-pixel-wide
  // columns starting at x = 10.
  std::array<float, 16> model{};
  model[0] = (b - a) / image_width;
  model[5] = (d - c) / image_height;
  model[10] = 1.0f;
  model[12] = a;
  model[13] = c;
  model[15] = 1.0f;
  p.model_matrix = model;
  p.opacity = 1.0f;
  return p;
}

runtime::Task<render_traits::PrepareResult> LegendColormapQuantitativeLayer::prepare(
    const gpu::GpuContext* gpu) {
  const auto& p = params_;
  const bool vertical = p.orientation == BarOrientation::Vertical;
  const auto box = p.bounds ? composite_layer::resolve_margins(p.bounds, view_)
                            : composite_layer::zero_margins();
  const float l = *box.margin_left;
  const float r = *box.margin_right;
  const float t = *box.margin_top;
  const float b = *box.margin_bottom;
  const auto w = static_cast<float>(view_.width);
  const auto h = static_cast<float>(view_.height);
  // Top edge of the strip, with canvas y running up; the title band is kept even when there is no
  // title.
  const float top = h - t - kTitleSpace;

  composite_layer::SubLayers layers;
  if (!p.title.empty()) {
    layers::text_layer::TextLayerParams title;
    title.layer_id = composite_layer::sub_layer_id(
        p.layer_id, "_legend_colormap_quantitative_layer_title_sublayer");
    title.text_vec = {p.title};
    title.position_x = NumericData(std::vector<float>{l});
    title.position_y = NumericData(std::vector<float>{h - t});
    title.text_size = 12.0f;
    title.data_unit_mode_x = UnitsMode::Pixels;
    title.data_unit_mode_y = UnitsMode::Pixels;
    title.text_align_mode = layers::text_glyphs::TextAlignMode::Start;
    title.text_baseline_mode = layers::text_glyphs::TextBaselineMode::Top;
    title.bounds = composite_layer::zero_margins();
    layers.push_back(std::make_unique<layers::text_layer::TextLayer>(std::move(title), view_));
  }

  // Vertical: a 14-pixel column at the box's left, from its bottom margin up to top. Horizontal: a
  // 14-pixel row right under the title band, across the box's width.
  auto strip = vertical ? build_gradient_bitmap_params(true, l, l + kStripWidth, b, top)
                        : build_gradient_bitmap_params(false, l, w - r, top - kStripWidth, top);
  layers.push_back(std::make_unique<layers::bitmap_layer::BitmapLayer>(std::move(strip), view_));

  axis_linear_layer::AxisLinearLayerParams axis;
  axis.layer_id = composite_layer::sub_layer_id(
      p.layer_id, "_legend_colormap_quantitative_layer_axis_sublayer");
  // Ticks at 0 and 1 of the axis's unit view, which is set over the strip below, so they land at
  // the strip's ends.
  axis.tick_values = std::vector<double>{0.0, 1.0};
  if (p.scale) {
    // Labelled together, so that two close ends do not read alike.
    const std::array<double, 2> ends{p.scale->domain.first, p.scale->domain.second};
    axis.tick_labels = axis_linear_layer::format_tick_values(ends);
  }
  render_traits::MarginParams axis_margins;
  if (vertical) {
    axis.position = axis_linear_layer::AxisPosition::Right;
    // The view's right edge falls at x = l + 16, 2 pixels past the strip, and its top edge at top,
    // so the right-hand axis runs beside the strip.
    axis_margins = {0.0f, w - l - kTitleSpace, t + kTitleSpace, b};
  } else {
    axis.position = axis_linear_layer::AxisPosition::Bottom;
    // The view is the band from top - 16 up to top; its bottom axis sits 2 pixels below the
    // strip's lower edge.
    axis_margins = {l, r, t + kTitleSpace, h - t - 2.0f * kTitleSpace};
  }
  layers.push_back(std::make_unique<axis_linear_layer::AxisLinearLayer>(
      composite_layer::unit_view(view_, axis_margins), std::move(axis)));

  sub_layers_ = std::move(layers);
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, gpu);
}

runtime::Task<void> LegendColormapQuantitativeLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> LegendColormapQuantitativeLayer::draw_gpu(const gpu::GpuContext& gpu,
                                                              gpu::RenderPass& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, gpu, pass);
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<LegendColormapQuantitativeLayerParams>(layer_params);
  return std::make_unique<LegendColormapQuantitativeLayer>(view, std::move(params));
}

}  // namespace orvel_core::composite_layers::legend_colormap_quantitative_layer
