#include "render.hpp"

#include "cache.hpp"
#include "fault.hpp"
#include "gpu/context.hpp"
#include "gpu/raster_target.hpp"
#include "lz_string.hpp"
#include "registry.hpp"
#include "two.hpp"
#include "viewport.hpp"
#include "zarr/async_zarrita_store.hpp"

namespace orvel_core::render {

using render_traits::PrepareResult;

PreparedRequest::PreparedRequest() = default;
PreparedRequest::PreparedRequest(PreparedRequest&&) noexcept = default;
PreparedRequest& PreparedRequest::operator=(PreparedRequest&&) noexcept = default;
PreparedRequest::~PreparedRequest() = default;

std::optional<render_traits::StoreMap> stores_from_params(const params::RenderParams& params) {
  if (!params.stores) return std::nullopt;
  render_traits::StoreMap stores;
  for (const auto& [name, info] : *params.stores) {
    stores.insert_or_assign(
        name, std::make_shared<zarr::AsyncZarritaStore>(name, params.wait_for_store_gets));
  }
  return stores;
}

namespace {

enum class DeviceNeed { Required, Tried, None };

DeviceNeed device_need(const params::RenderParams& p) {
  using params::RenderBackend;
  if (p.render_backend == RenderBackend::Gpu || p.compute_backend == RenderBackend::Gpu) {
    return DeviceNeed::Required;
  }
  if (p.render_backend == RenderBackend::Cpu && p.compute_backend == RenderBackend::Cpu) {
    return DeviceNeed::None;
  }
  return DeviceNeed::Tried;
}

// A raster size the device cannot hold is refused before any GPU work (layers upload their
// data while they prepare).
void check_raster_size(const params::RenderParams& p, uint32_t max_dimension) {
  if (p.width == 0 || p.height == 0 || p.width > max_dimension || p.height > max_dimension) {
    fault("Invalid render size " + std::to_string(p.width) + " x " + std::to_string(p.height) +
          ": width and height must be between 1 and " + std::to_string(max_dimension));
  }
}

std::vector<uint8_t> vector_payload(two::SvgContext& svg, const params::RenderParams& p) {
  if (p.svg_compression_enabled) {
    return lz_string::compress_to_uint8_array(two::svg::write_svg(svg, p.svg_include_document));
  }
  // The text is assembled in the payload itself, with room for the status byte that follows:
  // the drawn elements, which are nearly all of it, are copied once.
  const two::svg::SvgFrame frame = two::svg::write_svg_frame(svg, p.svg_include_document);
  std::vector<uint8_t> out;
  out.reserve(frame.head.size() + svg.drawn.size() + frame.tail.size() + 1);
  for (std::string_view part :
       {std::string_view(frame.head), std::string_view(svg.drawn), std::string_view(frame.tail)}) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Frees a request's parameter tree on the blocking pool once its layers are made: a long list
// of records holds a node per record, and freeing them one by one would delay the answer.
void release_off_path(params::PlotParams plot) {
  asio::post(runtime::blocking_pool(), [plot = std::move(plot)]() mutable { plot = {}; });
}

}  // namespace

runtime::Task<PreparedRequest> prepare_request(const params::RenderParams& params,
                                               std::optional<render_traits::StoreMap> stores,
                                               bool check_raster) {
  PreparedRequest request;
  request.view = render_traits::ViewParams::from_request(params, std::move(stores));
  request.view.raster_output = check_raster;
  for (const auto& layer : params.plot.layered_plot.layers) {
    request.layers.push_back(registry::create_layer(layer, request.view));
  }
  // A request cancelled while its layers were built opens no device and prepares nothing.
  co_await runtime::stop_if_cancelled(true);
  const DeviceNeed need = device_need(params);
  if (need != DeviceNeed::None) {
    std::chrono::steady_clock::duration waited{};
    auto context = co_await cache::get_or_init_gpu_context(&waited);
    request.view.device_wait_ms->store(
        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    if (context) {
      request.gpu = std::make_shared<gpu::GpuContext>(std::move(*context));
    } else if (need == DeviceNeed::Required) {
      fault("No suitable GPU adapters found on the system!");
    }
  }
  if (check_raster && request.gpu) {
    check_raster_size(params, request.gpu->limits().max_texture_dimension_2d);
  }
  std::vector<runtime::Task<PrepareResult>> preparations;
  preparations.reserve(request.layers.size());
  for (auto& layer : request.layers) preparations.push_back(layer->prepare(request.gpu.get()));
  request.results = co_await runtime::join_all(std::move(preparations));
  co_return request;
}

runtime::Task<std::vector<uint8_t>> render(params::RenderParams params,
                                           std::optional<render_traits::StoreMap> stores) {
  const bool raster = params.format == params::GraphicsFormat::Raster;
  PreparedRequest request = co_await prepare_request(params, std::move(stores), raster);
  // The layers keep what they draw from: the request's parameter tree (which may hold large
  // columns) is not read again.
  release_off_path(std::move(params.plot));
  uint8_t status = 0;
  for (auto r : request.results) {
    if (r == PrepareResult::Incomplete) status = 1;
  }

  std::vector<uint8_t> out;
  if (params.format == params::GraphicsFormat::Vector) {
    two::SvgContext svg = two::svg::make_context(params.width, params.height);
    for (auto& layer : request.layers) {
      co_await runtime::stop_if_cancelled(true);
      co_await layer->draw_svg(svg);
    }
    out = vector_payload(svg, params);
  } else {
    if (!request.gpu) fault("GPU context should be available for raster rendering");
    const gpu::GpuContext& ctx = *request.gpu;
    auto target = gpu::RasterTarget::create(ctx, params.width, params.height);
    auto encoder = ctx.create_command_encoder("Render Encoder");
    {
      auto pass = target.begin_layered_pass(ctx, encoder);
      for (auto& layer : request.layers) {
        co_await runtime::stop_if_cancelled(true);
        co_await layer->draw_gpu(ctx, pass);
        // Its draw is recorded and the device holds what the draw reads: the layer's host
        // columns go before the device runs the rest of the pass, which is when a large draw
        // needs the most memory.
        layer.reset();
      }
      pass.end();
    }
    // The read-back waits on the device and blocks the worker: run it off the event workers.
    out = co_await runtime::run_blocking(
        [&] { return target.finish(ctx, std::move(encoder), 1); });
  }
  out.push_back(status);
  co_return out;
}

}  // namespace orvel_core::render

namespace orvel_core::picking {

runtime::Task<PickAnswer> pick(params::RenderParams params,
                               std::optional<render_traits::StoreMap> stores, float screen_x,
                               float screen_y) {
  PickAnswer answer;
  answer.screen_x = screen_x;
  answer.screen_y = screen_y;
  {
    render::PreparedRequest request = co_await render::prepare_request(params, std::move(stores));
    answer.data_coord = viewport::unproject(request.view, std::nullopt, screen_x, screen_y);
    for (auto& layer : request.layers) {
      if (auto r = layer->pick(answer.data_coord, screen_x, screen_y)) {
        answer.layer_results.push_back(std::move(*r));
      }
    }
  }
  co_return answer;
}

}  // namespace orvel_core::picking

namespace orvel_core::brushing {

runtime::Task<std::vector<render_traits::LayerBrushingResult>> brush(
    params::RenderParams params, render_traits::BrushParams brush,
    std::optional<render_traits::StoreMap> stores) {
  std::vector<render_traits::LayerBrushingResult> answers;
  render::PreparedRequest request = co_await render::prepare_request(params, std::move(stores));
  std::optional<std::vector<render_traits::DataCoord>> data = std::vector<render_traits::DataCoord>{};
  for (const auto& v : brush.screen_vertices) {
    auto coord = viewport::unproject(request.view, std::nullopt, v.x, v.y);
    if (!coord) {
      data.reset();
      break;
    }
    data->push_back(*coord);
  }
  for (auto& layer : request.layers) {
    if (auto r = layer->brush(brush, data)) answers.push_back(std::move(*r));
  }
  co_return answers;
}

}  // namespace orvel_core::brushing

namespace orvel_core::extent {

runtime::Task<std::vector<render_traits::LayerExtentResult>> extent(
    params::RenderParams params, std::optional<render_traits::StoreMap> stores) {
  std::vector<render_traits::LayerExtentResult> answers;
  render::PreparedRequest request = co_await render::prepare_request(params, std::move(stores));
  for (auto& layer : request.layers) {
    if (auto r = layer->extent()) answers.push_back(std::move(*r));
  }
  co_return answers;
}

}  // namespace orvel_core::extent
