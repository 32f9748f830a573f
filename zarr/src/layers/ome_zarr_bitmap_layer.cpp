#include "layers/ome_zarr_bitmap_layer.hpp"

#include "layers/bitmap_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmap_layer {

namespace bitmap_layer = orvel_core::layers::bitmap_layer;
using orvel_core::render_traits::UnitsMode;
using orvel_core::render_traits::ViewParams;

OmeZarrBitmapLayer::OmeZarrBitmapLayer(OmeZarrBitmapLayerParams params, ViewParams view)
    : OmeZarrArrayLayer(std::move(view), params.store_name, "OmeZarrBitmapLayer"),
      params_(std::move(params)) {}

std::unique_ptr<OmeZarrBitmapLayer> OmeZarrBitmapLayer::make(OmeZarrBitmapLayerParams params,
                                                             ViewParams view) {
  return std::make_unique<OmeZarrBitmapLayer>(std::move(params), std::move(view));
}

std::vector<uint32_t> OmeZarrBitmapLayer::channel_indices() const {
  std::vector<uint32_t> out;
  out.reserve(params_.channel_settings.size());
  for (const auto& c : params_.channel_settings) out.push_back(c.c_index);
  return out;
}

orvel_core::render_traits::LayerPtr OmeZarrBitmapLayer::make_core(
    orvel_core::numeric_data::NumericData data,
    const ome_zarr_array_layer::PlaneGeometry& geometry) {
  bitmap_layer::BitmapLayerParams core;
  core.layer_id = params_.layer_id;
  core.bounds = params_.bounds;
  core.data_unit_mode_x = UnitsMode::Data;
  core.data_unit_mode_y = UnitsMode::Data;
  core.pixel_offset = geometry.pixel_offset;
  core.model_matrix = params_.model_matrix;
  core.dimension_order =
      geometry.rows_outer ? bitmap_layer::DimensionOrder::CYX : bitmap_layer::DimensionOrder::CXY;
  core.shape = geometry.core_shape(static_cast<uint32_t>(params_.channel_settings.size()));
  core.channel_settings.reserve(params_.channel_settings.size());
  for (const auto& c : params_.channel_settings) {
    core.channel_settings.push_back(bitmap_layer::ChannelSettings{c.window, c.color});
  }
  core.opacity = params_.opacity;
  core.data = std::move(data);
  return std::make_unique<bitmap_layer::BitmapLayer>(std::move(core), view_);
}

orvel_core::render_traits::LayerPtr make_ome_zarr_bitmap_layer(orvel_core::json::Value layer_params,
                                                               const ViewParams& view) {
  auto params = orvel_core::reader::read_or_fault<OmeZarrBitmapLayerParams>(layer_params);
  return OmeZarrBitmapLayer::make(std::move(params), view);
}

}  // namespace orvel_zarr::layers::ome_zarr_bitmap_layer
