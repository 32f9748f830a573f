/*
 * Adapts one region of an OME-Zarr label array to the core bitmask layer. The OmeZarrChannelsLayer
 * base owns params_ and view_, and make_core is the hook it calls with the region's numeric data
 * and plane geometry. make_core copies the placement, the stroke-width mode and each channel's
 * style into BitmaskLayerParams and returns a new BitmaskLayer. The free factory reads the JSON
 * record and goes through make.
 */
#include "layers/ome_zarr_bitmask_layer.hpp"

#include "layers/bitmask_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmask_layer {

namespace bitmask_layer = orvel_core::layers::bitmask_layer;
using orvel_core::render_traits::ViewParams;

OmeZarrBitmaskLayer::OmeZarrBitmaskLayer(OmeZarrBitmaskLayerParams params, ViewParams view)
    : OmeZarrChannelsLayer(std::move(params), std::move(view), "OmeZarrBitmaskLayer") {}

std::unique_ptr<OmeZarrBitmaskLayer> OmeZarrBitmaskLayer::make(OmeZarrBitmaskLayerParams params,
                                                               ViewParams view) {
  return std::make_unique<OmeZarrBitmaskLayer>(std::move(params), std::move(view));
}

orvel_core::render_traits::LayerPtr OmeZarrBitmaskLayer::make_core(
    orvel_core::numeric_data::NumericData data,
    const ome_zarr_array_layer::PlaneGeometry& geometry) {
  bitmask_layer::BitmaskLayerParams core;
  // Placement comes from the geometry first; the style fields below are set on top of it.
  place_core(core, geometry);
  core.stroke_width_unit_mode = params_.stroke_width_unit_mode;
  core.channel_settings.reserve(params_.channel_settings.size());
  for (const auto& c : params_.channel_settings) {
    // Each OME-Zarr setting is copied as its BitmaskChannelSettings base part only, in the same
    // order as params_.
    core.channel_settings.push_back(static_cast<const bitmask_layer::BitmaskChannelSettings&>(c));
  }
  core.data = std::move(data);  // labels keep their element type
  return std::make_unique<bitmask_layer::BitmaskLayer>(std::move(core), view_);
}

orvel_core::render_traits::LayerPtr make_ome_zarr_bitmask_layer(orvel_core::json::Value layer_params,
                                                                const ViewParams& view) {
  auto params = orvel_core::reader::read_or_fault<OmeZarrBitmaskLayerParams>(layer_params);
  // Store resolution happens in make, so a store name that does not resolve ends the request here.
  return OmeZarrBitmaskLayer::make(std::move(params), view);
}

}  // namespace orvel_zarr::layers::ome_zarr_bitmask_layer
