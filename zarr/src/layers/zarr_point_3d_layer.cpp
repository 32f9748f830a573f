/*
 * Loads a 3D scatter's x, y and z positions (float64 arrays narrowed to 32-bit floats) and its
 * integer colour codes from one store, each through the memo, then builds a core 3D point layer
 * from them. Prepare starts the four loads together, writing into one shared Loads record, and
 * joins them under the store time-out. A time-out, or the first failure in load order, becomes an
 * incomplete result or ends the request before any core layer is built.
 */
#include "layers/zarr_point_3d_layer.hpp"

#include <memory>
#include <vector>

#include "fault.hpp"
#include "layers/zarr_layer.hpp"

namespace orvel_zarr::layers::zarr_point_3d_layer {

namespace {

using orvel_core::numeric_data::NumericData;
using orvel_core::render_traits::DataCoord;
using orvel_core::render_traits::PrepareResult;
using orvel_core::runtime::Task;
using zarr_layer::Store;
namespace point_3d_layer = orvel_core::layers::point_3d_layer;

// Empty while the load has not finished; once set, it holds either the read's column or its error.
template <typename T>
using Loaded = std::optional<reader::Result<std::shared_ptr<const std::vector<T>>>>;

// The loads' results, shared with the load tasks (which may outlive a dropped prepare).
struct Loads {
  Loaded<float> x, y, z;
  Loaded<int32_t> codes;
};

// `slot` is a member pointer naming which of x, y or z this load fills, so the three positions
// share one loader and one memo kind, told apart only by their paths in the key.
Task<void> load_positions(Store store, std::string store_name, std::string path, bool use_cache,
                          std::shared_ptr<Loads> out, Loaded<float> Loads::*slot) {
  auto key = zarr_layer::memo_key("point_3d_position", store_name, {path});
  auto read = [store, path]() { return zarr_layer::read_f64_as_f32(store, path); };
  (*out).*slot = co_await zarr_layer::memo_read<orvel_core::cache::VecF32Memo>(
      std::move(key), use_cache, std::move(read));
}

Task<void> load_codes(Store store, std::string store_name, std::optional<std::string> color_key,
                      bool use_cache, std::shared_ptr<Loads> out) {
  // Refused before the memo is asked: the key of an absent path would be that of the path "".
  if (!color_key) orvel_core::fault("Color key");
  auto key = zarr_layer::memo_key("point_3d_codes", store_name, {*color_key});
  auto read = [store, path = *color_key]() { return zarr_layer::read_codes(store, path); };
  out->codes = co_await zarr_layer::memo_read<orvel_core::cache::VecI32Memo>(
      std::move(key), use_cache, std::move(read));
}

class ZarrPoint3dLayer final
    : public zarr_layer::WrappedCoreLayer<ZarrPoint3dLayerParams, DataCoord::Kind::ThreeD> {
 public:
  using Params = ZarrPoint3dLayerParams;
  using WrappedCoreLayer::WrappedCoreLayer;

  Task<PrepareResult> prepare(const orvel_core::gpu::GpuContext* gpu) override;

  // Nothing of this layer goes into SVG.
  Task<void> draw_svg(orvel_core::two::SvgContext&) override { co_return; }
};

Task<PrepareResult> ZarrPoint3dLayer::prepare(const orvel_core::gpu::GpuContext* gpu) {
  const bool use_cache = view_.cache_enabled;
  auto loaded = std::make_shared<Loads>();
  std::vector<Task<void>> loads;
  loads.push_back(load_positions(store_, store_name_, params_.x_key, use_cache, loaded, &Loads::x));
  loads.push_back(load_positions(store_, store_name_, params_.y_key, use_cache, loaded, &Loads::y));
  loads.push_back(load_positions(store_, store_name_, params_.z_key, use_cache, loaded, &Loads::z));
  // The codes load comes last, so when a position and the codes both fail, the position's failure
  // is the one reported.
  loads.push_back(load_codes(store_, store_name_, params_.color_key, use_cache, loaded));
  auto errors = [loaded] {
    return zarr_layer::LoadErrors{zarr_layer::error_of(loaded->x), zarr_layer::error_of(loaded->y),
                                  zarr_layer::error_of(loaded->z),
                                  zarr_layer::error_of(loaded->codes)};
  };
  if (!co_await zarr_layer::join_under_timeout(std::move(loads), errors, view_.store_timeout())) {
    co_return PrepareResult::Incomplete;
  }
  // A time-out as the first failure yields Incomplete; any other first failure ends the request
  // inside first_failure.
  if (const auto failed = zarr_layer::first_failure("ZarrPoint3dLayer", errors())) {
    co_return *failed;
  }

  // The columns are shared with the memo entries.
  point_3d_layer::Point3dLayerParams core;
  core.layer_id = params_.layer_id;
  core.bounds = params_.bounds;
  core.point_radius = params_.point_radius;
  core.point_shape_mode = params_.point_shape_mode;
  // Reaching here, every load has finished without error, so each value() holds a column; the
  // codes pick Tableau10 colours as categories.
  core.fill_color = orvel_core::color_mode::ColorMode{orvel_core::color_mode::CategoricalParams{
      NumericData(loaded->codes->value()),
      orvel_core::colormaps_categorical::CategoricalColormap::Tableau10}};
  core.position_x = NumericData(loaded->x->value());
  core.position_y = NumericData(loaded->y->value());
  core.position_z = NumericData(loaded->z->value());
  auto layer = std::make_unique<point_3d_layer::Point3dLayer>(view_, std::move(core));
  // The core layer is kept even when its own preparation is incomplete.
  co_return co_await adopt_core(std::move(layer), gpu);
}

}  // namespace

orvel_core::render_traits::LayerPtr make_zarr_point_3d_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view) {
  // ZarrPoint3dLayer defines no check, so no construction checks run before the store is chosen.
  return zarr_layer::make_zarr_layer<ZarrPoint3dLayer>(std::move(layer_params), view);
}

}  // namespace orvel_zarr::layers::zarr_point_3d_layer
