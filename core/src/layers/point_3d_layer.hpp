// Screen-aligned markers of a fixed pixel size at 3D positions, seen through the view's camera
// and a fixed perspective. Drawn on the GPU only; picked by a 3D data coordinate.
#pragma once

#include <optional>
#include <string>

#include "color_mode.hpp"
#include "json.hpp"
#include "layers/point_layer.hpp"
#include "numeric_data.hpp"
#include "render_traits.hpp"

namespace orvel_core::layers::point_3d_layer {

using point_layer::PointShapeMode;

struct Point3dLayerParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  float point_radius = 1.0f;  // pixels, whatever the depth
  PointShapeMode point_shape_mode = PointShapeMode::Circle;
  std::optional<color_mode::ColorMode> fill_color;  // absent: black
  NumericData position_x;
  NumericData position_y;
  NumericData position_z;
};

class Point3dLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks the colour's per-element lengths, then `position_y` and `position_z` against
  // `position_x`; a broken check ends the request.
  Point3dLayer(render_traits::ViewParams view, Point3dLayerParams params);

  const Point3dLayerParams& params() const { return params_; }

  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  // Nothing of this layer goes into SVG.
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  // The nearest element to a 3D data coordinate (2D coordinates get no answer).
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 private:
  render_traits::ViewParams view_;
  Point3dLayerParams params_;
};

// The registry factory of "Point3dLayer".
render_traits::LayerPtr point_3d_layer_factory(json::Value layer_params,
                                               const render_traits::ViewParams& view);

}  // namespace orvel_core::layers::point_3d_layer

template <>
struct orvel_core::reader::Record<orvel_core::layers::point_3d_layer::Point3dLayerParams> {
  using T = orvel_core::layers::point_3d_layer::Point3dLayerParams;
  static constexpr std::string_view name = "Point3dLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("point_radius", &T::point_radius), field("point_shape_mode", &T::point_shape_mode),
      field("fill_color", &T::fill_color), field("position_x", &T::position_x),
      field("position_y", &T::position_y), field("position_z", &T::position_z));
};
