// Linear and band scales in the d3 manner, mapping data values to screen positions. They differ
// from d3 where noted: a degenerate interval maps to the middle of the other interval, and a
// band scale over a reversed range places bands downwards from the range's start.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reader.hpp"

namespace orvel_core::d3::scale {

// A scale maps an input (a number or a category name) to an f64 position.
template <typename S, typename Input>
concept Scaleable = requires(const S& s, Input input) {
  { s.scale(input) } -> std::convertible_to<double>;
};

struct ScaleLinear {
  std::pair<double, double> domain{0.0, 1.0};
  std::pair<double, double> range{0.0, 1.0};
  bool clamp = false;

  double scale(double x) const;
  double invert(double y) const;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ScaleBand {
  std::vector<std::string> domain;
  // Band position per name; a repeated name keeps the position of its last occurrence.
  std::unordered_map<std::string, double, StringHash, std::equal_to<>> positions;
  // Band position per domain entry, in domain order, so repeated names keep their own bands.
  std::vector<double> ordered_positions;
  std::pair<double, double> range{0.0, 1.0};
  double step = 1.0;
  double bandwidth = 1.0;
  double padding_inner = 0.0;
  double padding_outer = 0.0;
  double align = 0.5;
  bool round = false;

  ScaleBand() { rescale(); }

  void set_domain(std::vector<std::string> names);
  // Recomputes `step`, `bandwidth` and the positions after fields were changed.
  void rescale();
  // The position of a name's band; a name outside the domain ends the request.
  double scale(std::string_view name) const;
};

static_assert(Scaleable<ScaleLinear, double>);
static_assert(Scaleable<ScaleBand, std::string_view>);

}  // namespace orvel_core::d3::scale

// Layers that take a linear scale as a parameter read it as {"domain": [d0, d1], "range":
// [r0, r1], "clamp": bool}, all three required, or as [domain, range, clamp].
namespace orvel_core::reader {
template <>
struct Record<d3::scale::ScaleLinear> {
  using T = d3::scale::ScaleLinear;
  static constexpr std::string_view name = "ScaleLinear";
  static constexpr auto fields = std::make_tuple(
      field("domain", &T::domain), field("range", &T::range), field("clamp", &T::clamp));
};
}  // namespace orvel_core::reader
