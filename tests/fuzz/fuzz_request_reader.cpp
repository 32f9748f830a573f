// The JSON reader and the request records: the input is the JSON text of a plot
// ({"plot_type": ..., "plot_params": ...}); each of its layers is built through the registry
// as a request would build it, without a GPU.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "json.hpp"
#include "params.hpp"
#include "registry.hpp"
#include "render_traits.hpp"

using namespace orvel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const render_traits::ViewParams view =
      render_traits::ViewParams::from_request(params::RenderParams{}, std::nullopt);
  try {
    const json::Value request =
        json::Value::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)request.dump();
    const params::PlotParams plot =
        params::read_plot(request.find("plot_type"), request.find("plot_params"));
    for (const params::LayerParams& layer : plot.layered_plot.layers) {
      (void)registry::create_layer(layer, view);
    }
  } catch (const std::exception&) {
    // Every refusal is an exception with a message; crashes and sanitizer findings are not.
  }
  return 0;
}
