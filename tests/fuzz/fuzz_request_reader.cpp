// The JSON reader and the request records: the input is the JSON text of a plot
// ({"plot_type": ..., "plot_params": ...}); each of its layers is built through the registry
// as a request would build it, without a GPU. Every list of flat records is then packed, as the
// host's lists of plain dicts are, and must read exactly as before.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "curve_and_polygon_utils.hpp"
#include "json.hpp"
#include "params.hpp"
#include "registry.hpp"
#include "render_traits.hpp"

using namespace orvel_core;

namespace {

// `list`'s records as packed tables, when it is a non-empty list of flat objects.
std::optional<json::PackedRecords> packed(const json::Value& list) {
  if (!list.is_array() || list.is_packed() || list.array_size() == 0) return std::nullopt;
  using Kind = json::PackedRecords::Kind;
  json::PackedRecords r;
  const auto index = [](std::vector<std::string>& texts, const std::string& text) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return static_cast<uint32_t>(i);
    }
    texts.push_back(text);
    return static_cast<uint32_t>(texts.size() - 1);
  };
  for (const auto& record : list.as_array()) {
    if (!record.is_object()) return std::nullopt;
    for (const auto& [key, value] : record.as_object()) {
      json::PackedRecords::Member m{index(r.keys, key), Kind::Null, 0};
      if (value.is_bool()) {
        m = {m.key, Kind::Bool, value.as_bool() ? 1u : 0u};
      } else if (value.is_int()) {
        m = {m.key, Kind::Int, std::bit_cast<uint64_t>(value.as_int())};
      } else if (value.is_uint()) {
        m = {m.key, Kind::UInt, value.as_uint()};
      } else if (value.is_float()) {
        // Host floats are never marked as f32, and non-finite ones arrive as null.
        if (value.float_is_f32()) return std::nullopt;
        m = {m.key, Kind::Float, std::bit_cast<uint64_t>(value.as_float())};
      } else if (value.is_string()) {
        m = {m.key, Kind::String, index(r.strings, value.as_string())};
      } else if (!value.is_null()) {
        return std::nullopt;
      }
      r.members.push_back(m);
    }
    r.starts.push_back(static_cast<uint32_t>(r.members.size()));
  }
  return r;
}

// The commands read from a list, or the reading's failure.
std::string commands_outcome(const json::Value& list) {
  try {
    return reader::write(reader::read<std::vector<curve_and_polygon_utils::PathCommand>>(list))
        .dump();
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

// Packs every list of flat records in `value`; each must read as the same path commands, or
// fail the same way, in both forms.
void pack_records(json::Value& value) {
  if (auto records = packed(value)) {
    json::Value packed_list(std::move(*records));
    if (commands_outcome(packed_list) != commands_outcome(value)) std::abort();
    value = std::move(packed_list);
  } else if (value.is_array() && !value.is_packed()) {
    for (auto& item : value.as_array()) pack_records(item);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.as_object()) pack_records(item);
  }
}

// How building the plot's layers ends: "built" or the failure's message.
std::string build_outcome(const json::Value& request) {
  static const render_traits::ViewParams view =
      render_traits::ViewParams::from_request(params::RenderParams{}, std::nullopt);
  try {
    const params::PlotParams plot =
        params::read_plot(request.find("plot_type"), request.find("plot_params"));
    for (const params::LayerParams& layer : plot.layered_plot.layers) {
      (void)registry::create_layer(layer, view);
    }
    return "built";
  } catch (const std::exception& e) {
    // Every refusal is an exception with a message; crashes and sanitizer findings are not.
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  json::Value request;
  try {
    request = json::Value::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::string dumped = request.dump();
  const std::string built = build_outcome(request);
  json::Value packed_request = request;
  pack_records(packed_request);
  if (packed_request.dump() != dumped || build_outcome(packed_request) != built) std::abort();
  return 0;
}
