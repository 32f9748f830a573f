// `BarOrientation`: the direction of bars, shared by the bar plot, the histograms and the
// legends (`Vertical`: bars grow along y and categories or bins run along x; legend items in a
// column).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "reader.hpp"

namespace orvel_core::composite_layers::bar_plot_layer {

enum class BarOrientation : uint8_t { Vertical = 0, Horizontal = 1 };

}  // namespace orvel_core::composite_layers::bar_plot_layer

namespace orvel_core::reader {

template <>
struct Choice<composite_layers::bar_plot_layer::BarOrientation> {
  using O = composite_layers::bar_plot_layer::BarOrientation;
  static constexpr std::array<std::pair<std::string_view, O>, 2> variants{{
      {"Vertical", O::Vertical},
      {"Horizontal", O::Horizontal},
  }};
};

}  // namespace orvel_core::reader
