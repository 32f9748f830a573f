/*
 * Builds a bar plot layer from two arrays of a store: category names, and quantities stored as
 * 64-bit integers. prepare starts both reads together; each goes through a memo keyed by store
 * name and array path and writes into its own slot of a shared Loads record. Once both finish
 * within the store time limit, prepare checks their errors and lengths. It then builds a core bar
 * plot from the loaded data and hands it to adopt_core.
 */
#include "layers/zarr_bar_plot_layer.hpp"

#include <memory>
#include <vector>

#include "fault.hpp"
#include "layers/zarr_layer.hpp"
#include "reader/array.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::layers::zarr_bar_plot_layer {

namespace {

using orvel_core::render_traits::DataCoord;
using orvel_core::render_traits::PrepareResult;
using orvel_core::runtime::Task;
using zarr_layer::Store;
namespace bar_plot_layer = orvel_core::composite_layers::bar_plot_layer;

// Absent until its load finishes; after that it holds either the shared array contents or the
// reader's error.
template <typename T>
using Loaded = std::optional<reader::Result<std::shared_ptr<const std::vector<T>>>>;

// Held by shared_ptr in prepare and in both load tasks, so each task fills its own slot of the
// same record.
struct Loads {
  Loaded<std::string> categories;
  Loaded<float> quantities;
};

Task<reader::Result<std::vector<std::string>>> read_texts(Store store, std::string path) {
  auto opened = co_await reader::Array::open(std::move(store), std::move(path));
  // Only read errors come back as results; an open failure goes to open_failed instead.
  if (!opened) zarr_numeric_data::open_failed(opened.error());
  co_return co_await opened.value().read_all<std::string>();
}

// Quantities are stored as 64-bit integers; each becomes the nearest 32-bit float.
Task<reader::Result<std::vector<float>>> read_quantities(Store store, std::string path) {
  auto opened = co_await reader::Array::open(std::move(store), std::move(path));
  if (!opened) zarr_numeric_data::open_failed(opened.error());
  auto values = co_await opened.value().read_all<int64_t>();
  // A read error is passed on unchanged, so both readers give the memo the same error type.
  if (!values) co_return std::move(values).error();
  // Element-wise conversion: integers beyond 2^24 lose precision, e.g. 16777217 becomes 16777216.
  std::vector<float> out(values->begin(), values->end());
  co_return out;
}

Task<void> load_categories(Store store, std::string store_name, std::string path, bool use_cache,
                           std::shared_ptr<Loads> out) {
  // The kind prefix keeps one path read as categories and as quantities in separate memo entries.
  auto key = zarr_layer::memo_key("bar_categories", store_name, {path});
  // Captures copies of store and path so memo_read can start the read itself.
  auto read = [store, path]() { return read_texts(store, path); };
  out->categories = co_await zarr_layer::memo_read<orvel_core::cache::VecStringMemo>(
      std::move(key), use_cache, std::move(read));
}

Task<void> load_quantities(Store store, std::string store_name, std::string path, bool use_cache,
                           std::shared_ptr<Loads> out) {
  auto key = zarr_layer::memo_key("bar_quantities", store_name, {path});
  auto read = [store, path]() { return read_quantities(store, path); };
  out->quantities = co_await zarr_layer::memo_read<orvel_core::cache::VecF32Memo>(
      std::move(key), use_cache, std::move(read));
}

class ZarrBarPlotLayer final
    : public zarr_layer::WrappedCoreLayer<ZarrBarPlotLayerParams, DataCoord::Kind::TwoD> {
 public:
  using Params = ZarrBarPlotLayerParams;
  using WrappedCoreLayer::WrappedCoreLayer;

  Task<PrepareResult> prepare(const orvel_core::gpu::GpuContext* gpu) override;
};

Task<PrepareResult> ZarrBarPlotLayer::prepare(const orvel_core::gpu::GpuContext* gpu) {
  const bool use_cache = view_.cache_enabled;
  auto loaded = std::make_shared<Loads>();
  std::vector<Task<void>> loads;
  // Both tasks are created before either is awaited, so join_under_timeout waits on them together.
  loads.push_back(load_categories(store_, store_name_, params_.identifier_key, use_cache, loaded));
  loads.push_back(load_quantities(store_, store_name_, params_.quantity_key, use_cache, loaded));
  // A lambda, so the slots are read at each call: once by the join and once after it.
  auto errors = [loaded] {
    return zarr_layer::LoadErrors{zarr_layer::error_of(loaded->categories),
                                  zarr_layer::error_of(loaded->quantities)};
  };
  // When the time limit expires, no sublayer is built and the layer reports Incomplete.
  if (!co_await zarr_layer::join_under_timeout(std::move(loads), errors, view_.store_timeout())) {
    co_return PrepareResult::Incomplete;
  }
  // Reached only when both loads finished; the first error in the order categories, then
  // quantities, decides the result.
  if (const auto failed = zarr_layer::first_failure("ZarrBarLayer", errors())) {
    co_return *failed;
  }
  const auto& categories = loaded->categories->value();
  const auto& quantities = loaded->quantities->value();
  // Each bar's length is looked up by its category's position.
  if (quantities->size() < categories->size()) {
    // More quantities than categories pass this check; fewer end the request, e.g. 3 quantities
    // against 4 categories.
    orvel_core::fault("ZarrBarPlotLayer: the quantity array \"" + params_.quantity_key + "\" has " +
                      std::to_string(quantities->size()) + " elements but the identifier array \"" +
                      params_.identifier_key + "\" has " + std::to_string(categories->size()));
  }

  bar_plot_layer::BarPlotLayerParams core;
  // The suffix keeps the sublayer's id apart from this layer's own.
  core.layer_id = params_.layer_id + "_bar_plot_sublayer";
  core.bounds = params_.bounds;
  // The category axis is measured in pixels and the bar lengths in data units.
  core.data_unit_mode_for_identifier_dim = orvel_core::render_traits::UnitsMode::Pixels;
  core.data_unit_mode_for_quantity_dim = orvel_core::render_traits::UnitsMode::Data;
  core.orientation = params_.orientation;
  core.identifier = categories;
  core.quantity = *quantities;
  core.fill_color = params_.fill_color;
  auto layer = std::make_unique<bar_plot_layer::BarPlotLayer>(view_, std::move(core));
  // The core layer's preparation result becomes this layer's result.
  co_return co_await adopt_core(std::move(layer), gpu);
}

}  // namespace

orvel_core::render_traits::LayerPtr make_zarr_bar_plot_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view) {
  // make_zarr_layer reads the JSON parameters and resolves the store before building the layer.
  return zarr_layer::make_zarr_layer<ZarrBarPlotLayer>(std::move(layer_params), view);
}

}  // namespace orvel_zarr::layers::zarr_bar_plot_layer
