// "ZarrBarPlotLayer": one bar per category, the names and the lengths read from two arrays of a
// store, drawn and picked through a core bar plot built after loading.
#pragma once

#include <optional>
#include <string>

#include "color_mode.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "json.hpp"
#include "render_traits.hpp"

namespace orvel_zarr::layers::zarr_bar_plot_layer {

using BarOrientation = orvel_core::composite_layers::bar_plot_layer::BarOrientation;

struct ZarrBarPlotLayerParams {
  std::string layer_id;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  BarOrientation orientation = BarOrientation::Vertical;
  std::optional<std::string> store_name;
  std::string identifier_key;
  std::string quantity_key;
  std::optional<orvel_core::color_mode::ColorMode> fill_color;
};

// The registry's factory for "ZarrBarPlotLayer".
orvel_core::render_traits::LayerPtr make_zarr_bar_plot_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

}  // namespace orvel_zarr::layers::zarr_bar_plot_layer

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::zarr_bar_plot_layer::ZarrBarPlotLayerParams> {
  using T = orvel_zarr::layers::zarr_bar_plot_layer::ZarrBarPlotLayerParams;
  static constexpr std::string_view name = "ZarrBarPlotLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("orientation", &T::orientation), field("store_name", &T::store_name),
      field("identifier_key", &T::identifier_key), field("quantity_key", &T::quantity_key),
      field("fill_color", &T::fill_color));
};

}  // namespace orvel_core::reader
