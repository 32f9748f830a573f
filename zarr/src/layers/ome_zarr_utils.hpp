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

#include "reader.hpp"

namespace orvel_zarr::layers::ome_zarr_utils {

// One channel of an intensity image: the channel's index on the C axis, its contrast window and
// its colour.
struct OmeZarrChannelSetting {
  uint32_t c_index = 0;
  std::array<float, 2> window{};
  std::array<float, 3> color{};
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
