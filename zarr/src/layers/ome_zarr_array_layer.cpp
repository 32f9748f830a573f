/*
 * Loads one region of an OME-Zarr array for each requested channel and builds a core layer over
 * it. `prepare` first derives the region's geometry, which rejects a bad selection before any
 * read. It then runs `load_tile_data` under the store time-out: that opens the array, builds one
 * region and memo key per distinct channel index and dispatches on the element type to
 * `read_planes`, which reads the planes concurrently and joins them in channel order. Only then is
 * the core built and prepared. Drawing and picking forward to that core, and picking adds
 * whole-array coordinates to its answer.
 */
#include "layers/ome_zarr_array_layer.hpp"

#include <limits>
#include <unordered_map>

#include "cache.hpp"
#include "fault.hpp"
#include "layers/zarr_layer.hpp"
#include "reader/array.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::layers::ome_zarr_array_layer {

namespace {

using orvel_core::numeric_data::NumericData;
using orvel_core::render_traits::PrepareResult;
using orvel_core::runtime::Task;
using ome_zarr_utils::OmeDim;

using LoadResult = reader::Result<NumericData>;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// 2^20 = 1,048,576 values are copied between cancellation checks while joining planes.
constexpr std::size_t kValuesBetweenYields = std::size_t{1} << 20;

// The range read on one of the rows or columns axes, checked against its extent.
std::pair<uint64_t, uint64_t> axis_range(const std::optional<std::pair<uint64_t, uint64_t>>& slice,
                                         uint64_t extent, std::string_view name,
                                         std::string_view what) {
  // An absent slice reads the whole axis, [0, extent).
  if (!slice) return {0, extent};
  const auto [start, end] = *slice;
  // An empty range such as (5, 5) passes and gives a zero extent; with extent 100, (10, 120) or
  // (30, 20) ends the request.
  if (end < start || end > extent) {
    orvel_core::fault(std::string(name) + " (" + std::to_string(start) + ", " +
                      std::to_string(end) + ") must be an increasing range within the array's " +
                      std::to_string(extent) + " " + std::string(what));
  }
  return {start, end};
}

// Ends the request rather than truncating, so a width or offset never silently wraps.
uint32_t fit_u32(uint64_t v, std::string_view what) {
  if (v > kU32Max) {
    orvel_core::fault(std::string(what) + " " + std::to_string(v) +
                      " does not fit in 32 bits (at most 4294967295)");
  }
  return static_cast<uint32_t>(v);
}

// Returns the one-element range [index, index + 1), or the empty [max, max) instead of letting the
// end wrap to 0.
reader::Range index_range(uint64_t index) {
  // An index at the largest value still lies outside every array.
  return {index, index == std::numeric_limits<uint64_t>::max() ? index : index + 1};
}

// One distinct plane to read: the array handle, a range on every axis of the array and the key it
// is memoised under.
struct PlaneRead {
  reader::Array array;
  reader::Region region;
  std::vector<std::string> key;
};

template <typename T>
Task<LoadResult> read_region(reader::Array array, reader::Region region) {
  // An error from the reader is passed through as the result; the values are wrapped as
  // `NumericData` of type `T`.
  auto values = co_await array.read<T>(std::move(region));
  if (!values) co_return std::move(values).error();
  co_return NumericData(std::move(values).value());
}

template <typename T>
Task<LoadResult> read_plane(PlaneRead read, bool use_cache) {
  auto array = read.array;
  auto region = read.region;
  // The memo gets a function that starts the read, not a started read, so reading happens only if
  // `memo_read` calls it; the lambda holds its own copies of the array and region.
  auto plane = [array, region]() { return read_region<T>(array, region); };
  auto column = co_await zarr_layer::memo_read<orvel_core::cache::NumericDataMemo>(
      std::move(read.key), use_cache, std::move(plane));
  if (!column) co_return std::move(column).error();
  co_return *column.value();  // shares the memo's storage
}

// The distinct planes a layer reads, and which of them each channel shows: settings may repeat a
// channel index any number of times, and a plane is read once however often it is shown.
struct PlaneReads {
  // One entry per distinct channel index, in order of first use.
  std::vector<PlaneRead> reads;
  // For each channel, in channel order, the position in `reads` of the plane it shows.
  std::vector<std::size_t> plane_of_channel;
};

// Reads the planes together and joins them in channel order.
template <typename T>
Task<LoadResult> read_planes(PlaneReads planes, uint64_t expected_length, bool use_cache) {
  std::vector<Task<LoadResult>> tasks;
  tasks.reserve(planes.reads.size());
  // Every distinct plane is started before any is awaited, so the reads run together; the loop
  // below returns the first error in `reads` order.
  for (auto& read : planes.reads) tasks.push_back(read_plane<T>(std::move(read), use_cache));
  auto results = co_await orvel_core::runtime::join_all(std::move(tasks));
  for (auto& result : results) {
    if (!result) co_return std::move(result).error();
  }
  // Each plane's key names the element type it was read as, so every plane holds `T`.
  if (planes.plane_of_channel.size() == 1) co_return std::move(results[0]).value();
  std::vector<T> joined;
  // `expected_length` is channels × height × width, so the joined vector is allocated once.
  joined.reserve(expected_length);
  std::size_t since_yield = 0;
  // For c_indices {2, 0, 2}, reads hold planes 2 and 0 and plane_of_channel is {0, 1, 0}, so the
  // output is plane 2, plane 0, plane 2.
  for (const std::size_t p : planes.plane_of_channel) {
    // Many channels make a long copy: let the time-out and a cancellation in now and then.
    if (since_yield >= kValuesBetweenYields) {
      co_await orvel_core::runtime::stop_if_cancelled(true);
      since_yield = 0;
    }
    const auto* plane = results[p].value().template get_if<T>();
    joined.insert(joined.end(), plane->begin(), plane->end());
    // The extra 1 counts each plane, so a long run of empty planes still reaches a yield.
    since_yield += plane->size() + 1;
  }
  co_return NumericData(std::move(joined));
}

}  // namespace

// Channels come first, then the two image axes in the array's own order: with 3 channels, height
// 200 and width 512 this gives {3, 200, 512} for rows outer, else {3, 512, 200}.
std::vector<uint32_t> PlaneGeometry::core_shape(uint32_t channels) const {
  return rows_outer ? std::vector<uint32_t>{channels, height, width}
                    : std::vector<uint32_t>{channels, width, height};
}

PlaneGeometry plane_geometry(const OmeZarrArraySelection& selection, std::size_t channels) {
  const auto& order = selection.array_dimension_order;
  const auto& shape = selection.array_shape;
  // Every axis named by the dimension order must have an extent in `array_shape`.
  if (shape.size() < order.size()) {
    orvel_core::fault("array_shape has " + std::to_string(shape.size()) +
                      " entries but array_dimension_order " + order.text() + " names " +
                      std::to_string(order.size()) + " axes");
  }
  const std::size_t y_pos = *order.position(OmeDim::Y);
  const std::size_t x_pos = *order.position(OmeDim::X);
  PlaneGeometry g;
  std::tie(g.y0, g.y1) = axis_range(selection.slice_y, shape[y_pos], "slice_y", "rows");
  std::tie(g.x0, g.x1) = axis_range(selection.slice_x, shape[x_pos], "slice_x", "columns");
  g.height = fit_u32(g.y1 - g.y0, "The region's height");
  g.width = fit_u32(g.x1 - g.x0, "The region's width");
  // The y offset counts from the array's bottom edge: 1000 rows with slice_y (100, 300) give
  // height 200 and offset 700.
  g.pixel_offset = {fit_u32(g.x0, "The region's x offset"),
                    fit_u32(shape[y_pos] - g.y1, "The region's y offset")};
  // True when Y precedes X in the array, as in TCZYX.
  g.rows_outer = y_pos < x_pos;
  // Computed in 128 bits so the product is checked before it is narrowed to 64 bits.
  unsigned __int128 length = static_cast<unsigned __int128>(channels) * g.height * g.width;
  if (length > std::numeric_limits<uint64_t>::max()) {
    orvel_core::fault("The region's channel planes hold more than 2^64 - 1 values");
  }
  g.expected_length = static_cast<uint64_t>(length);
  return g;
}

std::vector<std::string> plane_memo_key(const std::string& store_name,
                                        const std::string& array_path,
                                        const reader::ArrayMetadata& metadata,
                                        const reader::Region& region) {
  // For a CYX array this gives text such as "region_[1..2, 100..300, 0..512]".
  std::string ranges = "region_[";
  for (std::size_t p = 0; p < region.size(); ++p) {
    if (p > 0) ranges += ", ";
    ranges += std::to_string(region[p].start) + ".." + std::to_string(region[p].end);
  }
  ranges += "]";
  const auto v3_name = metadata.data_type.v3_name();
  // The type part uses the V3 name when there is one and the data type's own name otherwise.
  return {store_name, array_path, std::move(ranges),
          "as_" + std::string(v3_name.value_or(metadata.data_type.name)),
          reader::reading_text(metadata)};
}

Task<LoadResult> load_tile_data(orvel_core::render_traits::SharedStore store,
                                std::string store_name, OmeZarrArraySelection selection,
                                std::vector<uint32_t> c_indices, PlaneGeometry geometry,
                                bool use_cache) {
  // Already-parsed pyramid metadata comes first, then the record's JSON metadata, and only without
  // either is the array opened from the store. Each failure ends the request instead of becoming
  // the result.
  std::optional<reader::Array> array;
  if (selection.opened_metadata) {
    auto made = reader::Array::from_metadata(store, selection.array_path, *selection.opened_metadata);
    if (!made) {
      orvel_core::fault("Failed to create array at " + selection.array_path + ": " +
                        made.error().debug_text());
    }
    array.emplace(std::move(made).value());
  } else if (selection.array_metadata) {
    auto made = reader::Array::from_metadata(store, selection.array_path, *selection.array_metadata);
    if (!made) {
      orvel_core::fault("Failed to create array at " + selection.array_path + ": " +
                        made.error().debug_text());
    }
    array.emplace(std::move(made).value());
  } else {
    auto opened = co_await reader::Array::open(store, selection.array_path);
    if (!opened) {
      orvel_core::fault("Failed to open array at " + selection.array_path + ": " +
                        opened.error().debug_text());
    }
    array.emplace(std::move(opened).value());
  }
  const auto v3_name = array->data_type().v3_name();
  // The V3 name picks the element type in the dispatch below.
  if (!v3_name) orvel_core::fault("Array data type must have a V3 name");

  const auto& order = selection.array_dimension_order;
  // Returns an optional, so an axis the order does not name never compares equal to a position in
  // the loop below.
  const auto position = [&](OmeDim d) { return order.position(d); };
  // One read per distinct channel index, in the order of first use: the first failing read is
  // still the first in channel order.
  PlaneReads planes;
  planes.plane_of_channel.reserve(c_indices.size());
  std::unordered_map<uint32_t, std::size_t> plane_of_index;
  for (const uint32_t c : c_indices) {
    // `try_emplace` keeps the first mapping, so a repeated index points back at the plane already
    // planned.
    const auto [it, first_use] = plane_of_index.try_emplace(c, planes.reads.size());
    planes.plane_of_channel.push_back(it->second);
    if (!first_use) continue;
    reader::Region region;
    region.reserve(selection.array_shape.size());
    // Y and X take the geometry's ranges. Z and T take one index, defaulting to 0, and C takes
    // this channel. Any other axis is read whole.
    for (std::size_t p = 0; p < selection.array_shape.size(); ++p) {
      if (p == position(OmeDim::Y)) {
        region.push_back({geometry.y0, geometry.y1});
      } else if (p == position(OmeDim::X)) {
        region.push_back({geometry.x0, geometry.x1});
      } else if (p == position(OmeDim::Z)) {
        region.push_back(index_range(selection.target_z.value_or(0)));
      } else if (p == position(OmeDim::T)) {
        region.push_back(index_range(selection.target_t.value_or(0)));
      } else if (p == position(OmeDim::C)) {
        region.push_back(index_range(c));
      } else {
        region.push_back({0, selection.array_shape[p]});
      }
    }
    // The key is built from the opened array's metadata whichever branch above produced it, so all
    // three paths share memo entries.
    auto key = plane_memo_key(store_name, selection.array_path, array->metadata(), region);
    planes.reads.push_back(PlaneRead{*array, std::move(region), std::move(key)});
  }

  const std::string name(*v3_name);
  const uint64_t n = geometry.expected_length;
  // The element type chosen here is the one named in each plane's key, which keeps the memo's data
  // of the same type as `read_planes<T>` expects.
  if (name == "uint8") co_return co_await read_planes<uint8_t>(std::move(planes), n, use_cache);
  if (name == "uint16") co_return co_await read_planes<uint16_t>(std::move(planes), n, use_cache);
  if (name == "uint32") co_return co_await read_planes<uint32_t>(std::move(planes), n, use_cache);
  if (name == "uint64") co_return co_await read_planes<uint64_t>(std::move(planes), n, use_cache);
  if (name == "int8") co_return co_await read_planes<int8_t>(std::move(planes), n, use_cache);
  if (name == "int16") co_return co_await read_planes<int16_t>(std::move(planes), n, use_cache);
  if (name == "int32") co_return co_await read_planes<int32_t>(std::move(planes), n, use_cache);
  if (name == "int64") co_return co_await read_planes<int64_t>(std::move(planes), n, use_cache);
  if (name == "float32") co_return co_await read_planes<float>(std::move(planes), n, use_cache);
  if (name == "float64") co_return co_await read_planes<double>(std::move(planes), n, use_cache);
  // Any type not listed above, such as bool or complex, ends the request.
  orvel_core::fault("Unsupported zarr data type: " + name);
}

OmeZarrArrayLayer::OmeZarrArrayLayer(orvel_core::render_traits::ViewParams view,
                                     const std::optional<std::string>& store_name,
                                     std::string_view type_name)
    : view_(std::move(view)), type_name_(type_name) {
  store_name_ = orvel_core::render_traits::resolve_store_name(store_name, view_);
  store_ = view_.get_store(store_name_);
}

Task<PrepareResult> OmeZarrArrayLayer::prepare(const orvel_core::gpu::GpuContext* gpu) {
  const auto limit = view_.store_timeout();
  std::vector<uint32_t> c_indices = channel_indices();
  // The geometry is computed before anything is read, so a bad slice or shape ends the request at
  // once.
  PlaneGeometry geometry = plane_geometry(selection(), c_indices.size());
  // The load gets its own copies of the selection, store and name instead of references into the
  // layer.
  OmeZarrArraySelection own_selection = selection();
  auto store = store_;
  auto store_name = store_name_;
  auto load = load_tile_data(std::move(store), std::move(store_name), std::move(own_selection),
                             std::move(c_indices), geometry, view_.cache_enabled);
  auto loaded = co_await orvel_core::runtime::with_timeout(std::move(load), limit);
  // On time-out nothing is replaced, so any earlier core keeps drawing and picking.
  if (!loaded) co_return PrepareResult::Incomplete;
  // A read failure is reported under this layer's type name.
  if (const auto failed = zarr_layer::first_failure(type_name_, {zarr_layer::error_of(loaded)})) {
    co_return *failed;
  }
  auto core = make_core(std::move(*loaded).value(), geometry);
  const PrepareResult result = co_await core->prepare(gpu);
  // `core_` changes only after the new core's `prepare` returns, so draws during the await still
  // use the previous core.
  core_ = std::move(core);
  co_return result;
}

Task<void> OmeZarrArrayLayer::draw_svg(orvel_core::two::SvgContext& svg) {
  // Nothing is drawn until a load has completed.
  if (core_) co_await core_->draw_svg(svg);
}

Task<void> OmeZarrArrayLayer::draw_gpu(const orvel_core::gpu::GpuContext& gpu,
                                       orvel_core::gpu::RenderPass& pass) {
  if (core_) co_await core_->draw_gpu(gpu, pass);
}

namespace {

// An unsigned decimal (digits, an optional leading "+") that fits in 64 bits.
std::optional<uint64_t> parse_u64(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: "18446744073709551615" is accepted and "18446744073709551616" is
    // rejected rather than wrapping.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Copies a region-relative coordinate under `array_key` as a whole-array one by adding the slice
// start. It is skipped when the key is absent, not an unsigned decimal, or when the sum would
// exceed 64 bits.
void add_array_key(std::map<std::string, std::string>& info, const std::string& key,
                   const std::string& array_key, uint64_t start) {
  const auto it = info.find(key);
  if (it == info.end()) return;
  const auto v = parse_u64(it->second);
  if (!v || *v > std::numeric_limits<uint64_t>::max() - start) return;
  info[array_key] = std::to_string(*v + start);
}

}  // namespace

std::optional<orvel_core::render_traits::LayerPickingResult> OmeZarrArrayLayer::pick(
    const std::optional<orvel_core::render_traits::DataCoord>& coord, float screen_x,
    float screen_y) {
  if (!core_) return std::nullopt;
  auto answer = core_->pick(coord, screen_x, screen_y);
  if (!answer) return std::nullopt;
  const auto& s = selection();
  // With slice_x (100, 612), a picked "x" of "5" adds "array_x" "105"; without a slice the value
  // is copied unchanged.
  add_array_key(answer->info, "x", "array_x", s.slice_x ? s.slice_x->first : 0);
  add_array_key(answer->info, "y", "array_y", s.slice_y ? s.slice_y->first : 0);
  return answer;
}

}  // namespace orvel_zarr::layers::ome_zarr_array_layer
