// The named continuous colormaps: stop tables sampled on the CPU and the WGSL functions
// generated from the same stops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel_core::colormaps_quantitative {

enum class QuantitativeColormap : uint8_t {
  Plasma = 0,
  Viridis,
  Greys,
  Magma,
  Jet,
  Bone,
  Copper,
  Density,
  Inferno,
  Cool,
  Hot,
  Spring,
  Summer,
  Autumn,
  Winter,
  Blues,
  Greens,
  Oranges,
  Purples,
  Reds,
};
inline constexpr std::size_t kColormapCount = 20;

using Rgba = std::array<float, 4>;

struct Stop {
  float position;
  Rgba color;
};

// Names in variant order, as written in requests; the WGSL function names are their lower case.
std::span<const std::string_view> colormap_names();
std::string_view function_name(uint8_t colormap);
std::span<const Stop> stops(uint8_t colormap);

// One segment from e0 to e1: smoothstep blend of a and b, zero outside [e0, e1].
Rgba segment(const Rgba& a, const Rgba& b, float e0, float e1, float x);
// Channel-wise maximum over all segments; (0, 0, 0, 0) outside 0..1.
Rgba sample(uint8_t colormap, float x);

// The colormap's WGSL function, preceded by a one-line comment.
std::string wgsl_function(uint8_t colormap);

}  // namespace orvel_core::colormaps_quantitative
