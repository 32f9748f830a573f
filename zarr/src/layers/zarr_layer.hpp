// The frame every Zarr-backed layer shares: the factory (record, view clone, store choice), loads
// joined under the store time-out, the outcome of their errors (incomplete, or the store-error
// message), memo keys that name the arrays read, and the core layer built after loading, to
// which draws and picks are forwarded.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cache.hpp"
#include "json.hpp"
#include "reader/error.hpp"
#include "render_traits.hpp"
#include "runtime.hpp"

namespace orvel_zarr::layers::zarr_layer {

using orvel_core::render_traits::DataCoord;
using orvel_core::render_traits::LayerPtr;
using orvel_core::render_traits::PrepareResult;
using orvel_core::render_traits::ViewParams;
using orvel_core::runtime::Task;
using Store = orvel_core::render_traits::SharedStore;

// A memo key: the kind of value, the store name, then what names the value. Array paths always
// take part, so a layer whose path changes never finds another array's value.
orvel_core::cache::MemoKey memo_key(std::string_view kind, const std::string& store_name,
                                    std::initializer_list<std::string_view> parts);

// The errors of a layer's loads in load order, each null while its load has not failed.
using LoadErrors = std::vector<const reader::Error*>;

// Runs `loads` together; false when the store time-out `limit` fired first (the loads still
// running are dropped). `errors` tells which loads failed: once a load has failed (or ended the
// request) and every load before it has finished, that failure decides the layer's outcome and
// the loads still running are dropped.
Task<bool> join_under_timeout(std::vector<Task<void>> loads, std::function<LoadErrors()> errors,
                              std::chrono::milliseconds limit);

// The error of a finished load, if it failed.
template <typename R>
const reader::Error* error_of(const std::optional<R>& result) {
  return result && !result->ok() ? &result->error() : nullptr;
}

// Decides on the loads' errors, given in load order: none failed, nullopt; the first failure a
// time-out (or a read the host refused as not ready), incomplete; any other failure ends the
// request with the store-error message for `layer_type`.
std::optional<PrepareResult> first_failure(std::string_view layer_type, const LoadErrors& errors);

// Colour codes: an integer array of any width, each value widened and cut to its low 32 bits.
// An array that cannot be opened ends the request; other types are a read error.
Task<reader::Result<std::vector<int32_t>>> read_codes(Store store, std::string path);

// A float64 array as 32-bit floats, each the nearest; an array that cannot be opened ends the
// request; other types are a read error.
Task<reader::Result<std::vector<float>>> read_f64_as_f32(Store store, std::string path);

namespace detail {
template <typename V>
Task<std::optional<V>> keep_error(Task<reader::Result<V>> read,
                                  std::shared_ptr<std::optional<reader::Error>> error) {
  auto result = co_await std::move(read);
  if (!result) {
    *error = std::move(result).error();
    co_return std::nullopt;
  }
  co_return std::move(result).value();
}
}  // namespace detail

// A value through the memo map `Map`: the one stored under `key` (with `use_cache`), else what
// `read()` yields, stored only when the read succeeded.
template <typename Map, typename Read>
Task<reader::Result<typename Map::Value>> memo_read(orvel_core::cache::MemoKey key, bool use_cache,
                                                    Read read) {
  using V = std::remove_const_t<typename Map::Value::element_type>;
  auto error = std::make_shared<std::optional<reader::Error>>();
  // A named closure calling a plain function: GCC 12 mishandles temporaries of co_await.
  auto compute = [read, error]() {
    auto task = read();
    return detail::keep_error<V>(std::move(task), error);
  };
  auto value = co_await orvel_core::cache::use_memo<Map>(std::move(key), use_cache,
                                                         std::move(compute));
  if (value) co_return value;
  co_return std::move(**error);
}

// A Zarr-backed layer wrapping one core layer built by its preparation: draws and picks go to
// that layer once it is there, and to nothing before. Picks are forwarded only for coordinates
// of `PickKind`.
template <typename Params, DataCoord::Kind PickKind>
class WrappedCoreLayer : public orvel_core::render_traits::PreparedAndDraw {
 public:
  WrappedCoreLayer(ViewParams view, Params params, Store store, std::string store_name)
      : view_(std::move(view)),
        params_(std::move(params)),
        store_(std::move(store)),
        store_name_(std::move(store_name)) {}

  Task<void> draw_svg(orvel_core::two::SvgContext& svg) override {
    if (core_) co_await core_->draw_svg(svg);
  }
  Task<void> draw_gpu(const orvel_core::gpu::GpuContext& gpu,
                      orvel_core::gpu::RenderPass& pass) override {
    if (core_) co_await core_->draw_gpu(gpu, pass);
  }
  std::optional<orvel_core::render_traits::LayerPickingResult> pick(
      const std::optional<DataCoord>& coord, float screen_x, float screen_y) override {
    if (!core_ || !coord || coord->kind != PickKind) return std::nullopt;
    return core_->pick(coord, screen_x, screen_y);
  }

 protected:
  // Prepares `core` and keeps it (replacing an earlier one); the layer is as complete as the
  // core layer's own preparation.
  Task<PrepareResult> adopt_core(LayerPtr core, const orvel_core::gpu::GpuContext* gpu) {
    const PrepareResult result = co_await core->prepare(gpu);
    core_ = std::move(core);
    co_return result;
  }

  ViewParams view_;
  Params params_;
  Store store_;
  std::string store_name_;
  LayerPtr core_;
};

// The factory of a Zarr-backed layer type: reads `Layer::Params`, clones the view, runs
// `Layer::check(params)` when the type has construction checks, chooses the store and builds
// the layer with no core layer.
template <typename Layer>
LayerPtr make_zarr_layer(orvel_core::json::Value layer_params, const ViewParams& view) {
  auto params = orvel_core::reader::read_or_fault<typename Layer::Params>(layer_params);
  ViewParams own_view = view;
  if constexpr (requires { Layer::check(params); }) Layer::check(params);
  std::string store_name =
      orvel_core::render_traits::resolve_store_name(params.store_name, own_view);
  auto store = own_view.get_store(store_name);
  return std::make_unique<Layer>(std::move(own_view), std::move(params), std::move(store),
                                 std::move(store_name));
}

}  // namespace orvel_zarr::layers::zarr_layer
