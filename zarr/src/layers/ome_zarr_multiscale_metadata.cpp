/*
 * Builds OmeZarrMultiscaleMetadata from a zarr group's OME-NGFF attributes. The Record
 * specialisations tell the generic reader which JSON keys fill the Ome* structs. load_metadata
 * reads the "ome" attribute and selects one multiscale image. It derives the dimension order from
 * the first letters of the axis names, then opens every dataset array in order. For each level it
 * records X/Y extents and chunk extents, pixel size in metres, path, shape, chunk shape, array
 * metadata and the Z and T scale factors. Any missing or inconsistent piece ends the load with a
 * fault. metadata_memo_key builds the cache key the pyramid layer uses.
 */
#include "layers/ome_zarr_multiscale_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "fault.hpp"
#include "reader.hpp"
#include "reader/array.hpp"
#include "reader/group.hpp"

namespace orvel_zarr::layers::ome_zarr_multiscale_metadata {

// The subset of OME-NGFF 0.5 group metadata that is used; other keys are ignored.
struct OmeAxis {
  std::string name;
  std::optional<std::string> unit;
};
struct OmeTransformation {
  std::string type;
  // Absent for a transformation given by path, which carries no values.
  std::optional<std::vector<float>> scale;
  std::optional<std::string> path;
};
struct OmeDataset {
  std::string path;
  std::vector<OmeTransformation> coordinateTransformations;
};
struct OmeMultiscale {
  std::vector<OmeAxis> axes;
  std::vector<OmeDataset> datasets;
  // Applied after each dataset's own transformations.
  std::vector<OmeTransformation> coordinateTransformations;
};
struct OmeAttributes {
  // Optional, so that a group without the key gets its own fault in load_metadata.
  std::optional<std::vector<OmeMultiscale>> multiscales;
};

}  // namespace orvel_zarr::layers::ome_zarr_multiscale_metadata

namespace orvel_core::reader {

namespace ms = orvel_zarr::layers::ome_zarr_multiscale_metadata;

template <>
struct Record<ms::OmeAxis> {
  using T = ms::OmeAxis;
  static constexpr std::string_view name = "Axis";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("unit", &T::unit));
};
template <>
struct Record<ms::OmeTransformation> {
  using T = ms::OmeTransformation;
  static constexpr std::string_view name = "CoordinateTransformation";
  static constexpr auto fields = std::make_tuple(field("type", &T::type),
                                                 field("scale", &T::scale), field("path", &T::path));
};
template <>
struct Record<ms::OmeDataset> {
  using T = ms::OmeDataset;
  static constexpr std::string_view name = "Dataset";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path),
                      field_with_default("coordinateTransformations", &T::coordinateTransformations));
};
template <>
struct Record<ms::OmeMultiscale> {
  using T = ms::OmeMultiscale;
  static constexpr std::string_view name = "Multiscale";
  static constexpr auto fields = std::make_tuple(
      field("axes", &T::axes), field("datasets", &T::datasets),
      field_with_default("coordinateTransformations", &T::coordinateTransformations));
};
template <>
struct Record<ms::OmeAttributes> {
  using T = ms::OmeAttributes;
  static constexpr std::string_view name = "OmeMetadata";
  static constexpr auto fields = std::make_tuple(field("multiscales", &T::multiscales));
};

}  // namespace orvel_core::reader

namespace orvel_zarr::layers::ome_zarr_multiscale_metadata {

namespace {

using orvel_core::runtime::Task;

// The first character of an axis name, "?" for an empty one.
std::string first_letter(const std::string& name) {
  // The placeholder then becomes part of the dimension-order string that try_from checks.
  if (name.empty()) return "?";
  const auto lead = static_cast<unsigned char>(name[0]);
  // The lead byte's value sets how many bytes are taken, from 1 to 4, so a multi-byte UTF-8
  // character is kept whole.
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // std::min keeps a truncated sequence from reading past the end of the name.
  return name.substr(0, std::min(n, name.size()));
}

// Metres per unit of an axis: micrometres when it has none.
std::pair<double, int32_t> unit_size(const OmeAxis& axis, char letter) {
  // The pair is a coefficient and a base-10 exponent: 1.0 × 10^-6 m.
  if (!axis.unit) return {1.0, -6};
  const auto unit = ome_zarr_utils::axis_unit_space_from_name(*axis.unit);
  // A unit that does not name a spatial unit faults, naming the axis letter.
  if (!unit) {
    orvel_core::fault(std::string("Expected space unit for ") + letter +
                      " axis, got non-space unit: Some(" + orvel_core::reader::debug_quoted(*axis.unit) +
                      ")");
  }
  return ome_zarr_utils::axis_unit_space_to_coefficient_and_exponent(*unit);
}

uint64_t entry(const std::vector<uint64_t>& list, std::size_t position, std::string_view what,
               const std::string& path) {
  // For example, position 3 in a 3-entry shape faults, naming the list and the array path.
  if (position >= list.size()) {
    orvel_core::fault("The " + std::string(what) + " of the array at " + path + " has " +
                      std::to_string(list.size()) + " entries, too few for axis position " +
                      std::to_string(position));
  }
  return list[position];
}

uint32_t extent_u32(uint64_t v, std::string_view what, const std::string& path) {
  // Extents are stored as uint32_t, so anything larger faults instead of being truncated.
  if (v > std::numeric_limits<uint32_t>::max()) {
    orvel_core::fault("The " + std::string(what) + " " + std::to_string(v) + " of the array at " +
                      path + " is above 4294967295");
  }
  return static_cast<uint32_t>(v);
}

// The X and Y factors of the last "scale" transformation given by values in `transformations`;
// translations, identities and scales given by a path are not applied.
std::optional<std::pair<double, double>> last_scale(
    const std::vector<OmeTransformation>& transformations, std::size_t x, std::size_t y,
    const std::string& owner) {
  std::optional<std::pair<double, double>> out;
  for (const auto& t : transformations) {
    // Only scales that carry values count, and a later one replaces an earlier one.
    if (t.type != "scale" || !t.scale) continue;
    // The check uses the larger position, so one test covers both X and Y.
    if (std::max(x, y) >= t.scale->size()) {
      orvel_core::fault("The scale of " + owner + " has " + std::to_string(t.scale->size()) +
                        " entries, too few for axis position " + std::to_string(std::max(x, y)));
    }
    out = {static_cast<double>((*t.scale)[x]), static_cast<double>((*t.scale)[y])};
  }
  return out;
}

// The factor of the axis at `position` in the last "scale" transformation given by values: 1.0
// without one, NaN when that scale has no entry there. Never fails: a short list is the X/Y
// reader's to report.
double factor_at(const std::vector<OmeTransformation>& transformations, std::size_t position) {
  const OmeTransformation* last = nullptr;
  for (const auto& t : transformations) {
    if (t.type == "scale" && t.scale) last = &t;
  }
  // NaN for a missing entry carries into axis_scale. level_plane_index then keeps the target as
  // asked.
  if (!last) return 1.0;
  if (position >= last->scale->size()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>((*last->scale)[position]);
}

// The dataset's factor times the multiscale's on the axis `dim`; NaN without that axis.
double axis_scale(const ome_zarr_utils::OmeDimensionOrder& order, ome_zarr_utils::OmeDim dim,
                  const OmeDataset& dataset, const OmeMultiscale& multiscale) {
  const auto position = order.position(dim);
  if (!position) return std::numeric_limits<double>::quiet_NaN();
  // The dataset factor times the multiscale factor. For example, 2.0 and 1.5 give 3.0, and a NaN
  // in either gives NaN.
  return factor_at(dataset.coordinateTransformations, *position) *
         factor_at(multiscale.coordinateTransformations, *position);
}

double power_of_ten(int32_t exponent) {
  // For example, exponent -6 gives 1 / 10^6.
  const double p = std::pow(10.0, std::abs(exponent));
  return exponent < 0 ? 1.0 / p : p;
}

}  // namespace

std::vector<std::string> metadata_memo_key(const std::string& store_name,
                                           const std::string& group_path,
                                           uint64_t multiscale_index) {
  // For example, store "main", group "/" and index 0 give {"main", "/", "multiscale_0"}.
  return {store_name, group_path, "multiscale_" + std::to_string(multiscale_index)};
}

Task<OmeZarrMultiscaleMetadata> load_metadata(orvel_core::render_traits::SharedStore store,
                                              std::string group_path, uint64_t multiscale_index) {
  auto group = co_await reader::Group::open(store, group_path);
  if (!group) {
    orvel_core::fault("Failed to open zarr group for OME-Zarr metadata: " +
                      group.error().to_string());
  }
  const auto* ome = group->attributes().find("ome");
  if (!ome) orvel_core::fault("OME attribute missing");
  OmeAttributes attributes;
  // A ReadError is turned into a fault that carries its message.
  try {
    attributes = orvel_core::reader::read<OmeAttributes>(*ome);
  } catch (const orvel_core::reader::ReadError& e) {
    orvel_core::fault("Failed to parse OME attributes: " + e.message());
  }
  if (!attributes.multiscales) orvel_core::fault("Expected OME-NGFF multiscales metadata");
  const auto& multiscales = *attributes.multiscales;
  // Indices count from 0, so an index equal to the count is already out of range.
  if (multiscale_index >= multiscales.size()) {
    orvel_core::fault("multiscale_index " + std::to_string(multiscale_index) +
                      " is out of range: the group has " + std::to_string(multiscales.size()) +
                      " multiscale images");
  }
  const OmeMultiscale& multiscale = multiscales[multiscale_index];

  std::string letters;
  // For example, axes t, c, z, y, x give "tczyx".
  for (const auto& axis : multiscale.axes) letters += first_letter(axis.name);
  auto parsed = ome_zarr_utils::OmeDimensionOrder::try_from(letters);
  // try_from returns either a dimension order or an error string. The error string is quoted in
  // the fault.
  if (auto* error = std::get_if<std::string>(&parsed)) {
    orvel_core::fault("Invalid OME-Zarr dimension order '" + letters + "': " + *error);
  }
  OmeZarrMultiscaleMetadata out;
  out.dimension_order = std::get<ome_zarr_utils::OmeDimensionOrder>(std::move(parsed));
  const std::size_t x = *out.dimension_order.position(ome_zarr_utils::OmeDim::X);
  const std::size_t y = *out.dimension_order.position(ome_zarr_utils::OmeDim::Y);
  // One letter per axis, so both positions name axes.
  const auto [x_coefficient, x_exponent] = unit_size(multiscale.axes[x], 'X');
  const auto [y_coefficient, y_exponent] = unit_size(multiscale.axes[y], 'Y');
  // This faults before any array is opened.
  if (multiscale.datasets.empty()) {
    orvel_core::fault("The OME-Zarr multiscale image " + std::to_string(multiscale_index) +
                      " has no datasets");
  }
  // The multiscale-wide scale is read once and multiplies each dataset's scale below.
  const auto multiscale_scale =
      last_scale(multiscale.coordinateTransformations, x, y,
                 "the multiscale image " + std::to_string(multiscale_index));

  for (const auto& dataset : multiscale.datasets) {
    // For example, group "/" and dataset "0" give "/0", while group "plate/A" gives "plate/A/0".
    const std::string path =
        group_path == "/" ? "/" + dataset.path : group_path + "/" + dataset.path;
    auto opened = co_await reader::Array::open(store, path);
    if (!opened) {
      orvel_core::fault("Failed to open array at " + path + ": " + opened.error().to_string());
    }
    const reader::Array& array = *opened;
    // The chunk shape at the origin chunk stands for the level's chunk extents.
    const std::vector<uint64_t> origin(array.ndim(), 0);
    auto chunk = array.chunk_shape_at(origin);
    if (!chunk) {
      orvel_core::fault("Failed to get chunk shape for origin chunk: " + chunk.error().to_string());
    }
    MultiscaleLevel level;
    // Each entry is bounds-checked against the axis position first, then narrowed to uint32_t.
    level.shape_x = extent_u32(entry(array.shape(), x, "shape", path), "X extent", path);
    level.shape_y = extent_u32(entry(array.shape(), y, "shape", path), "Y extent", path);
    level.chunk_x = extent_u32(entry(*chunk, x, "chunk shape", path), "X chunk extent", path);
    level.chunk_y = extent_u32(entry(*chunk, y, "chunk shape", path), "Y chunk extent", path);
    // A dataset without a scale by values counts as 1 on both axes.
    auto [sx, sy] =
        last_scale(dataset.coordinateTransformations, x, y, "the dataset " + dataset.path)
            .value_or(std::pair{1.0, 1.0});
    if (multiscale_scale) {
      sx *= multiscale_scale->first;
      sy *= multiscale_scale->second;
    }
    // For example, with no unit, dataset scale 0.5 and multiscale scale 2, the result is 1.0 × 1.0
    // × 10^-6 = 1e-6 m.
    level.scale_x = (sx * x_coefficient) * power_of_ten(x_exponent);
    level.scale_y = (sy * y_coefficient) * power_of_ten(y_exponent);
    // The per-level vectors are filled together, one entry per dataset in datasets order. An index
    // into any of them is the level number that paths and tiles use.
    out.levels.push_back(level);
    out.paths.push_back(path);
    out.shapes.push_back(array.shape());
    out.chunk_shapes.push_back(std::move(*chunk));
    out.array_metadata.push_back(std::make_shared<const reader::ArrayMetadata>(array.metadata()));
    // NaN when the image has no Z axis; the same holds for T below.
    out.z_scales.push_back(
        axis_scale(out.dimension_order, ome_zarr_utils::OmeDim::Z, dataset, multiscale));
    out.t_scales.push_back(
        axis_scale(out.dimension_order, ome_zarr_utils::OmeDim::T, dataset, multiscale));
  }
  co_return out;
}

}  // namespace orvel_zarr::layers::ome_zarr_multiscale_metadata
