// The frame shared by the OME-Zarr pyramid layers: the multiscale metadata (memoised per thread),
// the level that fits the view, one single-array tile layer per visible chunk of that level and
// of every coarser one, prepared together; drawn coarse to fine, skipping tiles that completed
// finer tiles cover, and picked on the finest completed tile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache.hpp"
#include "layers/ome_zarr_array_layer.hpp"
#include "layers/ome_zarr_multiscale_metadata.hpp"
#include "multiscale_utils.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_zarr::layers::ome_zarr_multiscale_layer {

// The first seven keys of both pyramid layers' records.
struct OmeZarrMultiscaleSelection {
  std::string layer_id;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  std::optional<std::string> store_name;
  std::optional<std::string> group_path;        // absent: "/"
  std::optional<uint64_t> multiscale_index;     // absent: 0
  std::optional<uint32_t> target_z;
  std::optional<uint32_t> target_t;
};

// The tiles of one level; `tile_incomplete` stays empty until all of them finished preparing.
struct LevelSublayers {
  std::vector<std::shared_ptr<ome_zarr_array_layer::OmeZarrArrayLayer>> tile_layers;
  std::vector<orvel_core::multiscale_utils::VisibleTile> tiles;
  std::vector<std::array<double, 4>> tile_bounds;  // x_min, y_min, x_max, y_max
  std::vector<bool> tile_incomplete;
  std::size_t level = 0;
  std::array<float, 16> model_matrix{};
};

// The plane of a level that lies where plane `target` of level 0 lies along one axis (Z or T),
// from each level's extent and pixel size there: floor(target × level0_scale ÷ scale), within
// the level's extent. A whole downsampling factor (within float rounding) divides exactly. The
// index stays as asked where there is nothing sound to map it by: a target outside level 0
// (which the layers refuse before asking), a level without planes, and a scale that is zero,
// negative against the other or not finite.
uint64_t level_plane_index(uint64_t target, uint64_t level0_extent, double level0_scale,
                           uint64_t extent, double scale);

// Whether completed levels from position `start` on cover the tile bounds `b`.
bool is_tile_occluded(const std::vector<LevelSublayers>& levels, std::size_t start,
                      const std::array<double, 4>& b);

class OmeZarrMultiscaleLayer : public orvel_core::render_traits::PreparedAndDraw {
 public:
  orvel_core::runtime::Task<orvel_core::render_traits::PrepareResult> prepare(
      const orvel_core::gpu::GpuContext* gpu) override;
  orvel_core::runtime::Task<void> draw_svg(orvel_core::two::SvgContext& svg) override;
  orvel_core::runtime::Task<void> draw_gpu(const orvel_core::gpu::GpuContext& gpu,
                                           orvel_core::gpu::RenderPass& pass) override;
  std::optional<orvel_core::render_traits::LayerPickingResult> pick(
      const std::optional<orvel_core::render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

 protected:
  // Resolves and opens the store (the request ends when the name does not resolve).
  OmeZarrMultiscaleLayer(orvel_core::render_traits::ViewParams view,
                         const std::optional<std::string>& store_name);

  virtual const OmeZarrMultiscaleSelection& multiscale() const = 0;
  // A tile layer over `tile` (array, level matrix and chunk region already filled in).
  virtual std::shared_ptr<ome_zarr_array_layer::OmeZarrArrayLayer> make_tile(
      ome_zarr_array_layer::OmeZarrArraySelection tile, std::string tile_id) = 0;
  // This module's own memo of metadata on the current thread.
  virtual ome_zarr_multiscale_metadata::MetadataPtr find_metadata(
      const std::vector<std::string>& key) const = 0;
  virtual void insert_metadata(std::vector<std::string> key,
                               ome_zarr_multiscale_metadata::MetadataPtr metadata) const = 0;

  const std::string& store_name() const { return store_name_; }
  orvel_core::render_traits::ViewParams view_;

 private:
  orvel_core::runtime::Task<ome_zarr_multiscale_metadata::MetadataPtr> load_metadata();
  // Coarse to fine, leaving out tiles that completed finer tiles cover.
  std::vector<ome_zarr_array_layer::OmeZarrArrayLayer*> tiles_to_draw() const;

  std::string store_name_;
  orvel_core::render_traits::SharedStore store_;
  std::vector<LevelSublayers> levels_;
  ome_zarr_multiscale_metadata::MetadataPtr metadata_;
};

// A pyramid layer whose tiles are `Tile` layers over `TileParams`: the image and label pyramid
// layers differ only in these and in their records. Each instantiation has a metadata memo of
// its own.
template <typename Params, typename Tile, typename TileParams>
class PyramidLayer final : public OmeZarrMultiscaleLayer {
 public:
  PyramidLayer(Params params, orvel_core::render_traits::ViewParams view)
      : OmeZarrMultiscaleLayer(std::move(view), params.store_name), params_(std::move(params)) {}

 private:
  using MetadataMemo =
      orvel_core::cache::MemoMap<ome_zarr_multiscale_metadata::OmeZarrMultiscaleMetadata,
                                 PyramidLayer>;

  const OmeZarrMultiscaleSelection& multiscale() const override { return params_; }

  std::shared_ptr<ome_zarr_array_layer::OmeZarrArrayLayer> make_tile(
      ome_zarr_array_layer::OmeZarrArraySelection tile, std::string tile_id) override {
    TileParams p;
    static_cast<ome_zarr_array_layer::OmeZarrArraySelection&>(p) = std::move(tile);
    p.channel_settings = params_.channel_settings;
    if constexpr (requires { p.stroke_width_unit_mode; }) {
      p.stroke_width_unit_mode = params_.stroke_width_unit_mode;
    }
    p.bounds = params_.bounds;
    p.opacity = params_.opacity;
    p.layer_id = std::move(tile_id);
    return Tile::make(std::move(p), view_);
  }

  ome_zarr_multiscale_metadata::MetadataPtr find_metadata(
      const std::vector<std::string>& key) const override {
    return MetadataMemo::find(key);
  }
  void insert_metadata(std::vector<std::string> key,
                       ome_zarr_multiscale_metadata::MetadataPtr metadata) const override {
    MetadataMemo::insert(std::move(key), std::move(metadata));
  }

  Params params_;
};

}  // namespace orvel_zarr::layers::ome_zarr_multiscale_layer

namespace orvel_core::reader {

constexpr auto ome_zarr_multiscale_fields() {
  using S = orvel_zarr::layers::ome_zarr_multiscale_layer::OmeZarrMultiscaleSelection;
  return std::make_tuple(field("layer_id", &S::layer_id), field("bounds", &S::bounds),
                         field("store_name", &S::store_name), field("group_path", &S::group_path),
                         field("multiscale_index", &S::multiscale_index),
                         field("target_z", &S::target_z), field("target_t", &S::target_t));
}

}  // namespace orvel_core::reader
