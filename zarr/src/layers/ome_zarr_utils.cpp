/*
 * Parses and checks the axis-letter order of an image array, and maps OME-NGFF space unit names to
 * their size in metres. try_from and make run the same checks in the same order: count, repeats,
 * X, then Y. try_from returns the failure message, while make ends the request through fault. The
 * unit functions depend on kUnitNames and kUnitSizes being indexed in the order of the
 * AxisUnitSpace enum.
 */
#include "layers/ome_zarr_utils.hpp"

#include <algorithm>

#include "fault.hpp"

namespace orvel_zarr::layers::ome_zarr_utils {

namespace {

// Maps one letter of either case to its dimension. Any other code point gives no dimension, which
// try_from reports as an invalid character.
std::optional<OmeDim> dim_of(char32_t c) {
  switch (c) {
    case 'T': case 't': return OmeDim::T;
    case 'Z': case 'z': return OmeDim::Z;
    case 'C': case 'c': return OmeDim::C;
    case 'Y': case 'y': return OmeDim::Y;
    case 'X': case 'x': return OmeDim::X;
    default: return std::nullopt;
  }
}

// The bytes of the UTF-8 character starting at `i` (a lone byte when the text is malformed).
std::size_t utf8_length(std::string_view text, std::size_t i) {
  // Only the lead byte sets the width: 0xF0 and above is four bytes, 0xE0 and above three, 0xC0
  // and above two, and anything lower (ASCII or a continuation byte) one.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = 1;
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  // Clamped so a sequence cut short at the end never reaches past the text; e.g. a 0xF0 lead with
  // two bytes left gives 2.
  return std::min(n, text.size() - i);
}

// The first repeated dimension: the pair with the earliest first member wins.
std::optional<OmeDim> first_repeat(const std::vector<OmeDim>& dims) {
  // Both callers check the size first, so at most five entries reach this pairwise scan.
  for (std::size_t i = 0; i < dims.size(); ++i) {
    for (std::size_t j = i + 1; j < dims.size(); ++j) {
      if (dims[i] == dims[j]) return dims[i];
    }
  }
  return std::nullopt;
}

bool contains(const std::vector<OmeDim>& dims, OmeDim dim) {
  return std::find(dims.begin(), dims.end(), dim) != dims.end();
}

// Sorted alphabetically so that index i is AxisUnitSpace value i; kUnitSizes uses the same index.
constexpr std::array<std::string_view, 26> kUnitNames = {
    "angstrom",  "attometer",  "centimeter", "decimeter",  "exameter",  "femtometer", "foot",
    "gigameter", "hectometer", "inch",       "kilometer",  "megameter", "meter",      "micrometer",
    "mile",      "millimeter", "nanometer",  "parsec",     "petameter", "picometer",  "terameter",
    "yard",      "yoctometer", "yottameter", "zeptometer", "zettameter",
};

// Each pair is the coefficient and power of ten, in metres, of the unit at the same index of
// kUnitNames; e.g. index 9, "inch", is 2.54 × 10^-2 m.
constexpr std::array<std::pair<double, int32_t>, 26> kUnitSizes = {{
    {1.0, -10}, {1.0, -18}, {1.0, -2},    {1.0, -1},     {1.0, 18}, {1.0, -15}, {3.048, -1},
    {1.0, 9},   {1.0, 2},   {2.54, -2},   {1.0, 3},      {1.0, 6},  {1.0, 0},   {1.0, -6},
    {1.609344, 3}, {1.0, -3}, {1.0, -9},  {3.0857, 16},  {1.0, 15}, {1.0, -12}, {1.0, 12},
    {9.144, -1}, {1.0, -24}, {1.0, 24},   {1.0, -21},    {1.0, 21},
}};

}  // namespace

char letter(OmeDim dim) {
  // Indexed by the enum's value, so the letters must follow OmeDim's order T, Z, C, Y, X.
  static constexpr char kLetters[] = {'T', 'Z', 'C', 'Y', 'X'};
  return kLetters[static_cast<std::size_t>(dim)];
}

std::variant<OmeDimensionOrder, std::string> OmeDimensionOrder::try_from(std::string_view text) {
  std::vector<OmeDim> dims;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    // A multi-byte character is never an axis letter; it is taken whole so the message shows the
    // full character rather than one of its bytes.
    const auto dim = n == 1 ? dim_of(static_cast<unsigned char>(text[i])) : std::nullopt;
    if (!dim) {
      return "Invalid dimension character '" + std::string(text.substr(i, n)) + "'";
    }
    dims.push_back(*dim);
    i += n;
  }
  // Checked only after every character parses, so "tzcyxx" reports too many dimensions rather than
  // a duplicate.
  if (dims.size() > 5) return "Too many dimensions: " + std::to_string(dims.size());
  if (const auto repeat = first_repeat(dims)) {
    return std::string("Duplicate dimension '") + letter(*repeat) + "'";
  }
  if (!contains(dims, OmeDim::X)) return std::string("OmeDimensionOrder must contain X");
  if (!contains(dims, OmeDim::Y)) return std::string("OmeDimensionOrder must contain Y");
  return OmeDimensionOrder(std::move(dims));
}

OmeDimensionOrder OmeDimensionOrder::make(std::vector<OmeDim> dims) {
  if (dims.size() > 5) orvel_core::fault("OmeDimensionOrder cannot have more than 5 dimensions");
  if (const auto repeat = first_repeat(dims)) {
    const char c = letter(*repeat);
    orvel_core::fault(std::string("assertion `left != right` failed: Duplicate dimension '") + c +
                      "'\n  left: " + c + "\n right: " + c);
  }
  if (!contains(dims, OmeDim::X)) orvel_core::fault("OmeDimensionOrder must contain X");
  if (!contains(dims, OmeDim::Y)) orvel_core::fault("OmeDimensionOrder must contain Y");
  return OmeDimensionOrder(std::move(dims));
}

// Counted from the outermost axis; absent when the image lacks that axis, e.g. Z in "YX".
std::optional<std::size_t> OmeDimensionOrder::position(OmeDim dim) const {
  const auto it = std::find(dims_.begin(), dims_.end(), dim);
  if (it == dims_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - dims_.begin());
}

std::string OmeDimensionOrder::text() const {
  std::string out;
  for (const OmeDim d : dims_) out += letter(d);
  return out;
}

std::optional<AxisUnitSpace> axis_unit_space_from_name(std::string_view name) {
  // Exact, case-sensitive match against the 26 names.
  for (std::size_t i = 0; i < kUnitNames.size(); ++i) {
    if (kUnitNames[i] == name) return static_cast<AxisUnitSpace>(i);
  }
  return std::nullopt;
}

std::pair<double, int32_t> axis_unit_space_to_coefficient_and_exponent(AxisUnitSpace unit) {
  // Indexes without a check, so `unit` must be one of the enumerators, as every result of
  // axis_unit_space_from_name is.
  return kUnitSizes[static_cast<std::size_t>(unit)];
}

}  // namespace orvel_zarr::layers::ome_zarr_utils
