/*
 * Reads a request's tagged plot and store choices and writes RenderParams back out as JSON.
 * read_tag accepts a variant name either as a string or as a one-key map whose value is null, and
 * returns the name's index in a fixed list. read_plot checks that the tag is "LayeredPlot" and
 * reads the layered plot params, while read_store_params passes the store's index on to
 * read_alternative. to_json writes the fields in a fixed order, widening f32 values to double and
 * writing an absent camera or store map as null.
 */
#include "params.hpp"

namespace orvel_core::params {

namespace {

constexpr std::array<std::string_view, 1> kPlotTypes = {"LayeredPlot"};
constexpr std::array<std::string_view, 3> kStoreTypes = {"HttpStore", "LocalStore", "MemoryStore"};

// A variant name given as text or as a one-key map whose value is null.
template <std::size_t N>
std::size_t read_tag(const json::Value& v, const std::array<std::string_view, N>& names) {
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object()) {
    const auto& members = v.as_object();
    // Example: {"HttpStore": null} gives 0, whereas {"HttpStore": {}} fails as not a unit and a
    // map with two keys fails as well.
    if (members.size() != 1) reader::invalid_value(v, "map with a single key");
    if (!members[0].second.is_null()) reader::invalid_type(members[0].second, "unit");
    name = members[0].first;
  } else {
    reader::invalid_type(v, "string or map");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  reader::unknown_variant(name, names.data(), N);
}

}  // namespace

PlotParams read_plot(const json::Value* plot_type, const json::Value* plot_params) {
  if (plot_type == nullptr) reader::missing_field("plot_type");
  // The result is unused because there is one plot type; the call only checks the tag.
  read_tag(*plot_type, kPlotTypes);
  if (plot_params == nullptr) reader::missing_field("plot_params");
  return PlotParams{reader::read<LayeredPlotRenderParams>(*plot_params)};
}

ZarrStoreParams read_store_params(const json::Value* store_type, const json::Value* store_params) {
  if (store_type == nullptr) reader::missing_field("store_type");
  // This index selects the ZarrStoreParams alternative, and to_json maps the alternative's index
  // back into kStoreTypes, so both lists must share one order.
  const std::size_t variant = read_tag(*store_type, kStoreTypes);
  if (store_params == nullptr) reader::missing_field("store_params");
  return reader::read_alternative<ZarrStoreParams>(variant, *store_params);
}

namespace {
// The request JSON widens 32-bit floats: 0.1f is written as 0.10000000149011612.
json::Value widened(float x) { return json::Value(static_cast<double>(x)); }
// An absent value is written as null.
json::Value widened(const std::optional<float>& x) { return x ? widened(*x) : json::Value(); }
}  // namespace

json::Value to_json(const RenderParams& p) {
  using reader::write;
  json::Value out{json::Object{}};
  out.push("schema_version", write(p.schema_version));
  out.push("width", write(p.width));
  out.push("height", write(p.height));
  out.push("format", write(p.format));
  out.push("device_pixel_ratio", widened(p.device_pixel_ratio));
  if (p.camera_view) {
    json::Array camera;
    // Each entry is widened on its own, e.g. 0.1f is written as 0.10000000149011612.
    for (float x : *p.camera_view) camera.push_back(widened(x));
    out.push("camera_view", json::Value(std::move(camera)));
  } else {
    out.push("camera_view", json::Value());
  }
  out.push("aspect_ratio_mode", write(p.aspect_ratio_mode));
  out.push("aspect_ratio_alignment_mode", write(p.aspect_ratio_alignment_mode));
  out.push("view_mode", write(p.view_mode));
  // Written as the plain string form that read_tag accepts.
  out.push("plot_type", json::Value("LayeredPlot"));
  out.push("plot_params", write(p.plot.layered_plot));
  out.push("plot_id", write(p.plot_id));
  if (p.stores) {
    json::Value stores{json::Object{}};
    for (const auto& [name, info] : *p.stores) {
      json::Value entry{json::Object{}};
      entry.push("store_type", json::Value(std::string(kStoreTypes[info.store.index()])));
      // Only the content half of the alternative is kept; its tag is written separately as
      // store_type.
      entry.push("store_params", reader::write_alternative(info.store).second);
      entry.push("store_extensions", write(info.store_extensions));
      stores.push(name, std::move(entry));
    }
    out.push("stores", std::move(stores));
  } else {
    out.push("stores", json::Value());
  }
  out.push("wait_for_store_gets", write(p.wait_for_store_gets));
  out.push("timeout", write(p.timeout));
  out.push("cache_enabled", write(p.cache_enabled));
  out.push("svg_compression_enabled", write(p.svg_compression_enabled));
  out.push("svg_include_document", write(p.svg_include_document));
  // The margins are widened in the same way as device_pixel_ratio.
  out.push("margin_left", widened(p.margin_left));
  out.push("margin_right", widened(p.margin_right));
  out.push("margin_top", widened(p.margin_top));
  out.push("margin_bottom", widened(p.margin_bottom));
  out.push("pickable", write(p.pickable));
  out.push("render_backend", write(p.render_backend));
  out.push("compute_backend", write(p.compute_backend));
  return out;
}

}  // namespace orvel_core::params
