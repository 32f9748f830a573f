// The named categorical palettes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvel_core::colormaps_categorical {

enum class CategoricalColormap : uint8_t {
  Accent = 0,
  Category10,
  Category20,
  Category20b,
  Category20c,
  Observable10,
  Dark2,
  Paired,
  Pastel1,
  Pastel2,
  Set1,
  Set2,
  Set3,
  Tableau10,
  Tableau20,
};
inline constexpr std::size_t kPaletteCount = 15;

using Rgba = std::array<float, 4>;

// Names in variant order, as written in requests.
std::span<const std::string_view> palette_names();
// The palette's colours (r, g, b in 0..1, alpha 1); an unknown number gives the first palette.
std::span<const Rgba> palette(uint8_t colormap);
// The same colours as 8-bit RGB.
std::span<const std::array<uint8_t, 3>> palette_bytes(uint8_t colormap);

}  // namespace orvel_core::colormaps_categorical
