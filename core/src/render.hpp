// Request bodies: render, and the road shared with pick, brush and extent (view, layers,
// device, joint preparation).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "params.hpp"
#include "render_traits.hpp"
#include "runtime.hpp"

namespace orvel_core::gpu {
class GpuContext;
}

namespace orvel_core::render {

// The request's own store objects: one host-callback store per declared store name.
std::optional<render_traits::StoreMap> stores_from_params(const params::RenderParams& params);

// A request after the shared road: its view, its layers (prepared) and its device, if any.
struct PreparedRequest {
  PreparedRequest();
  PreparedRequest(PreparedRequest&&) noexcept;
  PreparedRequest& operator=(PreparedRequest&&) noexcept;
  ~PreparedRequest();

  render_traits::ViewParams view;
  std::vector<render_traits::LayerPtr> layers;
  std::shared_ptr<gpu::GpuContext> gpu;
  std::vector<render_traits::PrepareResult> results;  // request order
};

// Makes the view, builds the layers, opens the device by the back ends and prepares the layers
// together. With `check_raster`, a raster size the device cannot hold ends the request before
// any layer is prepared.
runtime::Task<PreparedRequest> prepare_request(const params::RenderParams& params,
                                               std::optional<render_traits::StoreMap> stores,
                                               bool check_raster = false);

// RGBA pixels or SVG text, then one status byte (1 when a layer's preparation was cut short).
runtime::Task<std::vector<uint8_t>> render(params::RenderParams params,
                                           std::optional<render_traits::StoreMap> stores);

}  // namespace orvel_core::render

namespace orvel_core::picking {

struct PickAnswer {
  std::optional<render_traits::DataCoord> data_coord;
  float screen_x = 0;
  float screen_y = 0;
  std::vector<render_traits::LayerPickingResult> layer_results;
};

runtime::Task<PickAnswer> pick(params::RenderParams params,
                               std::optional<render_traits::StoreMap> stores, float screen_x,
                               float screen_y);

}  // namespace orvel_core::picking

namespace orvel_core::brushing {

runtime::Task<std::vector<render_traits::LayerBrushingResult>> brush(
    params::RenderParams params, render_traits::BrushParams brush,
    std::optional<render_traits::StoreMap> stores);

}  // namespace orvel_core::brushing

namespace orvel_core::extent {

runtime::Task<std::vector<render_traits::LayerExtentResult>> extent(
    params::RenderParams params, std::optional<render_traits::StoreMap> stores);

}  // namespace orvel_core::extent
