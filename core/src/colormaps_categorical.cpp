/*
 * Turns each named palette's hex text into colours once and keeps two tables per palette with the
 * colours in the same order: 8-bit RGB triples, and RGBA floats in 0..1 with alpha 1. One
 * function-local static builds both, and it is first reached while the module loads. Every lookup
 * returns a span into these tables, and a palette number at or past kPaletteCount reads palette 0.
 */
#include "colormaps_categorical.hpp"

#include <string>
#include <vector>

namespace orvel_core::colormaps_categorical {
namespace {

// Entry p must match entry p of kHex, since both are read by the same palette number.
constexpr std::array<std::string_view, kPaletteCount> kNames = {
    "Accent",       "Category10", "Category20", "Category20b", "Category20c",
    "Observable10", "Dark2",      "Paired",     "Pastel1",     "Pastel2",
    "Set1",         "Set2",       "Set3",       "Tableau10",   "Tableau20"};

// Colours as 8-bit RGB hex, in palette order.
constexpr std::array<std::string_view, kPaletteCount> kHex = {
    "7fc97f beaed4 fdc086 ffff99 386cb0 f0027f bf5b17 666666",
    "1f77b4 ff7f0e 2ca02c d62728 9467bd 8c564b e377c2 7f7f7f bcbd22 17becf",
    "1f77b4 aec7e8 ff7f0e ffbb78 2ca02c 98df8a d62728 ff9896 9467bd c5b0d5 8c564b c49c94 e377c2 "
    "f7b6d2 7f7f7f c7c7c7 bcbd22 dbdb8d 17becf 9edae5",
    "393b79 5254a3 6b6ecf 9c9ede 637939 8ca252 b5cf6b cedb9c 8c6d31 bd9e39 e7ba52 e7cb94 843c39 "
    "ad494a d6616b e7969c 7b4173 a55194 ce6dbd de9ed6",
    "3182bd 6baed6 9ecae1 c6dbef e6550d fd8d3c fdae6b fdd0a2 31a354 74c476 a1d99b c7e9c0 756bb1 "
    "9e9ac8 bcbddc dadaeb 636363 969696 bdbdbd d9d9d9",
    "4269d0 efb118 ff725c 6cc5b0 3ca951 ff8ab7 a463f2 97bbf5 9c6b4e 9498a0",
    "1b9e77 d95f02 7570b3 e7298a 66a61e e6ab02 a6761d 666666",
    "a6cee3 1f78b4 b2df8a 33a02c fb9a99 e31a1c fdbf6f ff7f00 cab2d6 6a3d9a ffff99 b15928",
    "fbb4ae b3cde3 ccebc5 decbe4 fed9a6 ffffcc e5d8bd fddaec f2f2f2",
    "b3e2cd fdcdac cbd5e8 f4cae4 e6f5c9 fff2ae f1e2cc cccccc",
    "e41a1c 377eb8 4daf4a 984ea3 ff7f00 ffff33 a65628 f781bf 999999",
    "66c2a5 fc8d62 8da0cb e78ac3 a6d854 ffd92f e5c494 b3b3b3",
    "8dd3c7 ffffb3 bebada fb8072 80b1d3 fdb462 b3de69 fccde5 d9d9d9 bc80bd ccebc5 ffed6f",
    "4c78a8 f58518 e45756 72b7b2 54a24b eeca3b b279a2 ff9da6 9d755d bab0ac",
    "4c78a8 9ecae9 f58518 ffbf79 54a24b 88d27a b79a20 f2cf5b 439894 83bcb6 e45756 ff9d98 79706e "
    "bab0ac d67195 fcbfd2 b279a2 d6a5c9 9e765f d8b5a5",
};

// Maps '0'–'9' and lowercase 'a'–'f' to 0..15; for example, 'c' gives 12.
uint8_t hex_digit(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

struct Tables {
  // bytes[p] and rgba[p] hold the same colours at the same positions, so a palette's two spans
  // have equal length.
  std::array<std::vector<std::array<uint8_t, 3>>, kPaletteCount> bytes;
  std::array<std::vector<Rgba>, kPaletteCount> rgba;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    for (std::size_t p = 0; p < kPaletteCount; ++p) {
      std::string_view hex = kHex[p];
      // Each colour takes six characters plus one separating space, hence the step of 7. The bound
      // i + 6 lets the last colour end the string without a trailing space: a 55-character row of
      // eight colours is read at 0, 7, ..., 49.
      for (std::size_t i = 0; i + 6 <= hex.size(); i += 7) {
        std::array<uint8_t, 3> c{};
        for (int k = 0; k < 3; ++k) {
          // Channel k comes from the two hex digits at 2k and 2k+1 of the colour, high digit
          // first.
          c[k] =
              static_cast<uint8_t>(hex_digit(hex[i + 2 * k]) * 16 + hex_digit(hex[i + 2 * k + 1]));
        }
        out.bytes[p].push_back(c);
        out.rgba[p].push_back({c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f});
      }
    }
    return out;
  }();
  return t;
}

// Made while the module loads, before any engine thread exists (see colormaps_quantitative.cpp).
[[maybe_unused]] const bool kMadeAtLoad = (tables(), true);

}  // namespace

std::span<const std::string_view> palette_names() { return kNames; }

std::span<const Rgba> palette(uint8_t colormap) {
  // An unknown number falls back to palette 0 instead of indexing past the array.
  return tables().rgba[colormap < kPaletteCount ? colormap : 0];
}

std::span<const std::array<uint8_t, 3>> palette_bytes(uint8_t colormap) {
  return tables().bytes[colormap < kPaletteCount ? colormap : 0];
}

}  // namespace orvel_core::colormaps_categorical
