/*
 * Builds the bitmap form of the OME-Zarr array layer: the shared frame reads and joins the channel
 * planes, and `make_core` wraps them in a core bitmap layer. That core layer gets the placement
 * from the shared frame and one contrast window and colour per channel.
 */
#include "layers/ome_zarr_bitmap_layer.hpp"

#include "layers/bitmap_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmap_layer {

namespace bitmap_layer = orvel_core::layers::bitmap_layer;
using orvel_core::render_traits::ViewParams;

OmeZarrBitmapLayer::OmeZarrBitmapLayer(OmeZarrBitmapLayerParams params, ViewParams view)
    : OmeZarrChannelsLayer(std::move(params), std::move(view), "OmeZarrBitmapLayer") {}

std::unique_ptr<OmeZarrBitmapLayer> OmeZarrBitmapLayer::make(OmeZarrBitmapLayerParams params,
                                                             ViewParams view) {
  return std::make_unique<OmeZarrBitmapLayer>(std::move(params), std::move(view));
}

orvel_core::render_traits::LayerPtr OmeZarrBitmapLayer::make_core(
    orvel_core::numeric_data::NumericData data,
    const ome_zarr_array_layer::PlaneGeometry& geometry) {
  bitmap_layer::BitmapLayerParams core;
  // Fills the id, bounds, data-unit placement, dimension order, shape and opacity shared with the
  // other OME-Zarr layers.
  place_core(core, geometry);
  core.channel_settings.reserve(params_.channel_settings.size());
  // Settings follow `channel_settings` order, the same order in which the planes were joined, so
  // each window and colour matches its plane even when a channel index repeats.
  for (const auto& c : params_.channel_settings) {
    core.channel_settings.push_back(bitmap_layer::ChannelSettings{c.window, c.color});
  }
  core.data = std::move(data);
  return std::make_unique<bitmap_layer::BitmapLayer>(std::move(core), view_);
}

orvel_core::render_traits::LayerPtr make_ome_zarr_bitmap_layer(orvel_core::json::Value layer_params,
                                                               const ViewParams& view) {
  // A record that does not read as these params ends the request here.
  auto params = orvel_core::reader::read_or_fault<OmeZarrBitmapLayerParams>(layer_params);
  return OmeZarrBitmapLayer::make(std::move(params), view);
}

}  // namespace orvel_zarr::layers::ome_zarr_bitmap_layer
