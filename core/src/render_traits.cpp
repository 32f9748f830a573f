/*
 * Builds the view settings of one render from the request and answers store questions from them.
 * from_request copies the request's view fields, defaulting each absent margin to 0, and keeps the
 * store map in shared const storage. get_store prefers stores opened by the caller over the cache.
 * resolve_store_name picks or checks a layer's store name against that map.
 */
#include "render_traits.hpp"

#include <algorithm>

#include "cache.hpp"
#include "fault.hpp"
#include "params.hpp"

namespace orvel_core::render_traits {

ViewParams ViewParams::from_request(const params::RenderParams& request,
                                    std::optional<StoreMap> opened_stores) {
  ViewParams view;
  view.plot_id = request.plot_id;
  view.timeout = request.timeout;
  view.margins = MarginParams{request.margin_left.value_or(0.0f),
                              request.margin_right.value_or(0.0f),
                              request.margin_top.value_or(0.0f),
                              request.margin_bottom.value_or(0.0f)};
  if (request.stores) {
    // The map is copied once into shared const storage, so copies of the view share it rather than
    // copying it again.
    view.stores = std::make_shared<const std::map<std::string, params::ZarrStoreInfo>>(*request.stores);
  }
  view.opened_stores = std::move(opened_stores);
  view.camera_view = request.camera_view;
  view.camera_view_f64 = request.camera_view_f64;
  view.width = request.width;
  view.height = request.height;
  view.device_pixel_ratio = request.device_pixel_ratio;
  view.wait_for_store_gets = request.wait_for_store_gets;
  view.cache_enabled = request.cache_enabled;
  view.aspect_ratio_mode = request.aspect_ratio_mode;
  view.aspect_ratio_alignment_mode = request.aspect_ratio_alignment_mode;
  return view;
}

std::chrono::milliseconds ViewParams::store_timeout() const {
  // With no timeout the limit is 86,400,000 ms, one day. Time already spent waiting on the device
  // is subtracted and the result clamped at zero; for example, a 5000 ms timeout after 7000 ms
  // waited gives 0.
  const std::int64_t limit = timeout ? *timeout : 86'400'000;
  const std::int64_t waited = device_wait_ms ? device_wait_ms->load() : 0;
  return std::chrono::milliseconds(std::max<std::int64_t>(0, limit - waited));
}

SharedStore ViewParams::get_store(const std::string& name) const {
  // A store opened by the caller wins. Any other name, or no opened map, goes to the cache with
  // the view's wait_for_store_gets flag.
  if (opened_stores) {
    if (auto it = opened_stores->find(name); it != opened_stores->end()) return it->second;
  }
  return cache::zarr_store(name, wait_for_store_gets);
}

std::string resolve_store_name(const std::optional<std::string>& store_name,
                               const ViewParams& view) {
  // Without a name, the sole store of a one-entry map is chosen. No map, an empty map or several
  // stores each fault with their own message.
  if (!store_name) {
    if (!view.stores) {
      fault("A Zarr layer requires a `store_name` present in the top-level `stores` map, but no "
            "`stores` were provided.");
    }
    if (view.stores->size() == 1) return view.stores->begin()->first;
    if (view.stores->empty()) {
      fault("A Zarr layer requires a `store_name`, but the top-level `stores` map is empty.");
    }
    fault("A Zarr layer must specify a `store_name` when multiple stores are defined in the "
          "top-level `stores` map.");
  }
  // A given name is accepted unchecked when there is no stores map; otherwise it must be a key.
  // The fault lists every available name, quoted and comma-separated, in map order.
  if (!view.stores || view.stores->count(*store_name) != 0) return *store_name;
  std::string names;
  for (const auto& [name, info] : *view.stores) {
    if (!names.empty()) names += ", ";
    names += reader::debug_quoted(name);
  }
  fault("Zarr layer store_name " + reader::debug_quoted(*store_name) +
        " is not present in the top-level `stores` map (available store names: [" + names + "]).");
}

}  // namespace orvel_core::render_traits
