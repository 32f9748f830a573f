// The frame shared by the OME-Zarr image and label layers: which region of one array they read,
// the channel planes read concurrently through the per-thread memo under the store time-out, and
// the core layer built over the joined planes, which then draws and picks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "layers/ome_zarr_utils.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"
#include "reader/array.hpp"
#include "reader/error.hpp"
#include "reader/metadata.hpp"
#include "render_traits.hpp"
#include "runtime.hpp"

namespace orvel_zarr::layers::ome_zarr_array_layer {

inline constexpr std::array<float, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0,
                                                    0, 0, 1, 0, 0, 0, 0, 1};

// The first eleven keys of both layers' records: the array and the region of it that is read.
struct OmeZarrArraySelection {
  std::optional<std::string> store_name;
  std::string array_path;
  std::optional<orvel_core::json::Value> array_metadata;  // trusted; saves the metadata read
  std::vector<uint64_t> array_shape;
  std::vector<uint64_t> array_chunk_shape;
  ome_zarr_utils::OmeDimensionOrder array_dimension_order = ome_zarr_utils::OmeDimensionOrder::yx();
  std::optional<uint64_t> target_z;
  std::optional<uint64_t> target_t;
  orvel_core::model_matrix::ModelMatrix model_matrix;    // identity unless given
  std::optional<std::pair<uint64_t, uint64_t>> slice_x;  // [start, end) columns
  std::optional<std::pair<uint64_t, uint64_t>> slice_y;  // [start, end) rows
  // Not a key of the records: metadata a pyramid layer has already read, used before
  // `array_metadata` so that its tiles neither read nor parse it again.
  std::shared_ptr<const reader::ArrayMetadata> opened_metadata;
};

// The rows and columns read, and where the core layer places them.
struct PlaneGeometry {
  uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  uint32_t width = 0, height = 0;
  std::pair<uint32_t, uint32_t> pixel_offset{0, 0};  // left column, bottom row in data units
  bool rows_outer = true;                            // Y before X: CYX, else CXY
  uint64_t expected_length = 0;                      // channels × height × width
  // The core layer's shape in the order of its dimension order.
  std::vector<uint32_t> core_shape(uint32_t channels) const;
};

// Checks the selection against `array_shape` and computes the region's geometry; a selection
// that does not fit ends the request before anything is read.
PlaneGeometry plane_geometry(const OmeZarrArraySelection& selection, std::size_t channels);

// The memo key of one channel plane: the store, the array's path, the region read (every axis,
// in the array's own order), the element type it is read as and the metadata the array was
// opened with (`reader::reading_text`). Image and label layers share keys, so a plane read by one
// is answered from the memo to the other, as is a pyramid tile to a single-array read.
std::vector<std::string> plane_memo_key(const std::string& store_name,
                                        const std::string& array_path,
                                        const reader::ArrayMetadata& metadata,
                                        const reader::Region& region);

// Reads the plane of each channel index and joins them in channel order, in the array's own
// element type. Opening and data-type failures end the request; read failures are the result.
orvel_core::runtime::Task<reader::Result<orvel_core::numeric_data::NumericData>> load_tile_data(
    orvel_core::render_traits::SharedStore store, std::string store_name,
    OmeZarrArraySelection selection, std::vector<uint32_t> c_indices, PlaneGeometry geometry,
    bool use_cache);

// A layer over one region of one array, wrapping the core layer it builds once loaded.
class OmeZarrArrayLayer : public orvel_core::render_traits::PreparedAndDraw {
 public:
  orvel_core::runtime::Task<orvel_core::render_traits::PrepareResult> prepare(
      const orvel_core::gpu::GpuContext* gpu) override;
  orvel_core::runtime::Task<void> draw_svg(orvel_core::two::SvgContext& svg) override;
  orvel_core::runtime::Task<void> draw_gpu(const orvel_core::gpu::GpuContext& gpu,
                                           orvel_core::gpu::RenderPass& pass) override;
  // The core layer's answer with the picked pixel's whole-array column and row added.
  std::optional<orvel_core::render_traits::LayerPickingResult> pick(
      const std::optional<orvel_core::render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

  // True once a preparation completed with data.
  bool has_core() const { return core_ != nullptr; }

 protected:
  // Resolves and opens the store (the request ends when the name does not resolve).
  OmeZarrArrayLayer(orvel_core::render_traits::ViewParams view,
                    const std::optional<std::string>& store_name, std::string_view type_name);

  virtual const OmeZarrArraySelection& selection() const = 0;
  virtual std::vector<uint32_t> channel_indices() const = 0;
  // Builds the core layer over the joined planes (its own checks end the request).
  virtual orvel_core::render_traits::LayerPtr make_core(orvel_core::numeric_data::NumericData data,
                                                        const PlaneGeometry& geometry) = 0;

  orvel_core::render_traits::ViewParams view_;

 private:
  std::string_view type_name_;
  std::string store_name_;
  orvel_core::render_traits::SharedStore store_;
  orvel_core::render_traits::LayerPtr core_;
};

// The frame of a layer whose record (`Params`) is the selection with `channel_settings` (a
// `c_index` each), `layer_id`, `bounds` and `opacity`; the layer builds only its core.
template <class Params>
class OmeZarrChannelsLayer : public OmeZarrArrayLayer {
 protected:
  OmeZarrChannelsLayer(Params params, orvel_core::render_traits::ViewParams view,
                       std::string_view type_name)
      : OmeZarrArrayLayer(std::move(view), params.store_name, type_name),
        params_(std::move(params)) {}

  const OmeZarrArraySelection& selection() const override { return params_; }

  std::vector<uint32_t> channel_indices() const override {
    std::vector<uint32_t> out;
    out.reserve(params_.channel_settings.size());
    for (const auto& c : params_.channel_settings) out.push_back(c.c_index);
    return out;
  }

  // The core record's id, bounds, placement in data units, dimension order, shape and opacity.
  template <class CoreParams>
  void place_core(CoreParams& core, const PlaneGeometry& geometry) const {
    using Order = decltype(core.dimension_order);
    core.layer_id = params_.layer_id;
    core.bounds = params_.bounds;
    core.data_unit_mode_x = orvel_core::render_traits::UnitsMode::Data;
    core.data_unit_mode_y = orvel_core::render_traits::UnitsMode::Data;
    core.pixel_offset = geometry.pixel_offset;
    core.model_matrix = params_.model_matrix;
    core.dimension_order = geometry.rows_outer ? Order::CYX : Order::CXY;
    core.shape = geometry.core_shape(static_cast<uint32_t>(params_.channel_settings.size()));
    core.opacity = params_.opacity;
  }

  Params params_;
};

}  // namespace orvel_zarr::layers::ome_zarr_array_layer

namespace orvel_core::reader {

// The selection's eleven fields, in declaration order, for the records derived from it.
constexpr auto ome_zarr_selection_fields() {
  using S = orvel_zarr::layers::ome_zarr_array_layer::OmeZarrArraySelection;
  return std::make_tuple(
      field("store_name", &S::store_name), field("array_path", &S::array_path),
      field("array_metadata", &S::array_metadata), field("array_shape", &S::array_shape),
      field("array_chunk_shape", &S::array_chunk_shape),
      field("array_dimension_order", &S::array_dimension_order),
      field("target_z", &S::target_z), field("target_t", &S::target_t),
      field("model_matrix", &S::model_matrix), field("slice_x", &S::slice_x),
      field("slice_y", &S::slice_y));
}

}  // namespace orvel_core::reader
