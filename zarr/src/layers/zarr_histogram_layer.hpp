// "ZarrHistogramLayer": the histogram of one numeric store array, background (elements passing
// the filter) and foreground (also selected) counts over the filtered extent, drawn through a
// core precomputed histogram; it answers brushes along its value axis and extent requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "json.hpp"
#include "render_traits.hpp"
#include "zarr_emphasis_criteria.hpp"

namespace orvel_zarr::layers::zarr_histogram_layer {

using BarOrientation = orvel_core::composite_layers::bar_plot_layer::BarOrientation;

struct ZarrHistogramLayerParams {
  std::string layer_id;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  BarOrientation orientation = BarOrientation::Vertical;
  std::optional<std::string> store_name;
  std::string data_key;
  uint32_t num_bins = 50;
  bool cache_data = true;
  std::optional<orvel_core::color_mode::Rgb> fill_color;
  std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> selection_criteria;
  std::vector<zarr_emphasis_criteria::ZarrEmphasisCriteria> filtering_criteria;
  std::optional<orvel_core::color_mode::Rgb> background_fill_color;
};

// The registry's factory for "ZarrHistogramLayer".
orvel_core::render_traits::LayerPtr make_zarr_histogram_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

}  // namespace orvel_zarr::layers::zarr_histogram_layer

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::zarr_histogram_layer::ZarrHistogramLayerParams> {
  using T = orvel_zarr::layers::zarr_histogram_layer::ZarrHistogramLayerParams;
  static constexpr std::string_view name = "ZarrHistogramLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("orientation", &T::orientation), field("store_name", &T::store_name),
      field("data_key", &T::data_key), field("num_bins", &T::num_bins),
      field("cache_data", &T::cache_data), field("fill_color", &T::fill_color),
      field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_fill_color", &T::background_fill_color));
};

}  // namespace orvel_core::reader
