#include "layers/ome_zarr_bitmask_layer.hpp"

#include "layers/bitmask_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmask_layer {

namespace bitmask_layer = orvel_core::layers::bitmask_layer;
using orvel_core::render_traits::UnitsMode;
using orvel_core::render_traits::ViewParams;

OmeZarrBitmaskLayer::OmeZarrBitmaskLayer(OmeZarrBitmaskLayerParams params, ViewParams view)
    : OmeZarrArrayLayer(std::move(view), params.store_name, "OmeZarrBitmaskLayer"),
      params_(std::move(params)) {}

std::unique_ptr<OmeZarrBitmaskLayer> OmeZarrBitmaskLayer::make(OmeZarrBitmaskLayerParams params,
                                                               ViewParams view) {
  return std::make_unique<OmeZarrBitmaskLayer>(std::move(params), std::move(view));
}

std::vector<uint32_t> OmeZarrBitmaskLayer::channel_indices() const {
  std::vector<uint32_t> out;
  out.reserve(params_.channel_settings.size());
  for (const auto& c : params_.channel_settings) out.push_back(c.c_index);
  return out;
}

orvel_core::render_traits::LayerPtr OmeZarrBitmaskLayer::make_core(
    orvel_core::numeric_data::NumericData data,
    const ome_zarr_array_layer::PlaneGeometry& geometry) {
  bitmask_layer::BitmaskLayerParams core;
  core.layer_id = params_.layer_id;
  core.bounds = params_.bounds;
  core.data_unit_mode_x = UnitsMode::Data;
  core.data_unit_mode_y = UnitsMode::Data;
  core.stroke_width_unit_mode = params_.stroke_width_unit_mode;
  core.pixel_offset = geometry.pixel_offset;
  core.model_matrix = params_.model_matrix;
  core.dimension_order = geometry.rows_outer ? bitmask_layer::DimensionOrder::CYX
                                             : bitmask_layer::DimensionOrder::CXY;
  core.shape = geometry.core_shape(static_cast<uint32_t>(params_.channel_settings.size()));
  core.channel_settings.reserve(params_.channel_settings.size());
  for (const auto& c : params_.channel_settings) {
    core.channel_settings.push_back(static_cast<const bitmask_layer::BitmaskChannelSettings&>(c));
  }
  core.opacity = params_.opacity;
  core.data = std::move(data);  // labels keep their element type
  return std::make_unique<bitmask_layer::BitmaskLayer>(std::move(core), view_);
}

orvel_core::render_traits::LayerPtr make_ome_zarr_bitmask_layer(orvel_core::json::Value layer_params,
                                                                const ViewParams& view) {
  auto params = orvel_core::reader::read_or_fault<OmeZarrBitmaskLayerParams>(layer_params);
  return OmeZarrBitmaskLayer::make(std::move(params), view);
}

}  // namespace orvel_zarr::layers::ome_zarr_bitmask_layer
