/*
 * Turns a JSON record into the bitmap pyramid layer: the record is read into
 * OmeZarrBitmapMultiscaleLayerParams, and the PyramidLayer instantiated with OmeZarrBitmapLayer
 * tiles does the level choice, tiling, preparing, drawing and picking.
 */
#include "layers/ome_zarr_bitmap_multiscale_layer.hpp"

#include "layers/ome_zarr_bitmap_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmap_multiscale_layer {

using OmeZarrBitmapMultiscaleLayer = ome_zarr_multiscale_layer::PyramidLayer<
    OmeZarrBitmapMultiscaleLayerParams, ome_zarr_bitmap_layer::OmeZarrBitmapLayer,
    ome_zarr_bitmap_layer::OmeZarrBitmapLayerParams>;

orvel_core::render_traits::LayerPtr make_ome_zarr_bitmap_multiscale_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view) {
  auto params =
      orvel_core::reader::read_or_fault<OmeZarrBitmapMultiscaleLayerParams>(layer_params);
  return std::make_unique<OmeZarrBitmapMultiscaleLayer>(std::move(params), view);
}

}  // namespace orvel_zarr::layers::ome_zarr_bitmap_multiscale_layer
