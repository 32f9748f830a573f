#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"

#include "cache.hpp"
#include "layers/ome_zarr_bitmask_layer.hpp"

namespace orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer {

namespace {

using ome_zarr_multiscale_metadata::MetadataPtr;
using ome_zarr_multiscale_metadata::OmeZarrMultiscaleMetadata;
using orvel_core::render_traits::ViewParams;

struct BitmaskMetadataTag {};
using MetadataMemo = orvel_core::cache::MemoMap<OmeZarrMultiscaleMetadata, BitmaskMetadataTag>;

class OmeZarrBitmaskMultiscaleLayer final : public ome_zarr_multiscale_layer::OmeZarrMultiscaleLayer {
 public:
  OmeZarrBitmaskMultiscaleLayer(OmeZarrBitmaskMultiscaleLayerParams params, ViewParams view)
      : OmeZarrMultiscaleLayer(std::move(view), params.store_name), params_(std::move(params)) {}

 private:
  const ome_zarr_multiscale_layer::OmeZarrMultiscaleSelection& multiscale() const override {
    return params_;
  }

  std::shared_ptr<ome_zarr_array_layer::OmeZarrArrayLayer> make_tile(
      ome_zarr_array_layer::OmeZarrArraySelection tile, std::string tile_id) override {
    ome_zarr_bitmask_layer::OmeZarrBitmaskLayerParams p;
    static_cast<ome_zarr_array_layer::OmeZarrArraySelection&>(p) = std::move(tile);
    p.channel_settings = params_.channel_settings;
    p.stroke_width_unit_mode = params_.stroke_width_unit_mode;
    p.bounds = params_.bounds;
    p.opacity = params_.opacity;
    p.layer_id = std::move(tile_id);
    return ome_zarr_bitmask_layer::OmeZarrBitmaskLayer::make(std::move(p), view_);
  }

  MetadataPtr find_metadata(const std::vector<std::string>& key) const override {
    return MetadataMemo::find(key);
  }
  void insert_metadata(std::vector<std::string> key, MetadataPtr metadata) const override {
    MetadataMemo::insert(std::move(key), std::move(metadata));
  }

  OmeZarrBitmaskMultiscaleLayerParams params_;
};

}  // namespace

orvel_core::render_traits::LayerPtr make_ome_zarr_bitmask_multiscale_layer(
    orvel_core::json::Value layer_params, const ViewParams& view) {
  auto params = orvel_core::reader::read_or_fault<OmeZarrBitmaskMultiscaleLayerParams>(layer_params);
  return std::make_unique<OmeZarrBitmaskMultiscaleLayer>(std::move(params), view);
}

}  // namespace orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer
