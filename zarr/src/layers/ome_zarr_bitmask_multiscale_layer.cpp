/*
 * Turns a JSON record into the label (bitmask) pyramid layer: the record is read into
 * OmeZarrBitmaskMultiscaleLayerParams, and PyramidLayer with OmeZarrBitmaskLayer tiles builds,
 * prepares, draws and picks the tiles, copying the stroke-width mode into each one.
 */
#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"

#include "layers/ome_zarr_bitmask_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer {

using OmeZarrBitmaskMultiscaleLayer = ome_zarr_multiscale_layer::PyramidLayer<
    OmeZarrBitmaskMultiscaleLayerParams, ome_zarr_bitmask_layer::OmeZarrBitmaskLayer,
    ome_zarr_bitmask_layer::OmeZarrBitmaskLayerParams>;

orvel_core::render_traits::LayerPtr make_ome_zarr_bitmask_multiscale_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view) {
  auto params =
      orvel_core::reader::read_or_fault<OmeZarrBitmaskMultiscaleLayerParams>(layer_params);
  return std::make_unique<OmeZarrBitmaskMultiscaleLayer>(std::move(params), view);
}

}  // namespace orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer
