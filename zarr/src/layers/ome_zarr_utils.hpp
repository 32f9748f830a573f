// Shared pieces of the OME-Zarr image and label layers: the per-channel settings, the axis order
// of an image array and the physical size of its space units.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "layers/bitmask_layer.hpp"
#include "reader.hpp"

namespace orvel_zarr::layers::ome_zarr_utils {

// One channel of an intensity image: the channel's index on the C axis, its contrast window and
// its colour.
struct OmeZarrChannelSetting {
  uint32_t c_index = 0;
  std::array<float, 2> window{};
  std::array<float, 3> color{};
};

// One channel of a label image: the channel's index on the C axis and the core layer's style
// record, whose defaults apply to every style key left out.
struct OmeZarrBitmaskChannelSetting : orvel_core::layers::bitmask_layer::BitmaskChannelSettings {
  uint32_t c_index = 0;
};

enum class OmeDim : uint8_t { T = 0, Z = 1, C = 2, Y = 3, X = 4 };

// The capital letter of a dimension.
char letter(OmeDim dim);

// The axis letters of an image array, outermost first: at most five of T, Z, C, Y, X without
// repeats, with X and Y present.
class OmeDimensionOrder {
 public:
  // Parses letters (either case); an error is the message text.
  static std::variant<OmeDimensionOrder, std::string> try_from(std::string_view text);
  // Checks an existing list; a failed check ends the request.
  static OmeDimensionOrder make(std::vector<OmeDim> dims);
  // The default order: rows, then columns.
  static OmeDimensionOrder yx() { return make({OmeDim::Y, OmeDim::X}); }

  const std::vector<OmeDim>& dims() const { return dims_; }
  std::size_t size() const { return dims_.size(); }
  std::optional<std::size_t> position(OmeDim dim) const;
  // The letters, e.g. "TCZYX".
  std::string text() const;

  friend bool operator==(const OmeDimensionOrder&, const OmeDimensionOrder&) = default;

 private:
  explicit OmeDimensionOrder(std::vector<OmeDim> dims) : dims_(std::move(dims)) {}
  std::vector<OmeDim> dims_;
};

// The space units of OME-NGFF axis metadata, in the alphabetical order of their names.
enum class AxisUnitSpace : uint8_t {
  Angstrom, Attometer, Centimeter, Decimeter, Exameter, Femtometer, Foot, Gigameter, Hectometer,
  Inch, Kilometer, Megameter, Meter, Micrometer, Mile, Millimeter, Nanometer, Parsec, Petameter,
  Picometer, Terameter, Yard, Yoctometer, Yottameter, Zeptometer, Zettameter,
};

// The unit of a lower-case unit name ("micrometer"); absent for any other text.
std::optional<AxisUnitSpace> axis_unit_space_from_name(std::string_view name);

// One unit is coefficient × 10^exponent metres.
std::pair<double, int32_t> axis_unit_space_to_coefficient_and_exponent(AxisUnitSpace unit);

}  // namespace orvel_zarr::layers::ome_zarr_utils

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::ome_zarr_utils::OmeZarrChannelSetting> {
  using T = orvel_zarr::layers::ome_zarr_utils::OmeZarrChannelSetting;
  static constexpr std::string_view name = "OmeZarrChannelSetting";
  static constexpr auto fields = std::make_tuple(
      field("c_index", &T::c_index), field("window", &T::window), field("color", &T::color));
};

template <>
struct Record<orvel_zarr::layers::ome_zarr_utils::OmeZarrBitmaskChannelSetting> {
  using T = orvel_zarr::layers::ome_zarr_utils::OmeZarrBitmaskChannelSetting;
  using B = layers::bitmask_layer::BitmaskChannelSettings;
  static constexpr std::string_view name = "OmeZarrBitmaskChannelSetting";
  // Only `c_index` is required; a style key left out keeps the core default, while an explicit
  // null makes an optional style absent.
  static constexpr auto fields = std::make_tuple(
      field("c_index", &T::c_index), field_with_default("stroked", &B::stroked),
      field_with_default("filled", &B::filled),
      field_with_default("stroke_color", &B::stroke_color),
      field_with_default("stroke_width", &B::stroke_width),
      field_with_default("stroke_opacity", &B::stroke_opacity),
      field_with_default("fill_color", &B::fill_color),
      field_with_default("fill_opacity", &B::fill_opacity),
      field_with_default("selection_criteria", &B::selection_criteria),
      field_with_default("filtering_criteria", &B::filtering_criteria),
      field_with_default("background_fill_color", &B::background_fill_color),
      field_with_default("background_stroke_color", &B::background_stroke_color),
      field_with_default("background_fill_opacity", &B::background_fill_opacity),
      field_with_default("background_stroke_opacity", &B::background_stroke_opacity),
      field_with_default("background_stroke_width", &B::background_stroke_width),
      field_with_default("enable_background_fill_color", &B::enable_background_fill_color),
      field_with_default("enable_background_stroke_color", &B::enable_background_stroke_color),
      field_with_default("enable_background_fill_opacity", &B::enable_background_fill_opacity),
      field_with_default("enable_background_stroke_opacity", &B::enable_background_stroke_opacity),
      field_with_default("enable_background_stroke_width", &B::enable_background_stroke_width));
};

// A text of axis letters; a bad text fails with the parser's own message.
template <>
struct Reader<orvel_zarr::layers::ome_zarr_utils::OmeDimensionOrder> {
  using T = orvel_zarr::layers::ome_zarr_utils::OmeDimensionOrder;
  static T read(const json::Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    auto parsed = T::try_from(v.as_string());
    if (auto* error = std::get_if<std::string>(&parsed)) throw ReadError(std::move(*error));
    return std::get<T>(std::move(parsed));
  }
  static json::Value write(const T& order) { return json::Value(order.text()); }
};

}  // namespace orvel_core::reader
